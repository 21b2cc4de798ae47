// Operating-system layer on Linux/POSIX.
//
// Sharing modes and region locks are built on open-file-description (OFD)
// fcntl locks: they belong to one open handle, so two handles conflict even
// inside one process, and they vanish when the handle is closed or the process
// dies. Sharing modes are shared locks on two reserved bytes far beyond any
// data: one held by every open with write access, one by every open that
// denies write. An open first takes its own markers, then looks for the
// other's; of two racing opens at least one sees the other and backs out, so
// a deny-write open and a write open never both succeed.
#include "os.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <mutex>
#include <pwd.h>
#include <stdio_ext.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <unordered_map>

extern char **environ;

int os_retry_attempts = 60;
unsigned os_retry_delay_ms = 1000;

namespace {

// Every system call this layer makes on a file or a directory goes through
// this table, in the manner of SQLite's os_unix.c: it holds the calls in use,
// standard_calls the system's own. Streams are cookie streams over these
// calls too, so no byte of a file reaches the kernel another way. A test
// points an entry elsewhere, has its Nth call fail once or from then on, or
// records the calls with their paths (os_syscall_set, os_fault_inject,
// os_record_start), in-process and on any architecture; the product pays one
// indirect call.
#define OS_SYSCALLS(X)                                                                             \
    X(open, int, const char *, int, mode_t)                                                        \
    X(close, int, int)                                                                             \
    X(read, ssize_t, int, void *, size_t)                                                          \
    X(write, ssize_t, int, const void *, size_t)                                                   \
    X(pread, ssize_t, int, void *, size_t, off_t)                                                  \
    X(pwrite, ssize_t, int, const void *, size_t, off_t)                                           \
    X(lseek, off_t, int, off_t, int)                                                               \
    X(fsync, int, int)                                                                             \
    X(rename, int, const char *, const char *)                                                     \
    X(renameat2, int, int, const char *, int, const char *, unsigned)                              \
    X(link, int, const char *, const char *)                                                       \
    X(linkat, int, int, const char *, int, const char *, int)                                      \
    X(unlink, int, const char *)                                                                   \
    X(mkdir, int, const char *, mode_t)                                                            \
    X(ftruncate, int, int, off_t)                                                                  \
    X(fchmod, int, int, mode_t)                                                                    \
    X(fstat, int, int, struct stat *)                                                              \
    X(statx, int, int, const char *, int, unsigned, struct statx *)                                \
    X(stat, int, const char *, struct stat *)                                                      \
    X(lstat, int, const char *, struct stat *)                                                     \
    X(faccessat, int, int, const char *, int, int)                                                 \
    X(readlink, ssize_t, const char *, char *, size_t)                                             \
    X(fcntl, int, int, int, long)                                                                  \
    X(flock, int, int, int)                                                                        \
    X(opendir, DIR *, const char *)                                                                \
    X(readdir, dirent *, DIR *)                                                                    \
    X(closedir, int, DIR *)                                                                        \
    X(chdir, int, const char *)                                                                    \
    X(getcwd, char *, char *, size_t)

// The system's calls by the table's names. fcntl takes its argument as a
// long: a pointer for the lock commands, an int for the others.
namespace host {
using ::chdir, ::statx, ::close, ::closedir, ::faccessat, ::fchmod, ::flock, ::fstat, ::fsync,
    ::ftruncate, ::getcwd, ::link, ::linkat, ::lseek, ::lstat, ::mkdir, ::open, ::opendir, ::pread,
    ::pwrite, ::read, ::readdir, ::readlink, ::rename, ::renameat2, ::stat, ::unlink, ::write;
int fcntl(int fd, int cmd, long arg) {
    switch (cmd) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        return ::fcntl(fd, cmd, reinterpret_cast<struct flock *>(arg));
    default:
        return ::fcntl(fd, cmd, int(arg));
    }
}
} // namespace host

#define SYS_INDEX(name, R, ...) CALL_##name,
enum { OS_SYSCALLS(SYS_INDEX) CALL_COUNT };
#undef SYS_INDEX

#define SYS_NAME(name, R, ...) #name,
constexpr const char *call_names[CALL_COUNT] = {OS_SYSCALLS(SYS_NAME)};
#undef SYS_NAME

template <auto F, class R, class... A> R standard_call(A... a) {
    return R(F(a...));
}

// The calls in use, one typed pointer each; set before any code runs (a
// constant), so nothing can call through an empty one.
#define SYS_FIELD(name, R, ...) R (*name)(__VA_ARGS__);
struct syscall_table {
    OS_SYSCALLS(SYS_FIELD)
};
#undef SYS_FIELD
#define SYS_STANDARD(name, R, ...) &standard_call<&host::name, R, __VA_ARGS__>,
constexpr syscall_table standard_calls = {OS_SYSCALLS(SYS_STANDARD)};
#undef SYS_STANDARD
constinit syscall_table calls = standard_calls;
// What a fault and a recording pass their calls on to: the entry that was in
// use when they were put in front of it.
constinit syscall_table fault_next = standard_calls;
constinit syscall_table record_next = standard_calls;

#define SYS_CALLER(name, R, ...)                                                                   \
    template <class... B> inline R sys_##name(B... b) {                                            \
        return calls.name(b...);                                                                   \
    }
OS_SYSCALLS(SYS_CALLER)
#undef SYS_CALLER

int sys_fcntl_lock(int fd, int cmd, struct flock *fl) {
    return sys_fcntl(fd, cmd, reinterpret_cast<long>(fl));
}

// A fault asked for: the call that brings countdown to 0 fails with err, and
// when persistent every call after it too.
struct fault_state {
    long countdown = 0;
    int err = 0;
    bool persistent = false;
    bool firing = false;
};
fault_state faults[CALL_COUNT];

template <class R> R failed(int err) {
    errno = err;
    if constexpr (std::is_pointer_v<R>)
        return nullptr;
    else
        return R(-1);
}

template <int I, auto Next, class R, class... A> R faulting_call(A... a) {
    fault_state &f = faults[I];
    if (f.firing) return failed<R>(f.err);
    if (f.countdown > 0 && --f.countdown == 0) {
        f.firing = f.persistent;
        return failed<R>(f.err);
    }
    return (fault_next.*Next)(a...);
}

// The recording: each call's name and the path it is made on (the name it
// is given, or the file its descriptor is open on).
std::mutex record_mu;
std::vector<os_call_record> recorded;

// The path a descriptor is open on, through the readlink given: the
// recording reads it past the table, so that it records nothing of its own.
std::string fd_path(int fd, ssize_t (*read_link)(const char *, char *, size_t)) {
    char link[64], buf[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = read_link(link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

template <class T> void name_arg(const T &a, const char **name) {
    if constexpr (std::is_same_v<T, const char *>)
        if (!*name && a && *a) *name = a;
}
template <class T> void fd_arg(const T &a, int *fd) {
    if constexpr (std::is_same_v<T, int>)
        if (*fd == -1) *fd = a;
    if constexpr (std::is_same_v<T, DIR *>)
        if (*fd == -1 && a) *fd = dirfd(a);
}

template <class... A> std::string call_path(A... a) {
    const char *name = nullptr;
    (name_arg(a, &name), ...);
    if (name) return name;
    int fd = -1;
    (fd_arg(a, &fd), ...);
    return fd >= 0 ? fd_path(fd, standard_calls.readlink) : std::string();
}

template <int I, auto Next, class R, class... A> R recording_call(A... a) {
    std::string path = call_path(a...);
    {
        std::lock_guard<std::mutex> g(record_mu);
        recorded.push_back({call_names[I], std::move(path)});
    }
    return (record_next.*Next)(a...);
}

// The reserved bytes lie beyond any data only with a 64-bit file offset.
static_assert(sizeof(off_t) == 8, "the lock ranges need a 64-bit off_t");
constexpr off_t RESERVED = off_t(1) << 62;
constexpr off_t MARK_WRITER = RESERVED;      // held by opens with write access
constexpr off_t MARK_DENYWR = RESERVED + 1;  // held by opens that deny write
constexpr off_t UNIT_BASE = RESERVED + 4096; // unit locks, one byte per key

std::string start_dir;

// The descriptor of the directory lock this process holds (taken or handed
// over), for the programs it starts; and the parent a watch was set on.
int run_lock_fd = -1;
pid_t watched_parent = 0;

constexpr char RUN_LOCK_VAR[] = "LOBRAX_RUN_LOCK";

// Streams are cookie streams (their bytes go through the table), which have
// no descriptor of their own.
// A stream's file. In the board's text mode CR LF reads as '\n', Ctrl-Z
// ends the file, and a written '\n' is stored as CR LF.
struct stream_cookie {
    int fd;
    bool text;
    bool eof = false;
    bool pending_cr = false; // a CR read last, not yet known to start a CR LF
    int write_error = 0;     // the errno of the first write that failed
    FILE *self = nullptr;
};
std::mutex cookie_mu;
std::unordered_map<FILE *, stream_cookie *> cookie_fds;
// Raised as a cookie stream closes: a thread's remembered stream is then
// asked for again (a new stream may take the closed one's address).
std::atomic<unsigned> cookie_closes{0};

// The cookie of one of our streams; null for a stream of the caller's own.
stream_cookie *cookie_of(FILE *f) {
    std::lock_guard<std::mutex> g(cookie_mu);
    auto it = cookie_fds.find(f);
    return it == cookie_fds.end() ? nullptr : it->second;
}

int stream_fd(FILE *f) {
    // Each record transfer asks two or three times in a row for the same
    // stream: the last answer is kept, without the table's mutex.
    thread_local FILE *last = nullptr;
    thread_local int last_fd = -1;
    thread_local unsigned last_closes = 0;
    unsigned closes = cookie_closes.load(std::memory_order_acquire);
    if (f == last && closes == last_closes) return last_fd;
    if (const stream_cookie *c = cookie_of(f)) {
        last = f;
        last_fd = c->fd;
        last_closes = closes;
        return last_fd;
    }
    // A stream of the caller's own (a test's fopen) has a descriptor; asking
    // a cookie stream sets errno, which the caller may be about to report.
    int e = errno;
    int fd = fileno(f);
    errno = e;
    return fd;
}

bool ofd_lock(int fd, short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return sys_fcntl_lock(fd, F_OFD_SETLK, &fl) == 0;
}

// True when another open handle holds a lock that would conflict with an
// exclusive lock of the byte.
bool held_by_other(int fd, off_t at) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (sys_fcntl_lock(fd, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

// The lock type a stream's handle can take: exclusive on a handle open for
// writing, shared on a read-only one. Asked of the stream, not the kernel:
// this runs for every record transfer.
short lock_type(FILE *stream) {
    return __fwritable(stream) ? F_WRLCK : F_RDLCK;
}

ssize_t binary_read(stream_cookie *t, char *buf, size_t size) {
    for (;;) {
        ssize_t n = sys_read(t->fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t text_read(void *c, char *buf, size_t size) {
    auto *t = static_cast<stream_cookie *>(c);
    if (!t->text) return binary_read(t, buf, size);
    size_t out = 0;
    char raw[4096];
    if (size < 2) {
        errno = EINVAL;
        return -1;
    }
    while (out == 0 && !t->eof) {
        // One byte of room is kept for a CR held over from the last call.
        size_t want = size - 1 < sizeof raw ? size - 1 : sizeof raw;
        ssize_t n = sys_read(t->fd, raw, want);
        if (n < 0) return -1;
        if (n == 0) {
            t->eof = true;
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            char ch = raw[i];
            if (t->pending_cr) {
                t->pending_cr = false;
                if (ch == '\n') {
                    buf[out++] = '\n';
                    continue;
                }
                buf[out++] = '\r';
            }
            if (ch == 0x1a) {
                t->eof = true;
                break;
            }
            if (ch == '\r') {
                t->pending_cr = true;
                continue;
            }
            buf[out++] = ch;
        }
    }
    if (t->eof && t->pending_cr && out < size) {
        t->pending_cr = false;
        buf[out++] = '\r';
    }
    return static_cast<ssize_t>(out);
}

// Writes all of it, or fails: a stream takes a short count for an error.
ssize_t text_write(void *c, const char *buf, size_t size) {
    auto *t = static_cast<stream_cookie *>(c);
    std::string conv;
    const char *p = buf;
    size_t len = size;
    if (t->text) {
        conv.reserve(size + size / 8 + 2);
        for (size_t i = 0; i < size; i++) {
            if (buf[i] == '\n') conv.push_back('\r');
            conv.push_back(buf[i]);
        }
        p = conv.data();
        len = conv.size();
    }
    size_t done = 0;
    while (done < len) {
        ssize_t n = sys_write(t->fd, p + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == len) return static_cast<ssize_t>(size);
    // A failed write: the stream wants the bytes of buf that reached the
    // file (never a negative count), and marks itself failed.
    int e = errno ? errno : ENOSPC;
    if (!t->write_error) t->write_error = e;
    size_t took = done;
    if (t->text) {
        took = 0;
        for (size_t at = 0; took < size; took++) {
            at += buf[took] == '\n' ? 2 : 1;
            if (at > done) break;
        }
    }
    errno = e;
    return static_cast<ssize_t>(took);
}

int text_seek(void *c, off64_t *pos, int whence) {
    auto *t = static_cast<stream_cookie *>(c);
    off_t r = sys_lseek(t->fd, *pos, whence);
    if (r < 0) return -1;
    t->eof = false;
    t->pending_cr = false;
    *pos = r;
    return 0;
}

int text_close(void *c) {
    auto *t = static_cast<stream_cookie *>(c);
    {
        std::lock_guard<std::mutex> g(cookie_mu);
        cookie_fds.erase(t->self);
        cookie_closes.fetch_add(1, std::memory_order_release);
    }
    int r = sys_close(t->fd);
    delete t;
    return r;
}

// A stream over fd for a mode of fopen ("r", "w+", ...), in the board's
// text mode when text; fd is closed when none can be made. Unbuffered:
// every locked read goes to the file, so it sees what other processes
// wrote, and every write is in the file before its unlock.
FILE *stream_over(int fd, const std::string &smode, bool text) {
    auto *t = new stream_cookie{fd, text};
    cookie_io_functions_t io{text_read, text_write, text_seek, text_close};
    FILE *f = fopencookie(t, smode.c_str(), io);
    if (!f) {
        int e = errno;
        delete t;
        sys_close(fd);
        errno = e;
        return nullptr;
    }
    if (!text) setvbuf(f, nullptr, _IONBF, 0);
    {
        std::lock_guard<std::mutex> g(cookie_mu);
        cookie_fds[f] = t;
        t->self = f;
    }
    if (smode[0] == 'a') fseek(f, 0, SEEK_END);
    return f;
}

// The errno of the first write to the stream that failed, 0 when none did
// (for a stream of the caller's own: EIO when its error mark is set).
int stream_write_error(FILE *f) {
    if (const stream_cookie *c = cookie_of(f)) return c->write_error;
    return ferror(f) ? EIO : 0;
}

void clear_write_error(FILE *f) {
    if (stream_cookie *c = cookie_of(f)) c->write_error = 0;
    clearerr(f);
}

// A temporary file of the archive helpers, left by one that was killed:
// pkunzip.exe's ".pkunzip-XXXXXX" (an entry being expanded), pkzip.exe's
// ".pkzip-XXXXXX" (the archive being written), each X a letter or a digit,
// and ".pkzip-XXXXXX.YYYYYY", which libzip left beside it when it wrote the
// archive itself.
bool helper_temp(const char *name) {
    auto tail = [](const char *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (!isalnum(static_cast<unsigned char>(p[i]))) return false;
        return true;
    };
    size_t len = strlen(name);
    constexpr char unzip[] = ".pkunzip-", zip[] = ".pkzip-";
    constexpr size_t nu = sizeof unzip - 1, nz = sizeof zip - 1;
    if (strncmp(name, unzip, nu) == 0) return len == nu + 6 && tail(name + nu, 6);
    if (strncmp(name, zip, nz) != 0 || !tail(name + nz, 6)) return false;
    return len == nz + 6 || (len == nz + 13 && name[nz + 6] == '.' && tail(name + nz + 7, 6));
}

std::string join(const std::string &a, const std::string &b) {
    if (a.empty()) return b;
    std::string r = a;
    if (r.back() != '/') r.push_back('/');
    r += b;
    return r;
}

// Puts the directory's names (the renames into it) on the disk; a directory
// that cannot be opened is left as it is.
void sync_dir(const char *dir) {
    int d = sys_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (d >= 0) {
        sys_fsync(d);
        sys_close(d);
    }
}

// Makes a rename to path durable: the directory holding the name is put on
// the disk.
void sync_dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    sync_dir(dir.c_str());
}

} // namespace

bool os_syscall_set(const char *name, os_syscall_fn fn) {
#define SYS_SET(call, R, ...)                                                                      \
    if (strcmp(name, #call) == 0) {                                                                \
        calls.call = fn ? reinterpret_cast<R (*)(__VA_ARGS__)>(fn) : standard_calls.call;          \
        return true;                                                                               \
    }
    OS_SYSCALLS(SYS_SET)
#undef SYS_SET
    return false;
}

os_syscall_fn os_syscall_get(const char *name) {
#define SYS_GET(call, R, ...)                                                                      \
    if (strcmp(name, #call) == 0) return reinterpret_cast<os_syscall_fn>(calls.call);
    OS_SYSCALLS(SYS_GET)
#undef SYS_GET
    return nullptr;
}

const char *os_syscall_name(size_t i) {
    return i < CALL_COUNT ? call_names[i] : nullptr;
}

bool os_fault_inject(const char *name, long nth, int err, bool persistent) {
    if (nth < 1) return false;
#define SYS_FAULT(call, R, ...)                                                                    \
    if (strcmp(name, #call) == 0) {                                                                \
        constexpr auto wrapper =                                                                   \
            &faulting_call<CALL_##call, &syscall_table::call, R, __VA_ARGS__>;                     \
        faults[CALL_##call] = {nth, err, persistent, false};                                       \
        if (calls.call != wrapper) fault_next.call = calls.call;                                   \
        calls.call = wrapper;                                                                      \
        return true;                                                                               \
    }
    OS_SYSCALLS(SYS_FAULT)
#undef SYS_FAULT
    return false;
}

bool os_fault_pending() {
    for (const fault_state &f : faults)
        if (f.countdown > 0) return true;
    return false;
}

void os_fault_clear() {
    for (fault_state &f : faults) f = {};
    calls = standard_calls;
    fault_next = record_next = standard_calls;
}

void os_record_start() {
    std::lock_guard<std::mutex> g(record_mu);
    recorded.clear();
#define SYS_RECORD(call, R, ...)                                                                   \
    {                                                                                              \
        constexpr auto wrapper =                                                                   \
            &recording_call<CALL_##call, &syscall_table::call, R, __VA_ARGS__>;                    \
        if (calls.call != wrapper) {                                                               \
            record_next.call = calls.call;                                                         \
            calls.call = wrapper;                                                                  \
        }                                                                                          \
    }
    OS_SYSCALLS(SYS_RECORD)
#undef SYS_RECORD
}

std::vector<os_call_record> os_record_stop() {
#define SYS_UNRECORD(call, R, ...)                                                                 \
    {                                                                                              \
        constexpr auto wrapper =                                                                   \
            &recording_call<CALL_##call, &syscall_table::call, R, __VA_ARGS__>;                    \
        if (calls.call == wrapper) calls.call = record_next.call;                                  \
        if (fault_next.call == wrapper) fault_next.call = record_next.call;                        \
    }
    OS_SYSCALLS(SYS_UNRECORD)
#undef SYS_UNRECORD
    std::lock_guard<std::mutex> g(record_mu);
    std::vector<os_call_record> out;
    out.swap(recorded);
    return out;
}

void os_init() {
    std::string cwd(PATH_MAX, '\0');
    if (sys_getcwd(cwd.data(), cwd.size())) start_dir = cwd.c_str();
    if (const char *r = getenv("LOBRAX_RETRY")) {
        int attempts = 0;
        unsigned delay = 0;
        if (sscanf(r, "%d,%u", &attempts, &delay) == 2 && attempts > 0 && delay <= 60000) {
            os_retry_attempts = attempts;
            os_retry_delay_ms = delay;
        }
    }
}

const std::string &os_start_dir() {
    return start_dir;
}

std::string os_path(const char *path) {
    std::string p(path);
    for (char &ch : p)
        if (ch == '\\') ch = '/';
    bool absolute = !p.empty() && p[0] == '/';
    std::string out = absolute ? "/" : "";
    bool resolving = true;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string comp = p.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue; // doubled separators collapse
        if (resolving && comp != "." && comp != "..") {
            std::string exact = join(out, comp);
            struct stat st;
            if (sys_lstat(exact.c_str(), &st) != 0) {
                std::string dir = out.empty() ? "." : out;
                std::string found;
                if (DIR *d = sys_opendir(dir.c_str())) {
                    while (dirent *e = sys_readdir(d)) {
                        if (strcasecmp(e->d_name, comp.c_str()) == 0) {
                            found = e->d_name;
                            break;
                        }
                    }
                    sys_closedir(d);
                }
                if (found.empty())
                    resolving = false; // new name: the rest is kept as formed
                else
                    comp = found;
            }
        }
        out = join(out, comp);
    }
    if (out.empty()) out.push_back('.');
    return out;
}

FILE *os_shared_open(const char *path, const char *mode, int shflg) {
    std::string host = os_path(path);
    bool plus = strchr(mode, '+') != nullptr;
    bool text = strchr(mode, 't') != nullptr;
    bool nofollow = strchr(mode, 'n') != nullptr;
    char kind = mode[0];
    if (kind != 'r' && kind != 'w' && kind != 'a') {
        errno = EINVAL;
        return nullptr;
    }
    bool wants_write = plus || kind != 'r';
    bool deny_write = shflg == SH_DENYWR;

    // Write opens are made read-write so that the exclusive record locks and
    // the shared markers can both be taken on the handle.
    int flags = O_CLOEXEC | (wants_write ? O_RDWR : O_RDONLY);
    if (kind == 'w' || kind == 'a') flags |= O_CREAT;
    if (kind == 'a') flags |= O_APPEND;
    if (nofollow) flags |= O_NOFOLLOW;
    // Non-blocking for the open alone: a FIFO in a file's place would hold
    // it until some writer came. A lease on the file (a file server's) then
    // refuses the open instead of waiting for its break: retried, as a denial.
    int fd = sys_open(host.c_str(), flags | O_NONBLOCK, 0666);
    if (fd < 0) {
        if (errno == EPERM || errno == EROFS || errno == ETXTBSY || errno == EWOULDBLOCK)
            errno = EACCES;
        return nullptr;
    }
    struct stat st;
    if (sys_fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sys_close(fd);
        errno = EISDIR;
        return nullptr;
    }
    sys_fcntl(fd, F_SETFL, flags & O_APPEND); // O_NONBLOCK off again

    bool ok = true;
    if (wants_write) ok = ofd_lock(fd, F_RDLCK, MARK_WRITER, 1);
    if (ok && deny_write) ok = ofd_lock(fd, F_RDLCK, MARK_DENYWR, 1);
    if (ok && wants_write && held_by_other(fd, MARK_DENYWR)) ok = false;
    if (ok && deny_write && held_by_other(fd, MARK_WRITER)) ok = false;
    if (!ok) {
        sys_close(fd);
        errno = EACCES;
        return nullptr;
    }
    if (kind == 'w' && sys_ftruncate(fd, 0) != 0) {
        int e = errno;
        sys_close(fd);
        errno = e;
        return nullptr;
    }

    std::string smode;
    smode.push_back(kind);
    if (plus) smode.push_back('+');
    return stream_over(fd, smode, text);
}

int os_create_new(const char *path) {
    std::string host = os_path(path);
    int fd = sys_open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? 0 : -1;
    return sys_close(fd);
}

FILE *os_create_own(const std::string &temp, const char *mode, unsigned perm) {
    if (mode[0] != 'w') {
        errno = EINVAL;
        return nullptr;
    }
    // A directory in the way cannot be removed: its errno says so.
    if (sys_unlink(temp.c_str()) != 0 && errno != ENOENT) return nullptr;
    int fd = os_create_exclusive(temp.c_str(), perm);
    if (fd < 0) return nullptr;
    FILE *f = stream_over(fd, "w", strchr(mode, 't') != nullptr);
    if (!f) {
        int e = errno;
        sys_unlink(temp.c_str());
        errno = e;
    }
    return f;
}

namespace {

// Gives from the name to, over what has it (replace) or only when nothing
// does, and puts the rename on the disk with to's directory.
int rename_durable(const char *from, const char *to, bool replace) {
    if (replace) {
        if (sys_rename(from, to) != 0) return -1;
    } else if (sys_renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return -1;
        // A file system without the flag: a link cannot replace a name either.
        if (sys_link(from, to) != 0) return -1;
        sys_unlink(from);
    }
    sync_dir_of(to);
    return 0;
}

// The second half of both ways: the file on the disk, then its name.
int put_own(FILE *stream, const std::string &temp, const std::string &target, bool replace) {
    if (os_sync_close(stream) == 0 && rename_durable(temp.c_str(), target.c_str(), replace) == 0)
        return 0;
    int e = errno;
    sys_unlink(temp.c_str());
    errno = e;
    return -1;
}

int write_own(const std::string &target, const std::string &temp, const void *data, size_t n,
              unsigned perm, bool replace) {
    FILE *f = os_create_own(temp, "wb", perm);
    if (!f) return -1;
    errno = 0;
    if (n && fwrite(data, 1, n, f) != n) {
        int e = errno ? errno : ENOSPC;
        fclose(f);
        sys_unlink(temp.c_str());
        errno = e;
        return -1;
    }
    return put_own(f, temp, target, replace);
}

int sync_path(const char *path) {
    int fd = sys_open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r = sys_fsync(fd);
    int e = errno;
    sys_close(fd);
    errno = e;
    return r;
}

int move_durable(const char *from, const char *to, bool replace) {
    return sync_path(from) == 0 ? rename_durable(from, to, replace) : -1;
}

} // namespace

int os_put_in_place(FILE *stream, const std::string &temp, const std::string &target) {
    return put_own(stream, temp, target, true);
}

int os_put_new_in_place(FILE *stream, const std::string &temp, const std::string &target) {
    return put_own(stream, temp, target, false);
}

int os_replace_file(const std::string &target, const std::string &temp, const void *data, size_t n,
                    unsigned perm) {
    return write_own(target, temp, data, n, perm, true);
}

int os_place_new_file(const std::string &target, const std::string &temp, const void *data,
                      size_t n, unsigned perm) {
    return write_own(target, temp, data, n, perm, false);
}

int os_move_new(const char *from, const char *to) {
    return move_durable(from, to, false);
}

int os_move_over(const char *from, const char *to) {
    return move_durable(from, to, true);
}

unsigned os_umasked(unsigned bits) {
    static const mode_t mask = [] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }();
    return bits & ~unsigned(mask) & 07777;
}

unsigned os_mode_or(const std::string &host_path, unsigned fallback) {
    struct stat st;
    return sys_stat(host_path.c_str(), &st) == 0 ? unsigned(st.st_mode) & 07777 : fallback;
}

const char *os_not_regular(const std::string &host_path) {
    struct stat st;
    if (sys_lstat(host_path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO (named pipe)";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

std::string os_stream_path(FILE *stream) {
    int fd = stream_fd(stream);
    return fd < 0 ? "" : fd_path(fd, sys_readlink<const char *, char *, size_t>);
}

bool os_lock_directory(const char *path) {
    // The descriptor stays open for the life of the process: the lock goes
    // with it, and with the process (and the programs it starts).
    int fd = sys_open(os_path(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    if (sys_flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        sys_close(fd);
        errno = e;
        return false;
    }
    run_lock_fd = fd;
    return true;
}

bool os_inherited_lock(const char *host_dir) {
    const char *v = getenv(RUN_LOCK_VAR);
    if (!v || *v < '0' || *v > '9') return false;
    char *end;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno || *end || n > INT_MAX) return false;
    int fd = int(n);
    struct stat held, here;
    if (sys_fstat(fd, &held) != 0 || !S_ISDIR(held.st_mode)) return false;
    int fresh = sys_open(host_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fresh < 0) return false;
    // The fresh open is refused first (someone holds the lock), then the
    // handed descriptor takes it: that someone is its own open. Taken the
    // other way round, a descriptor without the lock would take it.
    bool ok = sys_fstat(fresh, &here) == 0 && here.st_dev == held.st_dev &&
              here.st_ino == held.st_ino && sys_flock(fresh, LOCK_EX | LOCK_NB) != 0 &&
              errno == EWOULDBLOCK && sys_flock(fd, LOCK_EX | LOCK_NB) == 0;
    sys_close(fresh);
    if (ok) run_lock_fd = fd;
    return ok;
}

void os_watch_parent() {
    watched_parent = getppid();
}

bool os_parent_gone() {
    return watched_parent != 0 && getppid() != watched_parent;
}

bool os_sharing_installed() {
    return true;
}

std::string os_lock_kind_verdict(int err, const char *dir) {
    // A conflict is a lock that works.
    if (err == 0 || err == EAGAIN || err == EACCES) return "";
    std::string cause = std::string("fcntl F_OFD_SETLK: ") + strerror(err);
    if (err == EINVAL)
        return "This kernel has no open file description locks (" + cause +
               "), on which sharing the board's files with its nodes is built: Linux 3.15 or "
               "later has them.";
    return std::string("Record locks do not work in ") + dir + " (" + cause +
           "): the board's files cannot be shared with its nodes there.";
}

std::string os_lock_kind_problem(const char *dir) {
    int fd = sys_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return "";
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = MARK_DENYWR + 1; // a byte no open of a file takes
    fl.l_len = 1;
    int err = sys_fcntl_lock(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
    sys_close(fd); // lets the lock go with the description
    return os_lock_kind_verdict(err, dir);
}

bool os_lock(FILE *stream, uint32_t start, uint32_t len) {
    int fd = stream_fd(stream);
    if (fd < 0) return false;
    return ofd_lock(fd, lock_type(stream), start, len);
}

void os_unlock(FILE *stream, uint32_t start, uint32_t len) {
    int fd = stream_fd(stream);
    if (fd >= 0) ofd_lock(fd, F_UNLCK, start, len);
}

bool os_unit_lock(FILE *stream, uint32_t key) {
    int fd = stream_fd(stream);
    if (fd < 0) return false;
    return ofd_lock(fd, lock_type(stream), UNIT_BASE + key, 1);
}

void os_unit_unlock(FILE *stream, uint32_t key) {
    int fd = stream_fd(stream);
    if (fd >= 0) ofd_lock(fd, F_UNLCK, UNIT_BASE + key, 1);
}

long os_pread(FILE *stream, void *buf, size_t n, long pos) {
    int fd = stream_fd(stream);
    if (fd < 0 || pos < 0) return -1;
    size_t done = 0;
    while (done < n) {
        ssize_t r =
            sys_pread(fd, static_cast<char *>(buf) + done, n - done, off_t(pos) + off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += size_t(r);
    }
    return long(done);
}

size_t os_read_here(FILE *stream, void *buf, size_t size, size_t n, long here) {
    if (size == 0 || n == 0 || here < 0) return 0;
    long got = os_pread(stream, buf, size * n, here);
    size_t items = got > 0 ? size_t(got) / size : 0;
    if (fseek(stream, here + long(items * size), SEEK_SET) != 0) return 0;
    return items;
}

long os_pwrite(FILE *stream, const void *buf, size_t n, long pos) {
    int fd = stream_fd(stream);
    if (fd < 0 || pos < 0) return -1;
    size_t done = 0;
    while (done < n) {
        ssize_t r = sys_pwrite(fd, static_cast<const char *>(buf) + done, n - done,
                               off_t(pos) + off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += size_t(r);
    }
    return long(done);
}

static void fill_stamp(const struct stat &st, os_file_stamp *out) {
    out->dev = uint64_t(st.st_dev);
    out->ino = uint64_t(st.st_ino);
    out->size = int64_t(st.st_size);
    out->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out->regular = S_ISREG(st.st_mode);
}

bool os_stamp(FILE *stream, os_file_stamp *out) {
    int fd = stream_fd(stream);
    struct stat st;
    if (fd < 0 || sys_fstat(fd, &st) != 0) return false;
    fill_stamp(st, out);
    return true;
}

// The stamp of the file at a host path, or of the link itself unless follow.
static bool stamp_named(const std::string &host_path, bool follow, os_file_stamp *out) {
    struct stat st;
    if ((follow ? sys_stat(host_path.c_str(), &st) : sys_lstat(host_path.c_str(), &st)) != 0) return false;
    fill_stamp(st, out);
    return true;
}

bool os_stamp_path(const std::string &host_path, os_file_stamp *out) {
    return stamp_named(host_path, true, out);
}

long os_filelength(FILE *stream) {
    int fd = stream_fd(stream);
    if (fd < 0) return -1;
#ifdef STATX_SIZE
    // Only the size is asked for. Asking for the file's times (as fstat
    // does) makes the kernel give our next write a fresh fine-grained time,
    // and with it an inode update, on every record written after a length.
    struct statx sx;
    if (sys_statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE))
        return static_cast<long>(sx.stx_size);
#endif
    struct stat st;
    if (sys_fstat(fd, &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

// The watches share one inotify instance, which raises SIGIO when a notice
// comes: the handler only notes it, and the notices are read when a watch is
// next asked about, so a look costs nothing while nothing happens.
namespace {

struct watch_slot {
    bool used = false;
    bool fired = false;
    int file_wd = -1, dir_wd = -1;
    std::string name; // the watched name in its directory; empty for none
};
std::vector<watch_slot> watches;
int notice_fd = -1; // the instance; -2 when the system gives none
volatile sig_atomic_t noticed = 0;

void on_notice(int) {
    noticed = 1;
}

bool notices_started() {
    if (notice_fd == -1) {
        int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        struct sigaction sa {};
        sa.sa_handler = on_notice;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (fd >= 0 && sigaction(SIGIO, &sa, nullptr) == 0 && sys_fcntl(fd, F_SETOWN, getpid()) == 0 &&
            sys_fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC) == 0) {
            notice_fd = fd;
        } else {
            if (fd >= 0) sys_close(fd);
            notice_fd = -2;
        }
    }
    return notice_fd >= 0;
}

// Marks the watches the notices read now concern. The flag is cleared before
// the reading, so a notice that comes meanwhile is read now or next time.
void read_notices() {
    if (!noticed) return;
    noticed = 0;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = sys_read(notice_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) break; // cannot be read: every watch must look
        for (char *p = buf; p < buf + n;) {
            const auto *ev = reinterpret_cast<const struct inotify_event *>(p);
            for (watch_slot &w : watches) {
                bool named = ev->len == 0 || strcasecmp(ev->name, w.name.c_str()) == 0;
                if (w.used && ((ev->mask & IN_Q_OVERFLOW) || ev->wd == w.file_wd ||
                               (ev->wd == w.dir_wd && named)))
                    w.fired = true;
            }
            p += sizeof *ev + ev->len;
        }
    }
    for (watch_slot &w : watches) w.fired = w.fired || w.used;
}

} // namespace

int os_watch_fd(int fd, const std::string &host_path, bool content) {
    if (fd < 0 || !notices_started()) return -1;
    watch_slot w;
    w.used = true;
    // The open file itself, through its descriptor: not whatever the name
    // leads to by now.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    uint32_t file_mask = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD;
    if (content) file_mask |= IN_MODIFY;
    w.file_wd = inotify_add_watch(notice_fd, self, file_mask);
    if (w.file_wd < 0) return -1;
    if (!host_path.empty()) {
        size_t slash = host_path.rfind('/');
        std::string dir = slash == std::string::npos ? "." : host_path.substr(0, slash ? slash : 1);
        w.name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
        w.dir_wd = inotify_add_watch(notice_fd, dir.c_str(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD);
        if (w.dir_wd < 0) return -1;
    }
    for (size_t i = 0; i < watches.size(); i++)
        if (!watches[i].used) {
            watches[i] = w;
            return int(i);
        }
    watches.push_back(w);
    return int(watches.size() - 1);
}

int os_watch_file(FILE *stream, const std::string &host_path, bool content) {
    return os_watch_fd(stream_fd(stream), host_path, content);
}

bool os_watch_fired(int watch) {
    if (watch < 0 || size_t(watch) >= watches.size() || !watches[size_t(watch)].used) return true;
    read_notices();
    watch_slot &w = watches[size_t(watch)];
    bool fired = w.fired;
    w.fired = false;
    return fired;
}

// The kernel's watches stay: another slot may share one (the same file or
// directory), and a file's goes by itself when the file does.
void os_unwatch(int watch) {
    if (watch >= 0 && size_t(watch) < watches.size()) watches[size_t(watch)] = watch_slot{};
}

void os_delay(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool os_getcwd(char *buf, size_t len) {
    return sys_getcwd(buf, len) != nullptr;
}

int os_chdir(const char *path) {
    return sys_chdir(os_path(path).c_str());
}

int os_enter_dir(const char *path) {
    int fd = sys_open(os_path(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        // O_NOFOLLOW on the last component gives ELOOP for a link, and
        // O_DIRECTORY ENOTDIR for anything but a directory.
        if (errno == ELOOP) errno = ENOTDIR;
        return -1;
    }
    int r = fchdir(fd);
    int e = errno;
    sys_close(fd);
    errno = e;
    return r;
}

int os_mkdir(const char *path) {
    return sys_mkdir(os_path(path).c_str(), 0777);
}

int os_remove(const char *path) {
    return sys_unlink(os_path(path).c_str());
}

void os_delete_plain_files() {
    DIR *d = sys_opendir(".");
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = sys_readdir(d)) {
        if (e->d_name[0] == '.' && !helper_temp(e->d_name)) continue;
        struct stat st;
        // A link is removed as an entry; what it points to is never touched.
        if (sys_lstat(e->d_name, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
            names.emplace_back(e->d_name);
    }
    sys_closedir(d);
    for (const auto &n : names) sys_unlink(n.c_str());
}

std::vector<std::string> os_program_dirs() {
    std::vector<std::string> dirs;
    auto add = [&dirs](const std::string &d) {
        if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) dirs.push_back(d);
    };
    if (!start_dir.empty()) add(start_dir);
    // The helpers are installed beside the program that runs them.
    if (std::string self = os_program_self_dir(); !self.empty()) add(self);
    if (const char *path = getenv("PATH")) {
        std::string p(path);
        size_t i = 0;
        while (i <= p.size()) {
            size_t j = p.find(':', i);
            if (j == std::string::npos) j = p.size();
            std::string d = p.substr(i, j - i);
            i = j + 1;
            // A relative entry would resolve against the current directory.
            if (!d.empty() && d[0] == '/') add(d);
        }
    }
    return dirs;
}

FILE *os_memory_file(const void *data, size_t n) {
    int fd = memfd_create("lobrax-packet", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    const char *p = static_cast<const char *>(data);
    for (size_t done = 0; done < n;) {
        ssize_t w = sys_write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int e = errno ? errno : EIO;
            sys_close(fd);
            errno = e;
            return nullptr;
        }
        done += size_t(w);
    }
    return stream_over(fd, "r+", false);
}

namespace {

// The program's path, found as os_run looks for it; "" with errno ENOENT.
std::string find_program(const char *program) {
    for (const auto &d : os_program_dirs()) {
        std::string cand = join(d, program);
        struct stat st;
        if (sys_stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && sys_faccessat(AT_FDCWD, cand.c_str(), X_OK, 0) == 0)
            return cand;
    }
    errno = ENOENT;
    return "";
}

int exit_status(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Starts the program as os_run says, its standard output and error into
// out_fd when that is not -1. The pid once it runs, or -1 with errno.
pid_t start_program(const char *program, const std::vector<std::string> &args, int out_fd) {
    std::string found = find_program(program);
    if (found.empty()) return -1;
    std::vector<std::string> argv_s;
    argv_s.emplace_back(program);
    for (const auto &a : args) argv_s.push_back(a);
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The environment as it is, but for the lock: this process's own, or none.
    char lock_var[32];
    std::vector<char *> envp;
    size_t var_len = sizeof RUN_LOCK_VAR - 1;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, RUN_LOCK_VAR, var_len) != 0 || (*e)[var_len] != '=') envp.push_back(*e);
    if (run_lock_fd >= 0) {
        snprintf(lock_var, sizeof lock_var, "%s=%d", RUN_LOCK_VAR, run_lock_fd);
        envp.push_back(lock_var);
    }
    envp.push_back(nullptr);

    // Why the program did not start, from the child: an errno, or nothing
    // when the exec closes the pipe.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t self = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        sys_close(report[0]);
        sys_close(report[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        // Killed with this process from here on; and if this process is gone
        // already, not started at all.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != self) _exit(127);
        // Between fork and exec the system's own calls: a test's fault or
        // recording belongs to the run, not to the start of its helper.
        if (run_lock_fd >= 0) standard_calls.fcntl(run_lock_fd, F_SETFD, 0);
        if (out_fd >= 0 && (dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0)) _exit(127);
        execve(found.c_str(), argv.data(), envp.data());
        int e = errno;
        (void)!standard_calls.write(report[1], &e, sizeof e);
        _exit(127);
    }
    sys_close(report[1]);
    int exec_err = 0;
    ssize_t got;
    while ((got = sys_read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
    }
    sys_close(report[0]);
    if (got == ssize_t(sizeof exec_err)) {
        exit_status(pid);
        errno = exec_err == ENOENT ? ENOEXEC : exec_err; // found, so not "missing"
        return -1;
    }
    return pid;
}

} // namespace

int os_run(const char *program, const std::vector<std::string> &args) {
    pid_t pid = start_program(program, args, -1);
    return pid < 0 ? -1 : exit_status(pid);
}

int os_run_capture(const char *program, const std::vector<std::string> &args, std::string *out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = start_program(program, args, fds[1]);
    int e = errno;
    sys_close(fds[1]);
    if (pid < 0) {
        sys_close(fds[0]);
        errno = e;
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = sys_read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out->append(buf, size_t(n));
    }
    sys_close(fds[0]);
    return exit_status(pid);
}

// Opens a regular file to read (flags added), its status into *st: the
// descriptor, or -1 with errno (EISDIR for anything but a regular file).
static int open_regular(const char *host_path, int flags, struct stat *st) {
    int fd = sys_open(host_path, O_RDONLY | O_CLOEXEC | flags, 0);
    if (fd < 0) return -1;
    if (sys_fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        sys_close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int os_open_read(const char *path, int64_t *size, unsigned *mode) {
    struct stat st;
    // O_NONBLOCK: a FIFO in a file's place is refused at once instead of
    // waiting for a writer (it means nothing for a regular file's reads).
    int fd = open_regular(os_path(path).c_str(), O_NONBLOCK, &st);
    if (fd < 0) return -1;
    *size = int64_t(st.st_size);
    *mode = unsigned(st.st_mode & 07777);
    return fd;
}

long os_read_at(int fd, void *buf, size_t n, int64_t pos) {
    size_t done = 0;
    while (done < n) {
        ssize_t r =
            sys_pread(fd, static_cast<char *>(buf) + done, n - done, off_t(pos) + off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += size_t(r);
    }
    return long(done);
}

int os_create_exclusive(const char *path, unsigned perm) {
    int fd = sys_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (sys_fchmod(fd, perm & 07777) != 0) {
        int e = errno;
        sys_close(fd);
        sys_unlink(path);
        errno = e;
        return -1;
    }
    return fd;
}

bool os_not_dumpable() {
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

bool os_empty_own(FILE *stream) {
    int fd = stream_fd(stream);
    if (fd < 0 || fflush(stream) != 0 || sys_ftruncate(fd, 0) != 0 ||
        fseek(stream, 0, SEEK_SET) != 0)
        return false;
    clear_write_error(stream); // what failed is gone with the rest
    return true;
}

int os_sync_close(FILE *stream) {
    int fd = stream_fd(stream);
    bool ok = fflush(stream) == 0 && fd >= 0;
    // A write that failed on the way left the file short, even when its
    // caller did not look.
    if (int failed = stream_write_error(stream); ok && failed) {
        errno = failed;
        ok = false;
    }
    // Every byte is written: the share marks and any region locks go before
    // the sync, so a node waits on no flush to the disk, which can take
    // seconds on a busy one.
    if (ok) ofd_lock(fd, F_UNLCK, 0, 0);
    ok = ok && sys_fsync(fd) == 0;
    int e = errno;
    if (fclose(stream) != 0 && ok) return -1;
    errno = e;
    return ok ? 0 : -1;
}

int os_close_fd(int fd) {
    return sys_close(fd);
}

// Every name of an open directory stream, or false with errno when reading
// it fails on the way (a listing cut short is no listing); closes it.
static bool read_names(DIR *d, std::vector<std::string> *names) {
    for (;;) {
        errno = 0;
        dirent *e = sys_readdir(d);
        if (!e) break;
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names->emplace_back(e->d_name);
    }
    int e = errno;
    sys_closedir(d);
    errno = e;
    return e == 0;
}

bool os_list_files(const char *dir, std::vector<std::string> *names) {
    DIR *d = sys_opendir(dir);
    if (!d) return false;
    std::vector<std::string> all;
    if (!read_names(d, &all)) return false;
    for (const auto &n : all) {
        struct stat st;
        if (sys_lstat(join(dir, n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names->push_back(n);
    }
    return true;
}

bool os_root_in_foreign_dir(const char *dir, unsigned *uid, std::string *name) {
    struct stat st;
    if (geteuid() != 0 || sys_stat(dir, &st) != 0 || st.st_uid == 0) return false;
    *uid = unsigned(st.st_uid);
    name->clear();
    if (const passwd *pw = getpwuid(st.st_uid)) *name = pw->pw_name;
    return true;
}

int os_ensure_dir(const char *path) {
    if (sys_mkdir(path, 0777) == 0) return 0;
    if (errno != EEXIST) return -1;
    struct stat st;
    if (sys_lstat(path, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

void os_wipe(void *p, size_t n) {
    explicit_bzero(p, n);
}

double os_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string os_local_stamp() {
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tmv);
    return buf;
}

bool os_stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

std::string os_program_self_dir() {
    char buf[PATH_MAX];
    ssize_t n = sys_readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, size_t(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos || slash == 0 ? "" : p.substr(0, slash);
}

int os_open_append(const char *path, os_file_stamp *stamp, char *last) {
    int fd = sys_open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    bool ok = sys_fstat(fd, &st) == 0;
    // A FIFO or a device would take the lines (or hold the run) and keep none.
    if (ok && !S_ISREG(st.st_mode)) {
        ok = false;
        errno = EISDIR;
    }
    *last = '\n';
    if (!ok || (st.st_size > 0 && sys_pread(fd, last, 1, st.st_size - 1) != 1)) {
        int e = errno;
        sys_close(fd);
        errno = e;
        return -1;
    }
    fill_stamp(st, stamp);
    return fd;
}

bool os_append_fd(int fd, const void *data, size_t n) {
    ssize_t w = sys_write(fd, data, n);
    if (w == ssize_t(n)) return true;
    if (w >= 0) errno = ENOSPC;
    return false;
}

int os_read_access(const char *path) {
    return sys_faccessat(AT_FDCWD, os_path(path).c_str(), R_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int os_unlink(const std::string &host_path) {
    return sys_unlink(host_path.c_str());
}

bool os_not_dir(const std::string &host_path, bool *link) {
    struct stat st;
    if (sys_lstat(host_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    *link = S_ISLNK(st.st_mode);
    return true;
}

bool os_write_all(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = sys_write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

unsigned long os_process_id() {
    return static_cast<unsigned long>(getpid());
}

int os_sync_fd(int fd) {
    return sys_fsync(fd);
}

bool os_list_names(const char *dir, std::vector<std::string> *names) {
    DIR *d = sys_opendir(dir);
    if (!d) return false;
    return read_names(d, names);
}

bool os_stamp_link(const std::string &host_path, os_file_stamp *out) {
    return stamp_named(host_path, false, out);
}

int os_link(const char *from, const char *to) {
    return sys_linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

int os_open_plain(const char *host_path, os_file_stamp *stamp) {
    struct stat st;
    int fd = open_regular(host_path, O_NOFOLLOW, &st);
    if (fd >= 0) fill_stamp(st, stamp);
    return fd;
}

void os_raise_open_files() {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

unsigned os_usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void os_size_limit_fails_writes() {
    signal(SIGXFSZ, SIG_IGN);
}

int os_utc_offset_at(int year, int month, int day, int hour, int minute) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1; // the rules say whether daylight saving time holds then
    time_t at = mktime(&t);
    if (at == time_t(-1)) return 0;
    struct tm local {};
    if (!localtime_r(&at, &local)) return 0;
    return int(local.tm_gmtoff / 60);
}
