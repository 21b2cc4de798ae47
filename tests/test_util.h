// Shared test helpers: temp directories, files, running the built programs,
// and a small board on disk.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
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

// A fresh directory under the system temp dir, removed on destruction.
struct temp_dir {
    fs::path path;
    temp_dir() {
        std::string tmpl = (fs::temp_directory_path() / "lobrax-test-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        path = buf.data();
    }
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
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

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
};

// In a child: runs argv in dir with PATH set to path_dirs (colon list, then
// the system's); before_exec runs just before the program starts.
[[noreturn]] inline void exec_in(const std::vector<std::string> &argv, const std::string &dir,
                                 const std::string &path_dirs,
                                 const std::function<void()> &before_exec) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::string p = path_dirs.empty() ? "/usr/bin:/bin" : path_dirs + ":/usr/bin:/bin";
    setenv("PATH", p.c_str(), 1);
    if (before_exec) before_exec();
    std::vector<char *> a;
    for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
}

// Starts argv in dir with PATH set to path_dirs (colon list) and standard
// output into a pipe; the pid, and the pipe's reading end in *out_fd.
// before_exec runs in the child just before the program starts.
inline pid_t start_program(const std::vector<std::string> &argv, const std::string &dir,
                           const std::string &path_dirs, const std::function<void()> &before_exec,
                           int *out_fd) {
    int pipefd[2];
    if (pipe(pipefd) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        exec_in(argv, dir, path_dirs, before_exec);
    }
    close(pipefd[1]);
    *out_fd = pipefd[0];
    return pid;
}

// Reads fd to its end, then waits for pid.
inline run_result collect(pid_t pid, int fd) {
    run_result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Runs argv in dir with PATH set to path_dirs (colon list); captures stdout.
// before_exec runs in the child just before the program starts.
inline run_result run(const std::vector<std::string> &argv, const std::string &dir,
                      const std::string &path_dirs = "",
                      const std::function<void()> &before_exec = {}) {
    int fd;
    pid_t pid = start_program(argv, dir, path_dirs, before_exec, &fd);
    return collect(pid, fd);
}

// The same with standard output on a terminal (a pseudo-terminal in raw mode,
// so the bytes arrive as written).
inline run_result run_on_terminal(const std::vector<std::string> &argv, const std::string &dir,
                                  const std::string &path_dirs = "") {
    int master, slave;
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 1);
        close(master);
        close(slave);
        exec_in(argv, dir, path_dirs, {});
    }
    close(slave);
    // The reads end (EIO on a terminal) once the child and its helpers are done.
    return collect(pid, master);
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
        pid = fork();
        if (pid == 0) {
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
            _exit(0);
        }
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
        int st = 0;
        if (pid > 0) waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~holder() {
        finish();
        for (int fd : {ready[0], go[1], done[0]}) close(fd);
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
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ~public_dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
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
#include "lobrax.h"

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
