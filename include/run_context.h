// The run context every layer shares: the hub, the start and work
// directories, the message buffers, path limits, and the fatal exit.
#pragma once
#include <csetjmp>
#include <cstddef>

// Paths on Linux are long; these hold any real path.
constexpr int PATH_LEN = 4096;
constexpr int HOST_ID_LEN = 81;

extern char host_id[HOST_ID_LEN];
extern char curdir[PATH_LEN];
extern char workdir[PATH_LEN + 8];
extern char *inbuffer;
extern char *outbuffer;
extern char *workbuffer;

// Prints a fatal message (already formatted) on standard output and ends the
// process with exit status 1.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same for a file that failed: the fixed message as it stands, then a
// line with the file's full path and the reason.
[[noreturn]] void fatal_file(const char *msg, const char *path, int err);
// Run by fatal before the process ends, once: removes what a run half made.
extern void (*fatal_cleanup)();
// Fuzz targets set this to go on after a fatal condition instead of exiting.
extern jmp_buf *fatal_jump;

// Forms a path with snprintf into buf; a path that would not fit is fatal
// rather than silently cut (a cut path would put files in the wrong place).
char *form_path(char *buf, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// "s" unless n is 1, for counts in the closing lines.
inline const char *plural(int n) {
    return n == 1 ? "" : "s";
}
