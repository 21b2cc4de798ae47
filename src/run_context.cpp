// The run context: its globals and the fatal exit.
// Map (doc/DESIGN.md): a leaf every layer calls; it uses only the platform.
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

static std::string fatal_note;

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
    fatal_note.clear();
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
