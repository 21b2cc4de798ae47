// Shared test helpers: temp directories, files, child processes (the built
// programs and forked copies of the test), and a small board on disk.
#pragma once
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "umess.h"

namespace tu {

namespace fs = std::filesystem;

inline std::string bin(const std::string &name) {
    return std::string(LOBRAX_BIN_DIR) + "/" + name;
}

// The test directories this process made and has not removed yet. A process
// that ends by exit() without unwinding its stack (the child of a death test,
// which runs the test again from its start and ends in fatal()) removes them
// at its exit; a forked copy never removes its parent's.
struct made_dirs {
    std::mutex lock;
    std::vector<std::pair<pid_t, std::string>> live;
    static made_dirs &all() {
        // Never destroyed, so it is still there when exit() removes the rest.
        static made_dirs *d = [] {
            auto *m = new made_dirs;
            atexit(remove_left);
            return m;
        }();
        return *d;
    }
    static void add(const std::string &path) {
        made_dirs &d = all();
        std::lock_guard<std::mutex> g(d.lock);
        d.live.emplace_back(getpid(), path);
    }
    static void remove(const std::string &path) {
        made_dirs &d = all();
        std::lock_guard<std::mutex> g(d.lock);
        std::error_code ec;
        fs::remove_all(path, ec);
        std::erase_if(d.live, [&](const auto &e) { return e.second == path; });
    }
    static void remove_left() {
        made_dirs &d = all();
        // A thread of the test that holds the list as the process ends must
        // not hold up its exit.
        std::unique_lock<std::mutex> g(d.lock, std::try_to_lock);
        if (!g.owns_lock()) return;
        for (const auto &[pid, path] : d.live) {
            std::error_code ec;
            if (pid == getpid()) fs::remove_all(path, ec);
        }
        d.live.clear();
    }
};

// A fresh directory under the system temp dir, removed on destruction (and
// at the exit of the process that made it).
struct temp_dir {
    fs::path path;
    temp_dir() {
        std::string tmpl = (fs::temp_directory_path() / "lobrax-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        path = buf.data();
        made_dirs::add(path.string());
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    ~temp_dir() { made_dirs::remove(path.string()); }
    std::string str() const { return path.string(); }
    fs::path operator/(const std::string &s) const { return path / s; }
};

inline void write_file(const fs::path &p, const std::string &data) {
    fs::create_directories(p.parent_path());
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write(data.data(), std::streamsize(data.size()));
}

inline std::string read_file(const fs::path &p) {
    std::ifstream i(p, std::ios::binary);
    std::stringstream ss;
    ss << i.rdbuf();
    return ss.str();
}

template <typename T> std::string bytes_of(const T &v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// n bytes that look random, the same for the same seed.
inline std::string random_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (auto &c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return s;
}

template <typename T> std::vector<T> read_records(const fs::path &p) {
    std::string d = read_file(p);
    std::vector<T> out(d.size() / sizeof(T));
    if (!out.empty()) memcpy(out.data(), d.data(), out.size() * sizeof(T));
    return out;
}

template <typename T> void write_records(const fs::path &p, const std::vector<T> &recs) {
    std::string d(recs.size() * sizeof(T), '\0');
    if (!recs.empty()) memcpy(d.data(), recs.data(), d.size());
    write_file(p, d);
}

// ---- Child processes ------------------------------------------------------------
// Every process a test starts comes from start_copy (a forked copy of the
// test running a function) or start (a built program, or any other, by path).

// A wait status as the tests compare it: the exit status, or 128 + the signal.
inline int exit_status(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Waits for child pid to end; its exit_status.
inline int wait_child(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return exit_status(st);
}

// Runs fn in a forked copy of this process, which ends with fn's result as
// its exit status; the copy's pid.
inline pid_t start_copy(const std::function<int()> &fn) {
    fflush(nullptr); // nothing buffered here is written twice
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) _exit(fn());
    return pid;
}

// The same, waiting for it: its exit_status.
inline int run_copy(const std::function<int()> &fn) {
    return wait_child(start_copy(fn));
}

struct run_result {
    int status = -1; // exit status, 128 + signal, or -1 when killed at its deadline
    std::string out; // standard output
    std::string err; // standard error, when it came through a pipe of its own
};

// How start sets up a program. It runs in dir with PATH set to path_dirs
// (colon list) before the system's; before_exec runs in the child just
// before the program starts. Its standard output goes to a pipe, to a
// pseudo-terminal in raw mode (terminal: the bytes arrive as written), or
// into out_file (emptied first unless append). Its standard error stays this
// process's, or comes through a pipe of its own, or goes where the output
// goes.
struct child_setup {
    std::string dir = ".";
    std::string path_dirs = {};
    std::function<void()> before_exec = {};
    bool terminal = false;
    std::string out_file = {};
    bool append = false;
    enum { INHERITED, PIPE, WITH_OUTPUT } err = INHERITED;
};

// A started program: its pid and the reading ends of its pipes (-1: none).
struct child {
    pid_t pid = -1;
    int out = -1, err = -1;
};

// In a child: runs argv (argv[0] a path) as setup says; never returns.
[[noreturn]] inline void exec_in(const std::vector<std::string> &argv, const child_setup &setup) {
    if (chdir(setup.dir.c_str()) != 0) _exit(126);
    // Only the directories the test names: a program of an installed package
    // in /usr/bin is never found in place of the built one, or where the test
    // means that none is found.
    setenv("PATH", setup.path_dirs.c_str(), 1);
    // Sanitizer reports still name their source lines without /usr/bin on PATH.
    if (access("/usr/bin/llvm-symbolizer", X_OK) == 0)
        setenv("ASAN_SYMBOLIZER_PATH", "/usr/bin/llvm-symbolizer", 0);
    // A leak at a program's exit is no failure of what a test checks.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
    if (setup.before_exec) setup.before_exec();
    std::vector<char *> a;
    for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
}

inline child start(const std::vector<std::string> &argv, const child_setup &setup = {}) {
    child c;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (setup.terminal) {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&out[0], &out[1], nullptr, &raw, nullptr) != 0) abort();
    } else if (setup.out_file.empty() && pipe(out) != 0) {
        abort();
    }
    if (setup.err == child_setup::PIPE && pipe(err) != 0) abort();
    c.pid = start_copy([&]() -> int {
        if (!setup.out_file.empty()) {
            int flags = O_WRONLY | O_CREAT | (setup.append ? O_APPEND : O_TRUNC);
            out[1] = open(setup.out_file.c_str(), flags, 0644);
            if (out[1] < 0) _exit(126);
        }
        dup2(out[1], 1);
        if (setup.err == child_setup::WITH_OUTPUT) dup2(out[1], 2);
        if (setup.err == child_setup::PIPE) dup2(err[1], 2);
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd > 2) close(fd);
        exec_in(argv, setup);
    });
    for (int fd : {out[1], err[1]})
        if (fd >= 0) close(fd);
    c.out = out[0];
    c.err = err[0];
    return c;
}

// Reads what the child writes to its pipes until they end, then waits for it.
// With deadline_ms, a child that has not ended by then is killed with its
// process group (status -1): a program held for good must not hold the test.
inline run_result finish(child &c, int deadline_ms = -1) {
    run_result r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    std::string *into[2] = {&r.out, &r.err};
    bool killed = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int wait_ms = -1;
        if (deadline_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? int(left.count()) : 0;
        }
        int n = poll(fds, 2, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            kill(-c.pid, SIGKILL);
            kill(c.pid, SIGKILL);
            killed = true;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                into[i]->append(buf, size_t(got));
            } else if (got == 0 || errno != EINTR) { // a terminal ends with EIO
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    c.out = c.err = -1;
    r.status = wait_child(c.pid);
    if (killed) r.status = -1;
    return r;
}

// Runs argv in dir with PATH set to path_dirs (colon list); captures stdout.
// before_exec runs in the child just before the program starts.
inline run_result run(const std::vector<std::string> &argv, const std::string &dir,
                      const std::string &path_dirs = "",
                      const std::function<void()> &before_exec = {}) {
    child c = start(argv, {dir, path_dirs, before_exec});
    return finish(c);
}

// The same with standard output on a terminal.
inline run_result run_on_terminal(const std::vector<std::string> &argv, const std::string &dir,
                                  const std::string &path_dirs = "") {
    child c = start(argv, {.dir = dir, .path_dirs = path_dirs, .terminal = true});
    return finish(c);
}

// Runs argv in dir with standard output and error captured apart.
inline run_result run_tool(const std::vector<std::string> &argv, const fs::path &dir = ".") {
    child c = start(argv, {.dir = dir.string(), .err = child_setup::PIPE});
    return finish(c);
}

// Starts argv in dir with PATH led by the build directory and standard
// output into out_file; the pid.
inline pid_t start_into(const std::vector<std::string> &argv, const fs::path &dir,
                        const fs::path &out_file) {
    return start(argv,
                 {.dir = dir.string(), .path_dirs = LOBRAX_BIN_DIR, .out_file = out_file.string()})
        .pid;
}

// A child process that does something to a file, tells the parent when it is
// in place, and waits for the parent's word before it lets go.
struct holder {
    pid_t pid = -1;
    bool ok = false; // the child got into place
    int ready[2], go[2], done[2];

    template <typename Hold> explicit holder(Hold hold) {
        signal(SIGPIPE, SIG_IGN); // the child may be gone when it is told to go
        if (pipe(ready) || pipe(go) || pipe(done)) abort();
        pid = start_copy([&] {
            close(ready[0]);
            close(go[1]);
            close(done[0]);
            hold([&] {
                char c = 1;
                (void)!write(ready[1], &c, 1);
                (void)!read(go[0], &c, 1);
            });
            char c = 1;
            (void)!write(done[1], &c, 1);
            return 0;
        });
        close(ready[1]);
        close(go[0]);
        close(done[1]);
        char c;
        ok = read(ready[0], &c, 1) == 1;
    }
    void release() {
        char c = 1;
        (void)!write(go[1], &c, 1);
    }
    // Whether the child has let go already (without waiting).
    bool released() {
        pollfd p{done[0], POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    // Lets the child go and returns its exit status.
    int finish() {
        release();
        int st = pid > 0 ? wait_child(pid) : -1;
        pid = -1;
        return st;
    }
    ~holder() {
        finish();
        for (int fd : {ready[0], go[1], done[0]}) close(fd);
    }
};

// A program whose standard output is read as it comes, so that a test can act
// at a point of its run (when it says it is waiting). It runs in dir with the
// build directory first on PATH.
struct live_run {
    child c;
    std::string out;

    live_run(const std::vector<std::string> &argv, const fs::path &dir)
        : c(start(argv, {.dir = dir.string(), .path_dirs = LOBRAX_BIN_DIR})) {}
    // Reads until the output holds text; false when the program ends first or
    // nothing comes for a minute.
    bool wait_for(const std::string &text) {
        while (out.find(text) == std::string::npos) {
            pollfd pf{c.out, POLLIN, 0};
            if (poll(&pf, 1, 60000) != 1) return false;
            char buf[4096];
            ssize_t n = read(c.out, buf, sizeof buf);
            if (n <= 0) return false;
            out.append(buf, size_t(n));
        }
        return true;
    }
    // The rest of its output, and its exit status (-1 when it had to be
    // killed at deadline_ms).
    int finish(int deadline_ms = -1) {
        run_result rest = tu::finish(c, deadline_ms);
        out += rest.out;
        return rest.status;
    }
};

// Mode bits do not bind root, so tests of a refusal by permissions run the
// program as nobody.
constexpr uid_t NOBODY = 65534;

// In a child about to run a program: becomes nobody when root. False when
// that fails.
inline bool drop_to_nobody() {
    return geteuid() != 0 ||
           (setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0);
}

// A fresh directory under /tmp that everyone may enter and read (the usual
// temp directory may be private to root), removed on destruction.
struct public_dir {
    fs::path path;
    public_dir() {
        char tmpl[] = "/tmp/lobrax-test-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        path = tmpl;
        made_dirs::add(path.string());
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    public_dir(const public_dir &) = delete;
    public_dir &operator=(const public_dir &) = delete;
    ~public_dir() { made_dirs::remove(path.string()); }
    fs::path operator/(const std::string &s) const { return path / s; }
};

// A copy of a built program in a directory everyone can reach: the build
// directory may lie where nobody cannot (a private checkout).
inline std::string runnable_by_nobody(const std::string &program) {
    static public_dir copies;
    fs::path copy = copies / program;
    if (!fs::exists(copy)) fs::copy_file(fs::path(LOBRAX_BIN_DIR) / program, copy);
    return copy.string();
}

// A run's output off a terminal without the lines that date it: the first
// (date, time and command) and the last (the end and the exit status). The
// output as it is when either is not there as it should be.
inline std::string undated(const std::string &out) {
    auto dated = [](const std::string &line) {
        // "YYYY-MM-DD HH:MM:SS "
        static const char shape[] = "dddd-dd-dd dd:dd:dd ";
        if (line.size() < sizeof shape - 1) return false;
        for (size_t i = 0; i + 1 < sizeof shape; i++)
            if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i]))
                                : line[i] != shape[i])
                return false;
        return true;
    };
    size_t first_end = out.find('\n');
    if (first_end == std::string::npos || !dated(out.substr(0, first_end))) return out;
    size_t last_start = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
    if (last_start == std::string::npos || last_start < first_end) return out;
    std::string last = out.substr(last_start + 1);
    if (!dated(last) || last.find(" ended, exit status ") == std::string::npos) return out;
    return out.substr(first_end + 1, last_start - first_end);
}

// The built lobrax alone in a directory of its own, as if installed without
// its helper programs (which it looks for beside itself): they are then found
// only where a test puts them.
inline std::string lobrax_alone() {
    static public_dir dir;
    fs::path copy = dir / "lobrax";
    if (!fs::exists(copy)) fs::copy_file(fs::path(LOBRAX_BIN_DIR) / "lobrax", copy);
    return copy.string();
}

inline void write_script(const fs::path &p, const std::string &body) {
    write_file(p, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A board: SYSDAT1.DAT and MCONF.DAT with the given conference descriptions.
inline void make_board(const fs::path &kestal, const std::vector<std::string> &confs,
                       int16_t netmail = 1) {
    systemdata1 sys{};
    strcpy(sys.bname, "Test Board");
    write_file(kestal / "SYSDAT1.DAT", bytes_of(sys));
    std::vector<messconf> mc(confs.size());
    for (size_t i = 0; i < confs.size(); i++) {
        mc[i] = messconf{};
        snprintf(mc[i].desc, sizeof mc[i].desc, "%s", confs[i].c_str());
        mc[i].netmail = netmail;
    }
    fs::create_directories(kestal / "MWORK");
    write_records(kestal / "MWORK" / "MCONF.DAT", mc);
}

} // namespace tu

#include "crc.h"
#include "run_context.h"

namespace tu {

// The run driver allocates the text buffers; in-process tests do it here.
inline void ensure_text_buffers() {
    static char in[TEXT_BUF_SIZE], out[TEXT_BUF_SIZE], work[TEXT_BUF_SIZE];
    inbuffer = in;
    outbuffer = out;
    workbuffer = work;
}

// The stored form of a text: each line and a NUL.
inline std::string stored_text(const std::vector<std::string> &lines) {
    std::string t;
    for (const auto &l : lines) t += l + '\0';
    return t;
}

// Compresses text as the board stores it: the 2-byte length and the stream.
inline std::string text_entry(const std::string &text) {
    ensure_text_buffers();
    memcpy(inbuffer, text.data(), text.size());
    ilength = int16_t(text.size());
    if (!compress_text()) abort();
    uint16_t len = uint16_t(olength);
    return std::string(reinterpret_cast<char *>(&len), 2) + std::string(outbuffer + 2, len);
}

// Appends a message to conference conf of the board: text entry, header and
// index record; highest follows the message's number.
inline void add_message(const fs::path &kestal, int conf, messptr m, const std::string &entry) {
    char name[16];
    fs::path mwork = kestal / "MWORK";
    snprintf(name, sizeof name, "M%04d.TXT", conf);
    std::string txt = fs::exists(mwork / name) ? read_file(mwork / name) : "";
    m.offset = int32_t(txt.size());
    write_file(mwork / name, txt + entry);
    snprintf(name, sizeof name, "M%04d.PTR", conf);
    auto ptr =
        fs::exists(mwork / name) ? read_records<messptr>(mwork / name) : std::vector<messptr>{};
    ptr.push_back(m);
    write_records(mwork / name, ptr);
    snprintf(name, sizeof name, "M%04d.IDX", conf);
    auto idx =
        fs::exists(mwork / name) ? read_records<messidx>(mwork / name) : std::vector<messidx>{};
    idx.push_back({crc32(m.from), crc32(m.to), m.number, 0});
    write_records(mwork / name, idx);
    auto mc = read_records<messconf>(mwork / "MCONF.DAT");
    mc[size_t(conf - 1)].highest = m.number;
    write_records(mwork / "MCONF.DAT", mc);
}

inline messptr local_msg(int32_t number, const char *from, const char *to, const char *subj,
                         int16_t echo = 1) {
    messptr m{};
    snprintf(m.date, sizeof m.date, "03/07/92 14:05");
    snprintf(m.from, sizeof m.from, "%s", from);
    snprintf(m.to, sizeof m.to, "%s", to);
    snprintf(m.subject, sizeof m.subject, "%s", subj);
    m.echo = echo;
    m.number = number;
    return m;
}

// A message of the board: its header and its expanded text.
struct board_message {
    messptr ptr;
    std::string text; // "<undecodable>" when its entry does not expand
};

// The messages of conference conf of the board in kestal, in header order.
inline std::vector<board_message> board_messages(const fs::path &kestal, int conf) {
    char name[16];
    snprintf(name, sizeof name, "M%04d", conf);
    fs::path mwork = kestal / "MWORK";
    std::vector<board_message> out;
    ensure_text_buffers();
    FILE *f = fopen((mwork / (std::string(name) + ".TXT")).c_str(), "rb");
    for (const auto &p : read_records<messptr>(mwork / (std::string(name) + ".PTR"))) {
        board_message m{p, "<undecodable>"};
        if (f && expand_text(f, p.offset)) m.text.assign(outbuffer, size_t(olength));
        out.push_back(m);
    }
    if (f) fclose(f);
    return out;
}

// Unpacks a packet with the real pkunzip.exe into a fresh directory.
inline std::string unpack(const fs::path &zip, const fs::path &into, const std::string &member) {
    fs::create_directories(into);
    run_result r = run({bin("pkunzip.exe"), zip.string()}, into.string());
    if (r.status != 0) return "";
    return read_file(into / member);
}

} // namespace tu
