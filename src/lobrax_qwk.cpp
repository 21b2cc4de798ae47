// QWK block files: the hub's MESSAGES.DAT, read block by block, and the reply
// file <ID>.MSG, written block by block. One 128-byte block buffer serves both.
//
// Map (doc/DESIGN.md): records; calls the streams (sfiles.h) and the platform.
#include "qwk_blocks.h"

#include "os.h"
#include "run_context.h"
#include "sfiles.h"

#include <cerrno>
#include <cstring>

char MDDATA[128];
FILE *mdfile;
FILE *mrfile;
PCB12_Header header;

void qwk_put_field(char *field, size_t width, const char *text) {
    memset(field, ' ', width);
    memcpy(field, text, strnlen(text, width));
}

static int32_t block_count(FILE *f) {
    long len = os_filelength(f);
    return len < 0 ? 0 : int32_t(len / 128);
}

static bool seek_block(FILE *f, int32_t n) {
    long pos = (long(n) - 1) * 128;
    return pos >= 0 && fseek(f, pos, SEEK_SET) == 0;
}

// The packet is read a window of blocks at a time: it lies in WORK, which
// this run owns, and the walk reads it front to back, each header twice.
static char mdat_window[512 * 128];
static int32_t window_first, window_blocks; // block numbers held: first..first+blocks-1

void open_mdat() {
    // The packet's file: a link in WORK is never followed.
    mdfile = fsopen("MESSAGES.DAT", "r+bn", SH_DENYNO);
    if (!mdfile) fatal_file("\nUnable to open: MESSAGES.DAT\n\n", "MESSAGES.DAT", errno);
    window_first = window_blocks = 0;
}

void use_mdat(FILE *stream) {
    mdfile = stream;
    window_first = window_blocks = 0;
}

void read_mdat(int32_t n) {
    if (n < 1) fatal("\nDisk read error: MESSAGES.DAT\n\n");
    if (n < window_first || n >= window_first + window_blocks) {
        window_first = n;
        window_blocks = int32_t(
            fsread_at(mdat_window, 128, sizeof mdat_window / 128, (long(n) - 1) * 128, mdfile));
        if (window_blocks == 0) {
            // A block the file holds that cannot be read (a lock refused
            // past the retry window, a disk error) is no end of the packet.
            if (n <= block_count(mdfile)) fatal("\nDisk read error: MESSAGES.DAT\n\n");
            return; // past the end: the block stays as it was
        }
    }
    memcpy(MDDATA, mdat_window + size_t(n - window_first) * 128, 128);
}

int32_t mdat_numrecords() {
    return block_count(mdfile);
}

void open_rdat() {
    char name[HOST_ID_LEN + 8];
    snprintf(name, sizeof name, "%s.MSG", host_id);
    // The file may hold the replies of an earlier export, unpacked from the
    // old packet: it is added to, never emptied.
    mrfile = fsopen_or_create(name, SH_DENYWR, true);
    if (!mrfile) {
        char msg[HOST_ID_LEN + 32];
        snprintf(msg, sizeof msg, "Unable to open: %s!\n\n", name);
        fatal_file(msg, name, errno);
    }
}

void write_rdat(int32_t n) {
    // A short write is an error too: the block count written later relies on
    // every block being in the file.
    if (!seek_block(mrfile, n) || fswrite(MDDATA, 128, 1, mrfile) != 1)
        fatal("\nDisk write error in reply file\n\n");
}

void write_rdat_run(int32_t n, const char *blocks, uint32_t count) {
    if (n < 1 || fswrite_at(blocks, 128, count, (long(n) - 1) * 128, mrfile) != count)
        fatal("\nDisk write error in reply file\n\n");
}

int32_t rdat_numrecords() {
    return block_count(mrfile);
}
