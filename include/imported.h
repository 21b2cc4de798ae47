// The packets imported for a hub: <ID>.PKT in the start directory, so that a
// packet the hub gives again (a confirmation that failed, a resend) is known
// as a whole and none of its messages is stored twice, however many there
// are (the ring remembers only the last NCRCS).
//
// A text file, oldest first, of lines
//   <size> <sha256> <when>
// each naming one packet's MESSAGES.DAT by its length in bytes and its
// SHA-256 (64 hex digits), and when its import ended (YYYYMMDD-HHMMSS, local
// time); lines starting with '#' are remarks, a line that does not read is
// left out. The newest IMPORTED_KEEP are kept. The import writes it whole
// under <ID>.PK$ and renames it into place, once a packet's import has ended.
//
// Map (doc/DESIGN.md): records; calls the streams and the platform.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int IMPORTED_KEEP = 50;

struct packet_identity {
    int64_t size = -1;
    std::string sha256;
    bool operator==(const packet_identity &o) const = default;
};

struct imported_packet {
    packet_identity id;
    std::string when; // YYYYMMDD-HHMMSS
};

// "<dir>\<ID>.PKT", or with temp its temporary name "<dir>\<ID>.PK$".
std::string imported_name(const char *dir, bool temp);

// The identity of the file at path (a packet's MESSAGES.DAT), read in one
// streaming pass: false with errno.
bool packet_identity_of(const char *path, packet_identity *out);
// The same of a MESSAGES.DAT held in memory.
packet_identity packet_identity_of_bytes(const void *data, size_t n);

// The packets <dir>\<ID>.PKT names, oldest first. 1 when it was read, 0 when
// there is none, -1 when it cannot be read (errno set); ignored counts the
// lines left out.
int imported_read(const char *dir, std::vector<imported_packet> *out, int *ignored);

// The newest entry of list with that identity, or null.
const imported_packet *imported_find(const std::vector<imported_packet> &list,
                                     const packet_identity &id);

// Writes <dir>\<ID>.PKT anew: the packets it names (its lines that do not
// read left out) and id, imported now; the newest IMPORTED_KEEP of them.
// false with errno.
bool imported_add(const char *dir, const packet_identity &id);

// A stamp YYYYMMDD-HHMMSS as "YYYY-MM-DD HH:MM:SS" (as it is when it does not read so).
std::string imported_when_text(const std::string &stamp);
