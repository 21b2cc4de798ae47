// Fuzz target: the configuration reader, line by line as it reads a file.
#include "run_context.h"
#include "umess.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A static initialiser runs once per process, so stdout is redirected on the first input only.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    jmp_buf jb;
    fatal_jump = &jb;
    // A jump through fatal_jump lands here with a nonzero value and skips the checks below.
    if (setjmp(jb) == 0) {
        cfg_reset();
        size_t i = 0;
        char line[128];
        while (i < size) {
            size_t n = 0;
            // The limit of 127 leaves room for the NUL, so a line of 200 characters goes in as
            // pieces of 127 and 73.
            while (i < size && n < 127) {
                char c = char(data[i++]);
                line[n++] = c;
                if (c == '\n') break;
            }
            line[n] = '\0';
            cfg_line(line);
        }
        cfg_finish();
        // What the rest of the run relies on.
        if (NCONFS < 0 || NCONFS > MAX_CONFS) abort();
        for (int r = 0; r < NCONFS; r++)
            if (CONFS[r][2] > 9) abort();
        if (!memchr(vorpex_dir, 0, sizeof vorpex_dir) || !memchr(bulletin, 0, sizeof bulletin))
            abort();
        for (int k = 0; k < 10; k++)
            if (!memchr(host_tag[k], 0, 81) || !memchr(local_sysop[k], 0, 81)) abort();
    }
    // jb dies with this call, so the pointer must not outlive it.
    fatal_jump = nullptr;
    return 0;
}
