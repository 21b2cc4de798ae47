// DUPES.IDS in the start directory: for the last NIDS stored messages, the
// hash of each one's Message-ID and its identity key, beside the CRC ring.
// A message known by either is a duplicate, also when its first copy came
// earlier in the same packet: the store is searched as it grows.
//
// Kept current in memory as each message is stored; in the file, the new
// slots are written in place together, then next, every few messages and
// before the import records its packet. A run that ends early leaves a store
// that names no message the base lacks, and may lack the last few it stored:
// the hand-off still names those, and the rerun puts each into the store
// again from its stored form as it opens the conference (note_unrecorded), as
// it does for a message stored by a run that ended before its slot.
//
// Map (doc/DESIGN.md): records; calls the streams (sfiles.h) and the platform.
#include "ids.h"

#include "os.h"
#include "run_context.h"
#include "sfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace {

const char MAGIC[8] = {'L', 'B', 'X', 'I', 'D', 'S', '1', '\x1a'};

ids_file store;
FILE *ids_stream; // open for the in-place updates while the store is loaded
// The slots changed since the file was last written: unwritten of them, from
// slot unwritten_from on (ids_add takes them in turn, wrapping at NIDS).
int32_t unwritten_from, unwritten;
// How many new slots wait at most: one write of them and one of next
// instead of two writes a message.
constexpr int32_t WRITE_EVERY = 32;
const char *ids_path(const char *name) {
    static char path[PATH_LEN + 16];
    return form_path(path, sizeof path, "%s\\%s", curdir, name);
}

// The look-ups of a run, kept as the slots change: the filled slots (key not
// 0) chained by key, by CRC and, those with one, by Message-ID hash, each
// chain in a bucket of its value. Arrays over the slots, so a stored message
// costs no allocation.
constexpr int32_t BUCKETS = 2 * NIDS; // a power of two
constexpr int32_t NONE = -1;
struct chains {
    int32_t head[BUCKETS];
    int32_t next[NIDS], prev[NIDS];
};
chains by_id, by_key, by_crc;

int32_t bucket(uint64_t v) {
    return int32_t((v * 0x9E3779B97F4A7C15ULL) >> 50) & (BUCKETS - 1);
}

void link(chains &c, uint64_t v, int32_t at) {
    int32_t &h = c.head[bucket(v)];
    c.prev[at] = NONE;
    c.next[at] = h;
    if (h != NONE) c.prev[h] = at;
    h = at;
}

void unlink(chains &c, uint64_t v, int32_t at) {
    if (c.prev[at] != NONE)
        c.next[c.prev[at]] = c.next[at];
    else
        c.head[bucket(v)] = c.next[at];
    if (c.next[at] != NONE) c.prev[c.next[at]] = c.prev[at];
}

// Slot at into the look-ups (d = 1) or out of them (d = -1), as it holds now.
void count(int32_t at, int d) {
    const ids_slot &s = store.slot[at];
    if (s.key == 0) return;
    auto put = [&](chains &c, uint64_t v) { d > 0 ? link(c, v, at) : unlink(c, v, at); };
    if (s.id) put(by_id, s.id);
    put(by_key, s.key);
    put(by_crc, s.crc);
}

// The first slot of chain c's bucket of v for which is(slot) holds; NONE.
template <typename Is> int32_t find(const chains &c, uint64_t v, Is is) {
    for (int32_t at = c.head[bucket(v)]; at != NONE; at = c.next[at])
        if (is(store.slot[at])) return at;
    return NONE;
}

bool indexed; // the chains stand for the slots (an empty store before any load)

void index_store() {
    for (chains *c : {&by_id, &by_key, &by_crc})
        std::fill(std::begin(c->head), std::end(c->head), NONE);
    for (int32_t at = 0; at < NIDS; at++) count(at, 1);
    indexed = true;
}

void ensure_indexed() {
    if (!indexed) index_store();
}

void fresh_store() {
    memset(&store, 0, sizeof store);
    memcpy(store.magic, MAGIC, sizeof MAGIC);
    store.slots = NIDS;
}

// The store written whole into a new file that takes the old one's place.
void write_ids() {
    ids_close();
    std::string temp = os_path(ids_path("DUPES.$I$"));
    if (os_replace_file(os_path(ids_path("DUPES.IDS")), temp, &store, sizeof store,
                        os_umasked(0666)) != 0)
        fatal("Disk write error: DUPES.IDS!\n\n");
    ids_stream = fsopen(ids_path("DUPES.IDS"), "r+b", SH_DENYNO);
    if (!ids_stream) fatal("Disk write error: DUPES.IDS!\n\n");
}

// What of a store read into store (got bytes of a file of size bytes) can be
// used: all of it, its whole slots (a cut file of ours), or nothing.
enum { IDS_WHOLE, IDS_CUT, IDS_FOREIGN };
int take_read(unsigned got, long size) {
    bool ours = got >= offsetof(ids_file, slot) && memcmp(store.magic, MAGIC, 8) == 0 &&
                store.slots == NIDS;
    if (ours && size == long(sizeof store) && store.next >= 0 && store.next < NIDS)
        return IDS_WHOLE;
    if (!ours) {
        fresh_store();
        return IDS_FOREIGN;
    }
    size_t whole = (got - offsetof(ids_file, slot)) / sizeof(ids_slot);
    memset(&store.slot[whole], 0, sizeof(ids_slot) * (NIDS - whole));
    store.next = ((store.next % NIDS) + NIDS) % NIDS;
    return IDS_CUT;
}

} // namespace

void ids_read() {
    ids_close();
    fresh_store();
    FILE *f = fsopen(ids_path("DUPES.IDS"), "r+b", SH_DENYNO);
    if (!f) {
        // Only a missing store is started anew.
        if (errno != ENOENT) fatal("Disk read error: DUPES.IDS!\n\n");
        write_ids();
        index_store();
        return;
    }
    long size = os_filelength(f);
    unsigned got = size > 0 ? fsread_at(&store, 1, sizeof store, 0, f) : 0;
    if (size < 0 || (size > 0 && got == 0)) fatal("Disk read error: DUPES.IDS!\n\n");
    int kept = take_read(got, size);
    if (kept == IDS_WHOLE) {
        ids_stream = f;
        index_store();
        return;
    }
    fclose(f);
    printf("Warning: DUPES.IDS is damaged; it is written anew%s.\n",
           kept == IDS_CUT ? " with what it holds whole"
                           : ", empty (DUPES.CRC still knows the texts stored)");
    write_ids();
    index_store();
}

void ids_use(std::string_view bytes) {
    ids_close();
    fresh_store();
    unsigned got = unsigned(std::min(bytes.size(), sizeof store));
    memcpy(&store, bytes.data(), got);
    take_read(got, long(bytes.size()));
    index_store();
}

// The slots first (two writes where they wrap), then next: a run ended
// between them leaves the messages known, and the next store takes the same
// slots. The file is the run's own (the start-directory lock keeps other
// runs out), so the writes lock nothing.
void ids_write_pending() {
    int32_t n = unwritten, from = unwritten_from;
    unwritten = 0;
    if (!ids_stream || n == 0) return;
    auto put = [](int32_t at, int32_t count) {
        long pos = long(offsetof(ids_file, slot)) + long(sizeof(ids_slot)) * at;
        return fswrite_own_at(&store.slot[at], uint32_t(sizeof(ids_slot) * size_t(count)), pos,
                              ids_stream);
    };
    int32_t first = std::min(n, NIDS - from);
    if (!put(from, first) || (n > first && !put(0, n - first)) ||
        !fswrite_own_at(&store.next, 4, long(offsetof(ids_file, next)), ids_stream))
        fatal("Disk write error: DUPES.IDS!\n\n");
}

void ids_close() {
    ids_write_pending();
    if (ids_stream) fclose(ids_stream);
    ids_stream = nullptr;
}

void ids_close_synced() {
    ids_write_pending();
    FILE *f = ids_stream;
    ids_stream = nullptr;
    if (f && fsclose_synced(f) != 0) fatal("Disk write error: DUPES.IDS!\n\n");
}

bool ids_known(uint64_t id, uint64_t key) {
    ensure_indexed();
    return (id && find(by_id, id, [id](const ids_slot &s) { return s.id == id; }) != NONE) ||
           find(by_key, key, [key](const ids_slot &s) { return s.key == key; }) != NONE;
}

bool ids_crc_other_only(uint32_t crc, uint64_t key) {
    ensure_indexed();
    bool held = false;
    for (int32_t at = by_crc.head[bucket(crc)]; at != NONE; at = by_crc.next[at]) {
        const ids_slot &s = store.slot[at];
        if (s.crc != crc) continue;
        if (s.key == key) return false;
        held = true;
    }
    return held;
}

void ids_add(uint64_t id, uint64_t key, uint32_t crc) {
    ensure_indexed();
    int32_t at = store.next;
    count(at, -1);
    store.slot[at] = {id, key, crc, 0};
    count(at, 1);
    if (++store.next == NIDS) store.next = 0;
    if (unwritten++ == 0) unwritten_from = at;
    if (unwritten == WRITE_EVERY) ids_write_pending();
}
