// run_tool: fork and exec with both output streams drained as they come, so a
// talkative program never blocks on a full pipe.
#include "gen_run.h"

#include <cerrno>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// The early returns, before a child exists, leave status at -1.
run_output run_tool(const std::vector<std::string> &argv, const std::filesystem::path &dir) {
    run_output r;
    if (argv.empty()) return r;
    int out[2], err[2];
    if (pipe(out) != 0) return r;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // After the copies onto 1 and 2 the original ends are closed, so the program inherits no
        // spare pipe descriptors.
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        // Done before execv, so a relative argv[0] is looked up from dir. _exit keeps the child
        // from flushing stdio buffers copied from the parent.
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char *> a;
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file and the loop below
    // would not finish.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *dst[2] = {&r.out, &r.err};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A program killed by signal 9 gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return r;
}
