// The driver run inside a forked copy of the test, for tests that change the
// platform's calls of the run itself.
#pragma once
#include "lobrax.h"
#include "run_context.h"
#include "site_util.h"

#include <csetjmp>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

namespace tu {

// lobrax <what> HUB in a forked copy of this test (its descriptors, locks and
// changed calls end with it) in s's start directory, its standard output into
// out: arm() runs just before the run, after(status) once it has ended
// (fatal() comes back through fatal_jump, with status 1) and gives the
// copy's exit status.
inline int run_driver_copy(const site &s, const char *what, const fs::path &out,
                           const std::function<void()> &arm,
                           const std::function<int(int status)> &after) {
    return run_copy([&]() -> int {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || chdir(s.start.c_str()) != 0) return 126;
        close(fd);
        setenv("PATH", LOBRAX_BIN_DIR ":/usr/bin:/bin", 1);
        char a0[] = "lobrax", a2[] = "HUB";
        std::string a1 = what;
        char *argv[] = {a0, a1.data(), a2, nullptr};
        static jmp_buf back;
        int status = 1;
        arm();
        if (setjmp(back) == 0) {
            fatal_jump = &back;
            status = run_driver(3, argv);
        }
        fatal_jump = nullptr;
        int r = after(status);
        fflush(stdout);
        return r;
    });
}

} // namespace tu
