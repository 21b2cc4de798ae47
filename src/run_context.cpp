// The run context: its globals and the fatal exit.
#include "run_context.h"

#include "os.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

char host_id[HOST_ID_LEN];
char curdir[PATH_LEN];
char workdir[PATH_LEN + 8];
char *inbuffer;
char *outbuffer;
char *workbuffer;
jmp_buf *fatal_jump;

void (*fatal_cleanup)();

void fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
    if (void (*cleanup)() = fatal_cleanup) {
        fatal_cleanup = nullptr; // a failure inside it must not come back here
        cleanup();
    }
    if (fatal_jump) longjmp(*fatal_jump, 1);
    exit(1);
}

char *form_path(char *buf, size_t n, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf, n, fmt, ap);
    va_end(ap);
    if (r < 0 || size_t(r) >= n) fatal("\nPath too long: %.60s...\n\n", buf);
    return buf;
}

void fatal_file(const char *msg, const char *path, int err) {
    std::string host = os_path(path);
    const char *why = err == ELOOP ? "a link, which is not followed here" : strerror(err);
    fatal("%s%s: %s\n\n", msg, host.c_str(), why);
}
