// The run context: its globals, the fatal exit, helper programs and progress.
// Map (doc/DESIGN.md): a leaf every layer calls; it uses only the platform.
#include "run_context.h"

#include "os.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Holds the state a run shares and turns failures into text and a way out. fatal prints its
// message, adds the note a caller such as run_program left with set_fatal_note, runs the cleanup
// once, and then jumps back or exits. own_file_problem and root_run_problem return a sentence
// instead, empty when nothing is wrong, so their caller decides what follows. take_hub_id checks
// an ID before storing it in host_id. Progress counters pass through progress_pending, where the
// last one waits for progress_end when output is not a terminal.
char host_id[HOST_ID_LEN];
char curdir[PATH_LEN];
char workdir[PATH_LEN + 8];
char *inbuffer;
char *outbuffer;
char *workbuffer;
// When set, fatal jumps here instead of exiting, so the function that called setjmp on it must
// still be running.
jmp_buf *fatal_jump;

void (*fatal_cleanup)();

static std::string fatal_note;

// The text is cut at 8191 characters and replaces any earlier note, so fatal prints the latest
// one.
void set_fatal_note(const char *fmt, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fatal_note = buf;
}

void fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    if (!fatal_note.empty()) printf("%s\n\n", fatal_note.c_str());
    // Cleared once printed: a run that goes on after the longjmp would otherwise show this note
    // under a later, unrelated failure.
    fatal_note.clear();
    fflush(stdout);
    if (void (*cleanup)() = fatal_cleanup) {
        fatal_cleanup = nullptr; // a failure inside it must not come back here
        cleanup();
    }
    if (fatal_jump) longjmp(*fatal_jump, 1);
    exit(1);
}

// A cut path could name another file, so a result that does not fit ends in fatal. With n = 8,
// seven characters pass and eight do not, as the terminator needs the last place.
char *form_path(char *buf, size_t n, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf, n, fmt, ap);
    va_end(ap);
    if (r < 0 || size_t(r) >= n) fatal("\nPath too long: %.60s...\n\n", buf);
    return buf;
}

// err is an argument rather than read from errno here, so the calls that build the path cannot
// change it.
void fatal_file(const char *msg, const char *path, int err) {
    std::string host = os_path(path);
    char cwd[PATH_LEN];
    if (host[0] != '/' && os_getcwd(cwd, sizeof cwd)) host = std::string(cwd) + "/" + host;
    fatal("%s%s: %s\n\n", msg, host.c_str(), file_error_text(err));
}

const char *file_error_text(int err) {
    switch (err) {
    case ELOOP:
        return "a link, which is not followed here";
    case EACCES:
        return "access denied (held by another program all along, or its permissions)";
    case EISDIR:
        return "not a plain file (a directory, a FIFO or a device)";
    default:
        return strerror(err);
    }
}

std::string own_file_problem(const char *dir, const char *name) {
    char path[PATH_LEN + HOST_ID_LEN + 8];
    std::string host = os_path(form_path(path, sizeof path, "%s\\%s", dir, name));
    const char *kind = os_not_regular(host);
    if (!kind) return "";
    return host + " is " + kind +
           ", not a plain file: Lobrax keeps its records only in files of its own. Remove it "
           "and run again.";
}

// Moves file into dir under base, a dot and the local time, with a number from 2 up when that
// second is already used, and returns the new path. On failure the result is empty and *why holds
// the reason. With rotate, the oldest files of the same base are removed until KEPT_FILES are
// left.
std::string keep_file_in(const char *dir, const std::string &file, const std::string &base,
                         std::string *why, bool rotate) {
    if (os_ensure_dir(dir) != 0) {
        std::string shown = dir[0] == '/' ? dir : os_start_dir() + "/" + dir;
        *why = "Unable to use the directory " + shown + ": " + strerror(errno) + ".";
        return "";
    }
    const std::string stamp = os_local_stamp(), lead = base + ".";
    const size_t at = lead.size() + stamp.size();
    // Oldest first: by the date and time, then by the number within the second.
    auto order = [at](const std::string &n) {
        // Compared as a number, "-10" sorts after "-2", which text order would turn round. A name
        // that ends with the stamp has no number and counts as 1.
        return std::pair(n.substr(0, at), n.size() > at + 1 ? atoi(n.c_str() + at + 1) : 1);
    };
    std::vector<std::string> names, ours;
    os_list_files(dir, &names);
    for (const auto &n : names)
        if (n.rfind(lead, 0) == 0) ours.push_back(n);
    // After every name of this second, also one whose file is gone by now:
    // a name the clean-up freed must not take a newer file that sorts first.
    int first = 1;
    for (const auto &n : ours)
        if (n.compare(0, at, lead + stamp) == 0) first = std::max(first, order(n).second + 1);
    std::string name;
    for (int n = first;; n++) {
        std::string kept = lead + stamp + (n > 1 ? "-" + std::to_string(n) : "");
        name = std::string(dir) + "/" + kept;
        if (os_move_new(file.c_str(), name.c_str()) == 0) {
            ours.push_back(kept);
            break;
        }
        // EEXIST means the name is taken, so the next number is tried; another error, or the
        // hundredth name in a row, gives up.
        if (errno != EEXIST || n >= first + 99) {
            *why = "Unable to move " + file + " to " + name + ": " + strerror(errno) + ".";
            return "";
        }
    }
    if (!rotate) return name;
    std::sort(ours.begin(), ours.end(),
              [&](const std::string &a, const std::string &b) { return order(a) < order(b); });
    // Adding to i, rather than subtracting from the unsigned size, keeps the test right when there
    // are fewer files than KEPT_FILES. With two too many, i takes 0 and 1, the oldest after the
    // sort.
    for (size_t i = 0; i + KEPT_FILES < ours.size(); i++)
        os_remove((std::string(dir) + "/" + ours[i]).c_str());
    return name;
}

const char HUB_ID_RULE[] =
    "The hub ID may only contain letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~";

bool plain_hub_id(const char *id) {
    if (!*id) return false;
    for (const char *p = id; *p; p++) {
        char c = *p;
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && !strchr("!#$%&'()-@^_`{}~", c)) return false;
    }
    return true;
}

// The argument " hub1 " is stored as HUB1. host_id is written only after both checks pass, so a
// refused argument leaves the earlier ID in place.
hub_id_problem take_hub_id(const char *arg) {
    std::string id(arg);
    for (char &c : id)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    size_t start = id.find_first_not_of(' ');
    // An argument of spaces alone becomes empty here, which plain_hub_id refuses.
    id = start == std::string::npos ? "" : id.substr(start, id.find_last_not_of(' ') + 1 - start);
    // The terminator needs a place too; this limit is what keeps the memcpy below inside host_id.
    if (id.size() >= HOST_ID_LEN) return HUB_ID_TOO_LONG;
    // It names files in the start directory: never a path elsewhere.
    if (!plain_hub_id(id.c_str())) return HUB_ID_NOT_PLAIN;
    memcpy(host_id, id.c_str(), id.size() + 1);
    return HUB_ID_OK;
}

std::string root_run_problem(const char *program) {
    unsigned uid;
    std::string owner;
    const std::string &dir = os_start_dir();
    if (dir.empty() || !os_root_in_foreign_dir(dir.c_str(), &uid, &owner)) return "";
    std::string who = owner.empty() ? "uid " + std::to_string(uid)
                                    : owner + " (uid " + std::to_string(uid) + ")";
    std::string as = owner.empty() ? "uid " + std::to_string(uid) : owner;
    return "Started as root, but the start directory " + dir +
           " belongs to " + who +
           ": what a run as root made there would be root's, and the later runs as " + as +
           " could not change it. Nothing was done. Run it as " + as + " (sudo -u " +
           (owner.empty() ? "#" + std::to_string(uid) : owner) + " " + program +
           " ..., or User= in the service).";
}

int run_program(const char *name, const char *arg1, const char *arg2) {
    std::vector<std::string> args;
    if (arg1) args.emplace_back(arg1);
    if (arg2) args.emplace_back(arg2);
    int r = os_run(name, args);
    if (r == -1) {
        // Building the note may change errno, so it is saved and put back for a caller that looks
        // at it after the -1.
        int e = errno;
        set_fatal_note("%s", program_problem(name, e).c_str());
        errno = e;
    }
    return r;
}

std::string program_problem(const char *name, int err) {
    if (err != ENOENT) return std::string(name) + " cannot be started: " + strerror(err);
    std::string dirs;
    for (const auto &d : os_program_dirs()) dirs += (dirs.empty() ? "" : ", ") + d;
    return std::string(name) + " was not found in " + (dirs.empty() ? "any directory" : dirs) +
           ". Install Lobrax's helper programs there, or put their bin directory on PATH.";
}

bool on_terminal() {
    static const bool terminal = os_stdout_is_terminal();
    return terminal;
}

// Off a terminal only the last counter of a series is written, so it is
// formatted only then.
static struct {
    const char *fmt = nullptr;
    int a = 0, b = 0;
} progress_pending;

static void put_progress(const char *before) {
    char buf[256];
    snprintf(buf, sizeof buf, progress_pending.fmt, progress_pending.a, progress_pending.b);
    printf("%s%s", before, buf);
    progress_pending.fmt = nullptr;
}

void progress(const char *fmt, int a, int b) {
    // Only the pointer to the format is kept, so it must stay valid until progress_end; a string
    // literal does.
    progress_pending = {fmt, a, b};
    if (on_terminal()) put_progress("\r");
}

void progress_end() {
    // On a terminal put_progress has already cleared fmt, so nothing is written twice. Elsewhere,
    // after counters 1, 2 and 3, this writes just the 3.
    if (progress_pending.fmt) put_progress("");
}
