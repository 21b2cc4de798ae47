// Shared test helpers: temp directories, files, running the built programs,
// and a small board on disk.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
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

// Runs argv in dir with PATH set to path_dirs (colon list); captures stdout.
inline run_result run(const std::vector<std::string> &argv, const std::string &dir,
                      const std::string &path_dirs = "") {
    int pipefd[2];
    if (pipe(pipefd) != 0) abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::string p = path_dirs.empty() ? "/usr/bin:/bin" : path_dirs + ":/usr/bin:/bin";
        setenv("PATH", p.c_str(), 1);
        std::vector<char *> a;
        for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(pipefd[1]);
    run_result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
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
