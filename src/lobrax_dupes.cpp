// The ring of the CRCs of the last 5000 stored message texts, DUPES.CRC in the
// start directory, and its sorted copy for the duplicate search.
//
// The file is kept current as the import goes: each stored message's slot,
// then next, are written in place as soon as its records are in the base, so
// a run that ends early (killed, a full disk) leaves a ring that holds every
// message it stored.
//
// Map (doc/DESIGN.md): records; calls the streams (sfiles.h) and the platform.
#include "ring.h"

#include "os.h"
#include "run_context.h"
#include "sfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

crcs *CRCS;
crcs *SCRCS;

static FILE *crc_file; // open for the in-place updates while the ring is loaded

// A file of the ring in the start directory, named from it (not as ".." from
// WORK, which could be a link).
static const char *ring_path(const char *name) {
    static char path[PATH_LEN + 16];
    return form_path(path, sizeof path, "%s\\%s", curdir, name);
}

static void open_ring() {
    crc_file = fsopen(ring_path("DUPES.CRC"), "r+b", SH_DENYNO);
    if (!crc_file) fatal("Disk write error: DUPES.CRC!\n\n");
}

void read_crcs() {
    memset(CRCS, 0, sizeof *CRCS);
    close_crcs();
    FILE *f = fsopen(ring_path("DUPES.CRC"), "r+b", SH_DENYNO);
    if (!f) {
        // Only a missing ring is started anew; one that cannot be opened is
        // never replaced by an empty one.
        if (errno != ENOENT) fatal("Disk read error: DUPES.CRC!\n\n");
        write_crcs();
        return;
    }
    // A short or damaged file keeps the CRCs it holds whole; the rest stay 0
    // and next is brought into the ring, which is never indexed outside it.
    long size = os_filelength(f);
    unsigned got = fsread(CRCS, 1, sizeof *CRCS, f);
    unsigned whole = got < 4 ? 0 : 4 + (got - 4) / 4 * 4;
    memset(reinterpret_cast<char *>(CRCS) + whole, 0, sizeof *CRCS - whole);
    bool repaired = size != long(sizeof *CRCS);
    if (CRCS->next < 0 || CRCS->next >= NCRCS) {
        CRCS->next = ((CRCS->next % NCRCS) + NCRCS) % NCRCS;
        repaired = true;
    }
    // The in-place updates need a whole file: a damaged one is written anew.
    if (repaired) {
        fclose(f);
        write_crcs();
    } else {
        crc_file = f;
    }
}

void close_crcs() {
    if (crc_file) fclose(crc_file);
    crc_file = nullptr;
}

void close_crcs_synced() {
    FILE *f = crc_file;
    crc_file = nullptr;
    if (f && fsclose_synced(f) != 0) fatal("Disk write error: DUPES.CRC!\n\n");
}

// The ring is written whole into a new file that then takes the old one's
// place: a full disk or a crash leaves the old ring, never a cut one (a cut
// ring would let the next run store the same messages again).
void write_crcs() {
    close_crcs();
    std::string temp = os_path(ring_path("DUPES.$$$"));
    if (os_replace_file(os_path(ring_path("DUPES.CRC")), temp, CRCS, sizeof *CRCS,
                        os_umasked(0666)) != 0)
        fatal("Disk write error: DUPES.CRC!\n\n");
    open_ring();
}

void sort_crcs() {
    memcpy(SCRCS, CRCS, sizeof *SCRCS);
    uint32_t *slot = SCRCS->msg;
    for (int g = NCRCS / 2; g > 0; g /= 2) {
        for (int s = 0; s + g <= NCRCS - 1; s++) {
            int upper = s + g, lower = s;
            while (slot[upper] < slot[lower]) {
                uint32_t t = slot[upper];
                slot[upper] = slot[lower];
                slot[lower] = t;
                upper = lower;
                lower -= g;
                if (lower < 0) break;
            }
        }
    }
}

int crc_search(uint32_t n) {
    const uint32_t *slot = SCRCS->msg;
    int l = 0, r = NCRCS - 1;
    while (r >= l) {
        int x = (l + r) / 2;
        if (slot[x] <= n)
            l = x + 1;
        else
            r = x - 1;
        if (slot[x] == n) return x;
    }
    return -1;
}

bool crc_in_ring(uint32_t n) {
    for (uint32_t v : CRCS->msg)
        if (v == n) return true;
    return false;
}

// The slot first, then next: a run ended between the two leaves the CRC in
// the ring, and the next store takes the same slot. The ring is the run's own
// (the start-directory lock keeps other runs out), so the writes lock nothing.
void add_crc(uint32_t n) {
    int32_t slot = CRCS->next;
    CRCS->msg[slot] = n;
    if (++CRCS->next == NCRCS) CRCS->next = 0;
    if (!crc_file) return;
    if (!fswrite_own_at(&CRCS->msg[slot], 4, long(offsetof(crcs, msg)) + 4L * slot, crc_file) ||
        !fswrite_own_at(&CRCS->next, 4, 0, crc_file))
        fatal("Disk write error: DUPES.CRC!\n\n");
}
