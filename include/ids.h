// DUPES.IDS: what the last stored messages are known by (the hash of their
// Message-ID and their identity key, with the CRC the ring holds).
//
// Map (doc/DESIGN.md): records (lobrax_ids.cpp).
#pragma once
#include <cstdint>
#include <string_view>

constexpr int NIDS = 8192;

#pragma pack(push, 1)
struct ids_slot {
    uint64_t id;  // hash of the Message-ID; 0: the message had none
    uint64_t key; // identity_key; 0: a slot never filled
    uint32_t crc; // the CRC the ring holds for the stored text
    uint32_t spare;
};
struct ids_file {
    char magic[8]; // "LBXIDS1\x1a"
    int32_t next;  // the slot the next stored message takes
    int32_t slots; // NIDS
    ids_slot slot[NIDS];
};
#pragma pack(pop)
static_assert(sizeof(ids_slot) == 24);
static_assert(sizeof(ids_file) == 16 + 24 * NIDS);

// Loads DUPES.IDS of the start directory and keeps it open for the in-place
// updates; a missing or damaged one is written whole first (a damaged one
// with a warning).
void ids_read();
// The same from the bytes of a DUPES.IDS read elsewhere (none: empty), with
// no file kept open: ids_add then changes only what is in memory.
void ids_use(std::string_view bytes);
void ids_close();
// The same, with the file on the disk: before the packet is recorded.
void ids_close_synced();
// Whether a stored message had this Message-ID hash (0: never) or this key.
bool ids_known(uint64_t id, uint64_t key);
// Whether the store holds crc, but only under keys other than key: the same
// text stored for another message (another sender, subject or date).
bool ids_crc_other_only(uint32_t crc, uint64_t key);
// Records a stored message: in memory at once, in the file with the next
// few (every WRITE_EVERY, and by ids_write_pending or ids_close).
void ids_add(uint64_t id, uint64_t key, uint32_t crc);
// Writes the slots recorded since the last write, then next.
void ids_write_pending();
