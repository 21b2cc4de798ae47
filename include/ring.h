// The duplicate CRC ring: DUPES.CRC and its sorted copy.
//
// Map (doc/DESIGN.md): records.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int NCRCS = 5000;

#pragma pack(push, 1)
struct crcs {
    int32_t next;
    uint32_t msg[NCRCS];
};
#pragma pack(pop)
static_assert(sizeof(crcs) == 20004);
static_assert(offsetof(crcs, msg) == 4);

extern crcs *CRCS;
extern crcs *SCRCS;

// Loads the ring and keeps DUPES.CRC open: from then on add_crc records each
// CRC in the file at once. A missing or damaged file is written whole first.
void read_crcs();
void sort_crcs();
// Searches the copy sorted at the start of the run.
int crc_search(uint32_t n);
// Whether the ring holds n now (stores of this run included).
bool crc_in_ring(uint32_t n);
// Writes the whole ring into a new file that takes the old one's place.
void write_crcs();
void add_crc(uint32_t n);
void close_crcs();
// Closes the ring's file with its in-place updates on the disk, before the
// packet that made them is recorded as imported.
void close_crcs_synced();
