// Fuzz target: the packet walk and the message conversion, on a small board.
// The first input byte picks STRIPNULLS; the rest is MESSAGES.DAT. After each
// walk the board must hold aligned, decodable messages.
#include "flows.h"
#include "handoff.h"
#include "os.h"
#include "ring.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string kestal;

// Replaces the whole file; with n of 0 it leaves an empty one, which is how reset_board() clears
// the message files.
void put(const std::string &path, const void *data, size_t n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (n) fwrite(data, 1, n, f);
    fclose(f);
}

// Runs once per process and leaves it inside WORK, so the relative name MESSAGES.DAT used for each
// input lands in the temporary tree.
void setup() {
    char tmpl[] = "/tmp/lobrax-fuzz-walk-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::string root = tmpl;
    kestal = root + "/KESTAL";
    mkdir(kestal.c_str(), 0755);
    mkdir((kestal + "/MWORK").c_str(), 0755);
    mkdir((root + "/WORK").c_str(), 0755);
    if (chdir((root + "/WORK").c_str()) != 0) abort();
    systemdata1 sys{};
    put(kestal + "/SYSDAT1.DAT", &sys, sizeof sys);
    snprintf(vorpex_dir, sizeof vorpex_dir, "%s", kestal.c_str());
    snprintf(curdir, sizeof curdir, "%s", root.c_str());
    strcpy(host_id, "FUZZ");
    static char in[TEXT_BUF_SIZE], out[TEXT_BUF_SIZE], work[TEXT_BUF_SIZE];
    inbuffer = in;
    outbuffer = out;
    workbuffer = work;
    static crcs a, b;
    CRCS = &a;
    SCRCS = &b;
    a.msg[0] = 0x12345678u; // one old CRC, so the duplicate path is reachable too
    sort_crcs();
    strcpy(host_tag[0], "Fuzz");
    strcpy(host_tag[1], "Other");
    strcpy(host_sysop[0], "Hub Op");
    // The first column holds only 1 and 2, the conferences reset_board() makes files for, and two
    // rows share the 1.
    uint16_t rows[3][3] = {{1, 1, 0}, {2, 2, 1}, {1, 3, 0}};
    memcpy(CONFS, rows, sizeof rows);
    NCONFS = 3;
    if (!freopen("/dev/null", "w", stdout)) abort();
}

// Needed before each walk: check_conference() expects records numbered from 1 without gaps, which
// holds only if the files start empty.
void reset_board() {
    handoff_replace(curdir, {}); // the hand-off of the last walk
    messconf mc[2] = {};
    mc[0].netmail = 1;
    strcpy(mc[0].desc, "One");
    strcpy(mc[1].desc, "Two");
    put(kestal + "/MWORK/MCONF.DAT", mc, sizeof mc);
    for (const char *c : {"0001", "0002"})
        for (const char *ext : {"PTR", "IDX", "TXT"})
            put(kestal + "/MWORK/M" + c + "." + ext, "", 0);
}

// Reads the board back through the program's own record readers, so the pointer file, the index
// and the text must agree record by record.
void check_conference(int c) {
    open_mptr(c);
    open_midx(c);
    int32_t n = mptr_numrecords();
    if (n != midx_numrecords()) abort();
    char path[PATH_LEN + 32];
    snprintf(path, sizeof path, "%s/MWORK/M%04d.TXT", vorpex_dir, c);
    FILE *t = fsopen(path, "r+b", SH_DENYNO);
    if (!t) abort();
    for (int32_t k = 1; k <= n; k++) {
        read_mptr(k);
        read_midx(k);
        if (MPTRDATA.number != k || MIDXDATA.number != k) abort();
        // The text is expanded into obuffer, with its length in olength; the checks below read
        // both.
        if (!expand_text(t, MPTRDATA.offset)) abort();
        // Stored text: NUL-ended lines, never empty.
        if (olength <= 0 || obuffer[olength - 1] != '\0' || obuffer[0] == '\0') abort();
        // Two NULs in a row would be an empty line: "a", NUL, NUL aborts at i = 2. Starting at 1
        // is enough because the first byte was checked above.
        for (int i = 1; i < olength; i++)
            if (obuffer[i] == '\0' && obuffer[i - 1] == '\0') abort();
    }
    fclose(t);
    // These handles are globals that outlast the function, so they are closed here before the next
    // conference is opened.
    fclose(mpfile);
    fclose(mifile);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size == 0) return 0;
    strip_nulls = data[0] & 1;
    reset_board();
    // An input of one byte gives an empty MESSAGES.DAT, so the walk is tried on that too.
    put("MESSAGES.DAT", data + 1, size - 1);
    import_walk();
    check_conference(1);
    check_conference(2);
    return 0;
}
