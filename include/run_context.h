// The run context every layer shares: the hub, the start and work
// directories, the message buffers, path limits, the fatal exit, starting a
// helper program and the progress lines.
//
// Map (doc/DESIGN.md): a leaf every layer calls; it uses only the platform.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <string>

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
// The reason a file could not be opened, as those messages give it.
const char *file_error_text(int err);
// A line that the next fatal message adds after its fixed text (a cause the
// fixed text cannot name); "" for none.
void set_fatal_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Run by fatal before the process ends, once: removes what a run half made.
extern void (*fatal_cleanup)();
// Fuzz targets set this to go on after a fatal condition instead of exiting.
extern jmp_buf *fatal_jump;

// Forms a path with snprintf into buf; a path that would not fit is fatal
// rather than silently cut (a cut path would put files in the wrong place).
char *form_path(char *buf, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Why a file the runs keep in dir (DUPES.CRC, <ID>.HND, <ID>.HGH) cannot be
// used: something other than a plain file has its name (a link, a FIFO, a
// directory, a device). The message names the file, what it is and what to
// do; "" when it is a plain file or absent.
std::string own_file_problem(const char *dir, const char *name);

// The files a run keeps after use, in directories of the start directory:
// replies sent (sent/), packets imported (old/) and packets that were not
// whole (bad/); the newest KEPT_FILES of each kind stay.
constexpr int KEPT_FILES = 10;
// Moves file (a host path), put on the disk first and never over a name that
// is taken, into dir/<base>.<YYYYMMDD-HHMMSS> (with -2, -3
// ... when that name is taken), dir being made when missing, and removes
// all but the newest KEPT_FILES of dir's <base>.* files unless rotate is
// false (bad/: a part there may be the only copy of a hub's messages). The
// name it has now, or "" with *why saying what failed (the file then stays).
std::string keep_file_in(const char *dir, const std::string &file, const std::string &base,
                         std::string *why, bool rotate = true);

// Why a program started as root refuses the start directory: it belongs to
// another user, whose later runs could not change what root made there. The
// message names the owner and how to run as it; "" when the run may go on.
std::string root_run_problem(const char *program);

// Whether id can name the hub's files: letters, digits and the other
// characters of a DOS file name; no path separator, dot or space.
bool plain_hub_id(const char *id);
extern const char HUB_ID_RULE[];
// The hub ID of a command line into host_id, as every program takes it:
// upper-cased (ASCII), the spaces around it stripped, then shorter than
// HOST_ID_LEN and plain; otherwise host_id stays as it was and the rule it
// breaks is returned, for the program to say in its own way.
enum hub_id_problem { HUB_ID_OK, HUB_ID_TOO_LONG, HUB_ID_NOT_PLAIN };
hub_id_problem take_hub_id(const char *arg);

// "s" unless n is 1, for counts in the closing lines.
inline const char *plural(int n) {
    return n == 1 ? "" : "s";
}

// Runs an external program by the convention of the run (start directory,
// then PATH) with the given arguments; the exit status, or -1.
// A program that cannot be started: a line that says why, and where it was
// looked for. run_program leaves it as the note of the next fatal message.
int run_program(const char *name, const char *arg1, const char *arg2 = nullptr);
std::string program_problem(const char *name, int err);

// Progress counters: on a terminal each update rewrites its line ("\r"); in
// a log (cron mail, a file) only the last of a series is written, on a line
// of its own, by progress_end.
// fmt: a literal taking at most two ints (a surplus one is ignored).
void progress(const char *fmt, int a, int b = 0);
void progress_end();
// Whether standard output is a terminal (asked once).
bool on_terminal();
