// Share-aware streams against a second real process.
#include <gtest/gtest.h>

#include "os.h"
#include "sfiles.h"
#include "test_util.h"
#include "zip_file.h"

#include <fcntl.h>
#include <chrono>
#include <csignal>
#include <grp.h>
#include <poll.h>
#include <map>
#include <set>
#include <sys/wait.h>

namespace {

using namespace tu;

struct policy {
    int attempts = os_retry_attempts;
    unsigned delay = os_retry_delay_ms;
    policy(int a, unsigned d) {
        os_retry_attempts = a;
        os_retry_delay_ms = d;
    }
    ~policy() {
        os_retry_attempts = attempts;
        os_retry_delay_ms = delay;
    }
};

// A policy under which any wait shows: four attempts a millisecond apart, of
// which the third says on standard output that it waits. said() is what was
// said while it was in force.
struct waits_shown {
    policy p{4, 1};
    waits_shown() { testing::internal::CaptureStdout(); }
    std::string said() { return testing::internal::GetCapturedStdout(); }
};

// Releases the holder from a thread after a while, so the parent's retries
// meet a file that is held first and free later.
void release_later(holder &h, unsigned ms) {
    std::thread([&h, ms] {
        os_delay(ms);
        h.release();
    }).detach();
}

TEST(SharedOpen, WriteOpenWaitsForDenyWriteHolder) {
    temp_dir d;
    write_file(d / "F.DAT", "data");
    std::string path = (d / "F.DAT").string();
    holder h([&](auto wait) {
        FILE *f = fsopen(path.c_str(), "r+b", SH_DENYWR);
        if (!f) _exit(3);
        wait();
        fclose(f);
    });
    ASSERT_TRUE(h.ok);
    policy p(200, 20);
    release_later(h, 200);
    FILE *f = fsopen(path.c_str(), "r+b", SH_DENYNO);
    ASSERT_NE(f, nullptr);
    os_delay(20);
    EXPECT_TRUE(h.released());
    fclose(f);
}

TEST(SharedOpen, GivesUpAndTruncatesNothing) {
    temp_dir d;
    write_file(d / "F.DAT", "precious");
    std::string path = (d / "F.DAT").string();
    holder h([&](auto wait) {
        FILE *f = fsopen(path.c_str(), "rb", SH_DENYWR);
        if (!f) _exit(3);
        wait();
        fclose(f);
    });
    ASSERT_TRUE(h.ok);
    policy p(3, 5);
    EXPECT_EQ(fsopen(path.c_str(), "w+b", SH_DENYNO), nullptr);
    EXPECT_EQ(fsopen(path.c_str(), "r+b", SH_DENYNO), nullptr);
    EXPECT_EQ(read_file(d / "F.DAT"), "precious");
    // Reading alongside a deny-write holder is allowed.
    FILE *r = fsopen(path.c_str(), "rb", SH_DENYNO);
    EXPECT_NE(r, nullptr);
    if (r) fclose(r);
}

TEST(SharedOpen, DenyWriteRefusedWhileAnotherHandleWrites) {
    temp_dir d;
    write_file(d / "F.DAT", "x");
    std::string path = (d / "F.DAT").string();
    policy p(2, 1);
    FILE *w = fsopen(path.c_str(), "r+b", SH_DENYNO); // a second handle in this process
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(fsopen(path.c_str(), "rb", SH_DENYWR), nullptr);
    fclose(w);
    FILE *dw = fsopen(path.c_str(), "rb", SH_DENYWR);
    EXPECT_NE(dw, nullptr);
    FILE *dw2 = fsopen(path.c_str(), "rb", SH_DENYWR); // two readers may both deny write
    EXPECT_NE(dw2, nullptr);
    if (dw) fclose(dw);
    if (dw2) fclose(dw2);
}

TEST(SharedOpen, MissingFileFailsAtOnce) {
    temp_dir d;
    waits_shown w;
    errno = 0;
    FILE *f = fsopen((d / "NONE.DAT").string().c_str(), "r+b", SH_DENYNO);
    int err = errno;
    EXPECT_EQ(w.said(), "") << "it waited for a missing file";
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(err, ENOENT);
}

TEST(SharedOpen, ReadOnlyFileForUpdateIsRetriedThenRefused) {
    // Mode bits do not bind root, so as root the open is tried as nobody, from a
    // child, on a file in a directory of its own under /tmp (the usual temp
    // directory may be private to root).
    public_dir d;
    const fs::path file = d.path / "RO.DAT";
    write_file(file, "x");
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string path = file.string();

    constexpr int kAttempts = 3;
    constexpr unsigned kDelay = 60;
    struct outcome {
        bool opened;
        int err;
        long long ms;
    };
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = start_copy([&] {
        close(report[0]);
        if (!drop_to_nobody()) return 126;
        policy p(kAttempts, kDelay);
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        FILE *f = fsopen(path.c_str(), "r+b", SH_DENYNO);
        outcome o{f != nullptr, errno,
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count()};
        return write(report[1], &o, sizeof o) == sizeof o ? 0 : 125;
    });
    close(report[1]);
    outcome o{};
    ssize_t got = read(report[0], &o, sizeof o);
    close(report[0]);
    int st = wait_child(pid);
    ASSERT_EQ(st, 0) << "child status";
    ASSERT_EQ(got, ssize_t(sizeof o));
    EXPECT_FALSE(o.opened);
    EXPECT_EQ(o.err, EACCES);
    // A denial is waited out: the attempts are a delay apart.
    EXPECT_GE(o.ms, (kAttempts - 1) * (long long)kDelay);
}

TEST(RecordLock, HeldRangeDelaysReadWhichThenSeesTheNewBytes) {
    temp_dir d;
    write_file(d / "R.DAT", std::string(256, 'a'));
    std::string path = (d / "R.DAT").string();
    holder h([&](auto wait) {
        FILE *f = fsopen(path.c_str(), "r+b", SH_DENYNO);
        if (!f || !os_lock(f, 128, 128)) _exit(3);
        wait();
        // Written while the range is held; the reader must see it.
        fseek(f, 128, SEEK_SET);
        fwrite(std::string(128, 'b').data(), 1, 128, f);
        fflush(f);
        os_unlock(f, 128, 128);
        fclose(f);
    });
    ASSERT_TRUE(h.ok);
    FILE *f = fsopen(path.c_str(), "r+b", SH_DENYNO);
    ASSERT_NE(f, nullptr);
    char buf[128];
    fseek(f, 128, SEEK_SET);
    ASSERT_EQ(fread(buf, 1, 128, f), 128u); // an unlocked read fills any buffer first
    policy p(400, 10);
    release_later(h, 150);
    fseek(f, 128, SEEK_SET);
    ASSERT_EQ(fsread(buf, 128, 1, f), 1u);
    EXPECT_EQ(std::string(buf, 128), std::string(128, 'b'));
    // Outside the held range nothing waits.
    fseek(f, 0, SEEK_SET);
    EXPECT_EQ(fsread(buf, 128, 1, f), 1u);
    fclose(f);
}

// What a holder does to keep [pos, pos+n) of path locked from another process.
auto locks_range(const std::string &path, uint32_t pos, uint32_t n) {
    return [path, pos, n](auto wait) {
        FILE *g = fsopen(path.c_str(), "r+b", SH_DENYNO);
        if (!g || !os_lock(g, pos, n)) _exit(3);
        wait();
        fclose(g);
    };
}

TEST(RecordLock, GiveUpMovesNothingAndLeavesNoLock) {
    temp_dir d;
    write_file(d / "R.DAT", std::string(64, 'a'));
    std::string path = (d / "R.DAT").string();
    FILE *f = fsopen(path.c_str(), "r+b", SH_DENYNO);
    ASSERT_NE(f, nullptr);
    {
        holder h(locks_range(path, 0, 64));
        ASSERT_TRUE(h.ok);
        policy p(3, 5);
        char buf[16] = "untouched";
        fseek(f, 8, SEEK_SET);
        EXPECT_EQ(fsread(buf, 16, 1, f), 0u);
        EXPECT_STREQ(buf, "untouched");
        fseek(f, 8, SEEK_SET);
        EXPECT_EQ(fswrite("zzzzzzzzzzzzzzzz", 16, 1, f), 0u);
        // Zero-length transfers and an empty file take no lock at all.
        EXPECT_EQ(fswrite("z", 0, 1, f), 0u);
    }
    EXPECT_EQ(read_file(d / "R.DAT"), std::string(64, 'a'));
    // Another process can now take the whole range: nothing was left held.
    holder probe(locks_range(path, 0, 64));
    EXPECT_TRUE(probe.ok);
    EXPECT_EQ(probe.finish(), 0);
    fclose(f);
}

// Whether another process can lock [pos, pos+n) of path for writing now.
bool lockable_elsewhere(const std::string &path, uint32_t pos, uint32_t n) {
    return run_copy([&] {
               FILE *g = fsopen(path.c_str(), "r+b", SH_DENYNO);
               return g && os_lock(g, pos, n) ? 0 : 1;
           }) == 0;
}

TEST(RecordLock, UpdateHoldsTheRangeFromReadToWrite) {
    temp_dir d;
    write_file(d / "R.DAT", "0123456789abcdef");
    static std::string path;
    path = (d / "R.DAT").string();
    FILE *f = fsopen(path.c_str(), "r+b", SH_DENYNO);
    ASSERT_NE(f, nullptr);
    policy p(3, 5);
    static bool held_inside;
    char buf[4];
    int r = fsupdate_at(
        buf, 4, 8, f,
        [](void *b, void *) {
            // Between the read and the write no other process may take the range.
            held_inside = !lockable_elsewhere(path, 8, 4) && lockable_elsewhere(path, 12, 4);
            memcpy(b, "WXYZ", 4);
        },
        nullptr);
    EXPECT_EQ(r, FS_UPDATED);
    EXPECT_TRUE(held_inside);
    EXPECT_EQ(read_file(d / "R.DAT"), "01234567WXYZcdef");
    EXPECT_TRUE(lockable_elsewhere(path, 8, 4)); // and it is let go after
    // Past the end: the short read writes nothing.
    EXPECT_EQ(fsupdate_at(
                  buf, 4, 14, f, [](void *, void *) { ADD_FAILURE(); }, nullptr),
              FS_SHORT);
    // A range another process holds past the retry window: nothing is written.
    holder h(locks_range(path, 0, 4));
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(fsupdate_at(
                  buf, 4, 0, f, [](void *, void *) { ADD_FAILURE(); }, nullptr),
              FS_READ_FAILED);
    EXPECT_EQ(h.finish(), 0);
    EXPECT_EQ(read_file(d / "R.DAT"), "01234567WXYZcdef");
    fclose(f);
}

TEST(RecordLock, ZeroLengthAndEmptyFileTakeNoLock) {
    temp_dir d;
    write_file(d / "E.DAT", "");
    write_file(d / "R.DAT", std::string(64, 'a'));
    std::string epath = (d / "E.DAT").string(), rpath = (d / "R.DAT").string();
    holder h(locks_range(rpath, 0, 64));
    ASSERT_TRUE(h.ok);
    char buf[4];
    waits_shown w; // a lock attempt on the held file would wait
    FILE *f = fsopen(rpath.c_str(), "r+b", SH_DENYNO);
    size_t none = f ? fsread(buf, 0, 5, f) : 99, empty = f ? fsread(buf, 4, 0, f) : 99;
    if (f) fclose(f);
    FILE *e = fsopen(epath.c_str(), "r+b", SH_DENYNO);
    char *line = e ? fsgets(buf, sizeof buf, e) : buf;
    if (e) fclose(e);
    EXPECT_EQ(w.said(), "") << "a transfer of nothing took a lock";
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(empty, 0u);
    EXPECT_EQ(line, nullptr);
}

TEST(TextMode, RoundTripAndCtrlZ) {
    temp_dir d;
    std::string path = (d / "T.TXT").string();
    FILE *w = fsopen(path.c_str(), "wt", SH_DENYWR);
    ASSERT_NE(w, nullptr);
    fsprintf(w, "one\ntwo %d\n", 2);
    fclose(w);
    FILE *a = fsopen(path.c_str(), "at", SH_DENYWR);
    ASSERT_NE(a, nullptr);
    fsprintf(a, "three\n");
    fclose(a);
    EXPECT_EQ(read_file(d / "T.TXT"), "one\r\ntwo 2\r\nthree\r\n");

    write_file(d / "T.TXT", "a\r\nb\rc\r\n\x1ahidden\r\n");
    FILE *r = fsopen(path.c_str(), "r+t", SH_DENYWR);
    ASSERT_NE(r, nullptr);
    std::vector<std::string> lines;
    char buf[16];
    while (fsgets(buf, sizeof buf, r)) lines.emplace_back(buf);
    fclose(r);
    EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b\rc\n"}));
}

// The platform's table of system calls: an entry pointed elsewhere is what
// the layer calls, a fault comes at the call asked for and only there, and
// clearing puts the system's calls back.
ssize_t vanishing_pwrite(int, const void *, size_t n, off_t) {
    return ssize_t(n); // says all was written, writes nothing
}

TEST(Seam, TableEntriesAndFaultsReachTheLayersCalls) {
    temp_dir d;
    std::string path = (d / "F.DAT").string();
    FILE *f = fsopen(path.c_str(), "w+b", SH_DENYNO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_pwrite(f, "abcd", 4, 0), 4);

    os_syscall_fn standard = os_syscall_get("pwrite");
    ASSERT_NE(standard, nullptr);
    ASSERT_TRUE(os_syscall_set("pwrite", reinterpret_cast<os_syscall_fn>(&vanishing_pwrite)));
    EXPECT_EQ(os_syscall_get("pwrite"), reinterpret_cast<os_syscall_fn>(&vanishing_pwrite));
    EXPECT_EQ(os_pwrite(f, "efgh", 4, 0), 4);
    ASSERT_TRUE(os_syscall_set("pwrite", nullptr));
    EXPECT_EQ(os_syscall_get("pwrite"), standard);

    ASSERT_TRUE(os_fault_inject("pwrite", 2, ENOSPC));
    EXPECT_TRUE(os_fault_pending());
    EXPECT_EQ(os_pwrite(f, "1", 1, 0), 1);
    errno = 0;
    EXPECT_EQ(os_pwrite(f, "2", 1, 1), 0); // nothing moved
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(os_fault_pending());
    EXPECT_EQ(os_pwrite(f, "3", 1, 2), 1);
    os_fault_clear();
    EXPECT_EQ(os_syscall_get("pwrite"), standard);
    fclose(f);
    EXPECT_EQ(read_file(path), "1b3d"); // "efgh" never reached the file

    EXPECT_FALSE(os_syscall_set("mmap", nullptr));
    EXPECT_EQ(os_syscall_get("mmap"), nullptr);
    EXPECT_FALSE(os_fault_inject("mmap", 1, EIO));
}

// A fault chains to the entry in use, and a persistent one fails every call
// from the nth on.
TEST(Seam, FaultsChainToTheEntryInUseAndCanPersist) {
    temp_dir d;
    std::string path = (d / "F.DAT").string();
    FILE *f = fsopen(path.c_str(), "w+b", SH_DENYNO);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(os_pwrite(f, "abcd", 4, 0), 4);

    ASSERT_TRUE(os_syscall_set("pwrite", reinterpret_cast<os_syscall_fn>(&vanishing_pwrite)));
    ASSERT_TRUE(os_fault_inject("pwrite", 2, EIO));
    EXPECT_EQ(os_pwrite(f, "x", 1, 0), 1); // passed on to the vanishing write
    EXPECT_EQ(os_pwrite(f, "y", 1, 1), 0);
    EXPECT_EQ(os_pwrite(f, "z", 1, 2), 1); // the vanishing write again
    os_fault_clear();
    EXPECT_EQ(read_file(path), "abcd");

    ASSERT_TRUE(os_fault_inject("pwrite", 2, ENOSPC, true));
    EXPECT_EQ(os_pwrite(f, "1", 1, 0), 1);
    for (int i = 0; i < 3; i++) {
        errno = 0;
        EXPECT_EQ(os_pwrite(f, "2", 1, 1), 0) << i;
        EXPECT_EQ(errno, ENOSPC) << i;
    }
    EXPECT_FALSE(os_fault_pending());
    os_fault_clear();
    EXPECT_EQ(os_pwrite(f, "3", 1, 2), 1);
    fclose(f);
    EXPECT_EQ(read_file(path), "1b3d");
}

// A stream's bytes, seeks, locks and close go through the table: recorded
// with the file's path, and failed by a fault of the stream's own calls.
TEST(Seam, StreamsMoveTheirBytesThroughTheTable) {
    temp_dir d;
    std::string path = (d / "S.DAT").string();
    os_record_start();
    FILE *f = fsopen(path.c_str(), "w+b", SH_DENYNO);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fswrite("abcd", 1, 4, f), 4u);
    rewind(f);
    char buf[4];
    EXPECT_EQ(fsread(buf, 1, 4, f), 4u);
    fclose(f);
    std::vector<os_call_record> calls = os_record_stop();
    std::set<std::string> on_file;
    for (const os_call_record &c : calls)
        if (c.path == path) on_file.insert(c.call);
    for (const char *call : {"open", "write", "pread", "lseek", "fcntl", "close"})
        EXPECT_TRUE(on_file.count(call)) << call;

    f = fsopen(path.c_str(), "r+b", SH_DENYNO);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(os_fault_inject("write", 1, ENOSPC));
    EXPECT_EQ(fswrite("wxyz", 1, 4, f), 0u);
    EXPECT_FALSE(os_fault_pending());
    rewind(f);
    ASSERT_TRUE(os_fault_inject("pread", 1, EIO));
    EXPECT_EQ(fsread(buf, 1, 4, f), 0u);
    os_fault_clear();
    fclose(f);
    EXPECT_EQ(read_file(path), "abcd");
}

// ---- The two ways to write a file whole ------------------------------------------

// A way, called with the whole buffer at once or through the stream halves.
struct write_way {
    const char *name;
    bool replaces, streamed;
    int write(const std::string &target, const std::string &temp, const std::string &data) const {
        if (!streamed)
            return (replaces ? os_replace_file : os_place_new_file)(target, temp, data.data(),
                                                                    data.size(), 0640);
        FILE *f = os_create_own(temp, "wb", 0640);
        if (!f) return -1;
        fwrite(data.data(), 1, data.size(), f); // a failed write is the put's to see
        return (replaces ? os_put_in_place : os_put_new_in_place)(f, temp, target);
    }
};

const write_way WRITE_WAYS[] = {
    {"os_replace_file", true, false},
    {"os_put_in_place", true, true},
    {"os_place_new_file", false, false},
    {"os_put_new_in_place", false, true},
};

// The names in a directory, for "nothing else left behind".
std::set<std::string> names_in(const fs::path &dir) {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

int open_flags_seen;
int flag_noting_open(const char *path, int flags, mode_t mode) {
    if (strstr(path, "T.TMP")) open_flags_seen |= flags;
    return open(path, flags, mode);
}

// Each way writes a new file of our own (created exclusively, never through
// a link planted at its name), puts it on the disk, renames it and puts the
// rename on the disk, in that order; the new-file way refuses a name that is
// taken, however the file system renames, and leaves what has it as it was.
TEST(WriteWays, EachWritesOnTheDiskBeforeTheRenameAndOnlyTheNewWayRefusesAName) {
    for (const write_way &w : WRITE_WAYS) {
        for (bool taken : {false, true}) {
            for (bool no_flag : {false, true}) { // a file system without RENAME_NOREPLACE
                SCOPED_TRACE(std::string(w.name) + (taken ? ", target taken" : "") +
                             (no_flag ? ", no rename flag" : ""));
                temp_dir d;
                std::string target = (d / "T.DAT").string(), temp = (d / "T.TMP").string();
                write_file(d / "ELSEWHERE", "not ours");
                fs::create_symlink(d / "ELSEWHERE", temp); // planted at the temporary's name
                if (taken) write_file(target, "old");
                std::set<std::string> before = names_in(d.path);
                open_flags_seen = 0;
                ASSERT_TRUE(
                    os_syscall_set("open", reinterpret_cast<os_syscall_fn>(&flag_noting_open)));
                if (no_flag) {
                    ASSERT_TRUE(os_fault_inject("renameat2", 1, EINVAL));
                }
                os_record_start();
                errno = 0;
                int r = w.write(target, temp, "new");
                int e = errno;
                std::vector<os_call_record> calls = os_record_stop();
                os_fault_clear();
                EXPECT_EQ(open_flags_seen & (O_CREAT | O_EXCL | O_NOFOLLOW),
                          O_CREAT | O_EXCL | O_NOFOLLOW);
                EXPECT_EQ(read_file(d / "ELSEWHERE"), "not ours");
                EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
                if (taken && !w.replaces) {
                    EXPECT_EQ(r, -1);
                    EXPECT_EQ(e, EEXIST);
                    EXPECT_EQ(read_file(target), "old");
                    before.erase("T.TMP");
                    EXPECT_EQ(names_in(d.path), before);
                    continue;
                }
                ASSERT_EQ(r, 0) << strerror(e);
                EXPECT_EQ(read_file(target), "new");
                EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
                std::string renamed = w.replaces ? "rename" : no_flag ? "link" : "renameat2";
                std::vector<std::string> order;
                for (const os_call_record &c : calls)
                    if (c.call == "open" || c.call == "write" || c.call == "fsync" ||
                        c.call == renamed)
                        order.push_back(c.call + " " + c.path);
                const std::vector<std::string> expected = {"open " + temp,    "write " + temp,
                                                           "fsync " + temp,   renamed + " " + temp,
                                                           "open " + d.str(), "fsync " + d.str()};
                EXPECT_EQ(order, expected);
            }
        }
    }
}

// A failed step leaves the target as it was (or absent) and no temporary
// behind, and says why; a failure before the rename never reaches the name.
TEST(WriteWays, AFaultAtEachStepLeavesTheTargetAsItWasAndNoTemporary) {
    const char *steps[] = {"unlink", "open", "fchmod", "write", "fsync", "rename"};
    for (const write_way &w : WRITE_WAYS) {
        for (const char *step : steps) {
            const char *call = std::string(step) == "rename" && !w.replaces ? "renameat2" : step;
            for (bool taken : {false, true}) {
                SCOPED_TRACE(std::string(w.name) + ", " + call + (taken ? ", target taken" : ""));
                temp_dir d;
                std::string target = (d / "T.DAT").string(), temp = (d / "T.TMP").string();
                if (taken) write_file(target, "old");
                std::set<std::string> before = names_in(d.path);
                ASSERT_TRUE(os_fault_inject(call, 1, EIO));
                errno = 0;
                int r = w.write(target, temp, "new");
                int e = errno;
                bool came = !os_fault_pending();
                os_fault_clear();
                EXPECT_TRUE(came) << "the step was never made";
                EXPECT_EQ(r, -1);
                EXPECT_EQ(e, EIO);
                EXPECT_EQ(names_in(d.path), before);
                if (taken) {
                    EXPECT_EQ(read_file(target), "old");
                }
            }
        }
    }
}

// A move of a whole file: on the disk first, never over a name that is taken
// unless asked to, the file left where it was on a failure.
TEST(WriteWays, AMoveRefusesATakenNameUnlessItReplacesAndKeepsTheFileOnAFailure) {
    struct move_case {
        const char *what;
        int (*move)(const char *, const char *);
        bool taken;
        const char *fault; // a step that fails, or null
        int result, err;
        const char *to_after; // null: absent
    };
    const move_case cases[] = {
        {"new into a free name", os_move_new, false, nullptr, 0, 0, "moved"},
        {"new onto a taken name", os_move_new, true, nullptr, -1, EEXIST, "old"},
        {"over a taken name", os_move_over, true, nullptr, 0, 0, "moved"},
        {"new, the sync failing", os_move_new, false, "fsync", -1, EIO, nullptr},
        {"over, the sync failing", os_move_over, true, "fsync", -1, EIO, "old"},
        {"new, the rename failing", os_move_new, false, "renameat2", -1, EIO, nullptr},
    };
    for (const move_case &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir d;
        std::string from = (d / "F.DAT").string(), to = (d / "T.DAT").string();
        write_file(from, "moved");
        if (c.taken) write_file(to, "old");
        os_record_start();
        if (c.fault) {
            ASSERT_TRUE(os_fault_inject(c.fault, 1, EIO));
        }
        errno = 0;
        int r = c.move(from.c_str(), to.c_str());
        int e = errno;
        std::vector<os_call_record> calls = os_record_stop();
        os_fault_clear();
        EXPECT_EQ(r, c.result);
        if (r != 0) {
            EXPECT_EQ(e, c.err);
        }
        if (c.to_after)
            EXPECT_EQ(read_file(to), c.to_after);
        else
            EXPECT_FALSE(fs::exists(to));
        EXPECT_EQ(fs::exists(from), r != 0);
        bool synced_first = false;
        for (const os_call_record &k : calls) {
            if (k.call == "fsync" && k.path == from) synced_first = true;
            if (k.call == "rename" || k.call == "renameat2") {
                EXPECT_TRUE(synced_first) << "renamed before it was on the disk";
                break;
            }
        }
    }
}

// ---- A zip archive written through the platform --------------------------------

// The entries of the archive at path, by name.
std::map<std::string, std::string> zip_entries(const std::string &path) {
    std::map<std::string, std::string> out;
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, nullptr);
    if (!za) return {{"", "no archive"}};
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
        zip_stat_t st;
        zip_file_t *f = zip_fopen_index(za, zip_uint64_t(i), 0);
        std::string data;
        if (f && zip_stat_index(za, zip_uint64_t(i), 0, &st) == 0) {
            data.resize(size_t(st.size));
            if (zip_fread(f, data.data(), st.size) != zip_int64_t(st.size)) data = "unreadable";
        }
        if (f) zip_fclose(f);
        out[zip_get_name(za, zip_uint64_t(i), 0)] = data;
    }
    zip_discard(za);
    return out;
}

// An archive of one entry, OLD.TXT, at path, read and written by nobody else.
void make_old_archive(const std::string &path) {
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    ASSERT_NE(za, nullptr);
    static const char old[] = "the old entry";
    ASSERT_GE(zip_file_add(za, "OLD.TXT", zip_source_buffer(za, old, sizeof old - 1, 0), 0), 0);
    ASSERT_EQ(zip_close(za), 0);
    fs::permissions(path, fs::perms(0640));
}

// The archive at target opened through the platform with NEW.TXT added.
zip_t *open_adding(const std::string &target, const std::string &temp, os_zip_way way,
                   bool (*still_wanted)() = nullptr) {
    zip_error_t error;
    zip_error_init(&error);
    int flags = ZIP_CREATE | ZIP_CHECKCONS | (way == OS_ZIP_NEW_NAME ? ZIP_TRUNCATE : 0);
    zip_t *za = os_zip_open(target, temp, way, 0600, flags, still_wanted, &error);
    zip_error_fini(&error);
    static const char added[] = "the new entry";
    if (za &&
        zip_file_add(za, "NEW.TXT", zip_source_buffer(za, added, sizeof added - 1, 0), 0) < 0) {
        zip_discard(za);
        return nullptr;
    }
    return za;
}

// The new archive is made from the old one read as it is written, as a new
// file of our own put on the disk and then renamed; the old one's bits stay.
// The new-name way never reads what has the name, and never takes it.
TEST(WriteWays, TheArchiveIsMadeFromTheOldOneAsANewFileOfOurOwnPutInPlace) {
    for (os_zip_way way : {OS_ZIP_REPLACE, OS_ZIP_NEW_NAME}) {
        for (bool taken : {false, true}) {
            bool replaces = way == OS_ZIP_REPLACE;
            SCOPED_TRACE(std::string(replaces ? "replacing" : "new name") +
                         (taken ? ", target taken" : ""));
            temp_dir d;
            std::string target = (d / "T.ZIP").string(), temp = (d / "T.TMP").string();
            if (taken) make_old_archive(target);
            if (HasFatalFailure()) return;
            std::string before = taken ? read_file(target) : "";
            os_record_start();
            zip_t *za = open_adding(target, temp, way);
            ASSERT_NE(za, nullptr);
            int closed = zip_close(za);
            int e = closed == 0 ? 0 : zip_error_code_system(zip_get_error(za));
            if (closed != 0) zip_discard(za);
            std::vector<os_call_record> calls = os_record_stop();
            EXPECT_EQ(names_in(d.path), std::set<std::string>{"T.ZIP"}); // no temporary
            size_t target_reads = 0;
            for (const os_call_record &c : calls) target_reads += c.path == target;
            if (taken && !replaces) {
                EXPECT_NE(closed, 0);
                EXPECT_EQ(e, EEXIST);
                EXPECT_EQ(read_file(target), before);
                EXPECT_EQ(target_reads, 0u) << "never opened nor read";
                continue;
            }
            ASSERT_EQ(closed, 0) << strerror(e);
            std::map<std::string, std::string> expected = {{"NEW.TXT", "the new entry"}};
            if (taken && replaces) expected["OLD.TXT"] = "the old entry";
            EXPECT_EQ(zip_entries(target), expected);
            EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                      fs::perms(taken ? 0640 : 0600));
            // The order, each run of one call on one file as one step.
            std::string renamed = replaces ? "rename" : "renameat2";
            std::vector<std::string> order;
            for (const os_call_record &c : calls) {
                if (c.call != "open" && c.call != "write" && c.call != "fsync" &&
                    c.call != renamed && c.call != "pread")
                    continue;
                std::string step = c.call + " " + c.path;
                if (order.empty() || order.back() != step) order.push_back(step);
            }
            std::vector<std::string> steps;
            if (replaces) steps = {"open " + target}; // the old archive, when there is one
            if (taken) steps.push_back("pread " + target);
            for (const char *s : {"open ", "write "}) steps.push_back(s + temp);
            if (taken) steps.insert(steps.end(), {"pread " + target, "write " + temp});
            steps.insert(steps.end(), {"fsync " + temp, renamed + " " + temp, "open " + d.str(),
                                       "fsync " + d.str()});
            EXPECT_EQ(order, steps);
        }
    }
}

// An archive only read is read through the table alone, never written; an
// empty file or none is no archive, in libzip's own words.
TEST(WriteWays, AnArchiveOnlyReadIsReadThroughTheTableAndNeverWritten) {
    temp_dir d;
    std::string path = (d / "P.ZIP").string(), empty = (d / "E.ZIP").string();
    make_old_archive(path);
    if (HasFatalFailure()) return;
    std::string before = read_file(path);
    os_record_start();
    zip_error_t ze;
    zip_error_init(&ze);
    zip_t *za = os_zip_open_read(path, ZIP_CHECKCONS, &ze);
    ASSERT_NE(za, nullptr) << zip_error_strerror(&ze);
    zip_file_t *f = zip_fopen(za, "OLD.TXT", 0);
    ASSERT_NE(f, nullptr);
    char got[32] = {};
    EXPECT_EQ(zip_fread(f, got, sizeof got), 13);
    zip_fclose(f);
    zip_discard(za);
    std::vector<os_call_record> calls = os_record_stop();
    EXPECT_STREQ(got, "the old entry");
    std::set<std::string> kinds;
    for (const os_call_record &c : calls)
        if (c.path == path) kinds.insert(c.call);
    EXPECT_TRUE(kinds.count("open") && kinds.count("pread")) << "the reads went around the table";
    for (const os_call_record &c : calls)
        EXPECT_TRUE(c.call != "write" && c.call != "rename" && c.call != "renameat2" &&
                    c.call != "unlink")
            << c.call << " " << c.path;
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(names_in(d.path), std::set<std::string>{"P.ZIP"});
    write_file(empty, "");
    struct row {
        std::string path;
        int code;
    } rows[] = {{empty, ZIP_ER_NOZIP}, {(d / "NONE.ZIP").string(), ZIP_ER_NOENT}};
    for (const row &r : rows) {
        zip_error_t e;
        zip_error_init(&e);
        EXPECT_EQ(os_zip_open_read(r.path, 0, &e), nullptr) << r.path;
        EXPECT_EQ(zip_error_code_zip(&e), r.code) << r.path;
        zip_error_fini(&e);
    }
    zip_error_fini(&ze);
}

bool not_wanted() {
    return false;
}

// A failed step, or a new archive no longer wanted at the last, leaves the
// archive as it was, or none, and no temporary; zip_close says why.
TEST(WriteWays, AFaultInTheArchivesWritingLeavesTheArchiveAsItWasAndNoTemporary) {
    struct fault_case {
        os_zip_way way;
        const char *call; // fails with EIO; null: the new archive is no longer wanted
    };
    std::vector<fault_case> cases;
    for (const char *call : {"unlink", "open", "fchmod", "write", "pread", "fsync", "rename"})
        cases.push_back({OS_ZIP_REPLACE, call});
    for (const char *call : {"unlink", "open", "fchmod", "write", "fsync", "renameat2"})
        cases.push_back({OS_ZIP_NEW_NAME, call});
    cases.push_back({OS_ZIP_REPLACE, nullptr});
    cases.push_back({OS_ZIP_NEW_NAME, nullptr});
    for (const fault_case &c : cases) {
        bool replaces = c.way == OS_ZIP_REPLACE;
        SCOPED_TRACE(std::string(replaces ? "replacing" : "new name") + ", " +
                     (c.call ? c.call : "not wanted"));
        temp_dir d;
        std::string target = (d / "T.ZIP").string(), temp = (d / "T.TMP").string();
        if (replaces) make_old_archive(target);
        if (HasFatalFailure()) return;
        std::string before = replaces ? read_file(target) : "";
        std::set<std::string> names = names_in(d.path);
        zip_t *za = open_adding(target, temp, c.way, c.call ? nullptr : not_wanted);
        ASSERT_NE(za, nullptr);
        if (c.call) {
            ASSERT_TRUE(os_fault_inject(c.call, 1, EIO));
        }
        int closed = zip_close(za);
        bool came = !os_fault_pending();
        os_fault_clear();
        EXPECT_TRUE(came) << "the step was never made";
        ASSERT_NE(closed, 0);
        const zip_error_t *error = zip_get_error(za);
        if (c.call) {
            EXPECT_EQ(zip_error_code_system(error), EIO) << zip_error_strerror(zip_get_error(za));
        } else {
            EXPECT_EQ(zip_error_code_zip(error), ZIP_ER_CANCELLED);
        }
        zip_discard(za);
        EXPECT_EQ(names_in(d.path), names);
        if (replaces) {
            EXPECT_EQ(read_file(target), before);
        }
    }
}

// Every entry of the table is one the layer uses: the calls of a few of its
// functions reach them all. In a child, for the directory lock it takes.
TEST(Seam, EveryEntryIsReached) {
    temp_dir d;
    fs::path missing = d / "missing.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string base = d.str();
        char cwd[4096];
        os_record_start();
        os_getcwd(cwd, sizeof cwd);
        os_chdir(base.c_str());
        os_mkdir("SUB");
        os_path("sub\\NEW.DAT"); // a letter-case search of the directory
        FILE *f = fsopen("NEW.DAT", "w+b", SH_DENYNO);
        if (f) {
            os_pwrite(f, "ab", 2, 0);
            os_filelength(f);
            char b[2];
            os_pread(f, b, 2, 0);
            fswrite("cd", 1, 2, f);
            rewind(f);
            fsread(b, 1, 2, f);
            os_empty_own(f);
            fsclose_synced(f);
        }
        if (FILE *t = fsopen("NEW.TXT", "w+t", SH_DENYNO)) { // text: read by the piece
            fsputs("line\n", t);
            rewind(t);
            char line[8];
            fsgets(line, sizeof line, t);
            fclose(t);
        }
        FILE *own = os_create_own(base + "/OWN.TMP", "wb", 0644);
        if (own) os_put_in_place(own, base + "/OWN.TMP", base + "/OWN.DAT");
        os_move_new("NEW.DAT", "NEW2.DAT");
        os_fault_inject("renameat2", 1, EINVAL); // a file system without the flag
        os_move_new("NEW2.DAT", "NEW3.DAT");
        os_link("NEW3.DAT", "NEW4.DAT");
        os_unlink("NEW4.DAT");
        os_read_access("NEW3.DAT");
        os_mode_or(base + "/NEW3.DAT", 0);
        os_not_regular(base + "/NEW3.DAT");
        os_program_self_dir();
        os_lock_directory(".");
        std::vector<os_call_record> calls = os_record_stop();
        std::set<std::string> seen;
        for (const os_call_record &c : calls) seen.insert(c.call);
        std::string out;
        for (size_t i = 0; const char *name = os_syscall_name(i); i++)
            if (!seen.count(name)) out += std::string(name) + "\n";
        FILE *o = fopen(missing.c_str(), "w");
        if (o) {
            fputs(out.c_str(), o);
            fclose(o);
        }
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(read_file(missing), "") << "entries no call reached";
    EXPECT_NE(os_syscall_name(0), nullptr);
}

TEST(Paths, BackslashesAndLetterCase) {
    temp_dir d;
    write_file(d / "Board" / "mwork" / "Mconf.dat", "x");
    std::string base = d.str();
    EXPECT_EQ(os_path((base + "\\BOARD\\MWORK\\MCONF.DAT").c_str()),
              base + "/Board/mwork/Mconf.dat");
    // A missing file keeps the name as formed, under the matched directories.
    EXPECT_EQ(os_path((base + "\\board\\MWORK\\M0001.PTR").c_str()),
              base + "/Board/mwork/M0001.PTR");
    EXPECT_EQ(os_path("/\\X.HGH"), "/X.HGH");
    // An exact match wins over a case-insensitive one.
    write_file(d / "Board" / "mwork" / "MCONF.DAT", "y");
    EXPECT_EQ(os_path((base + "/Board/mwork/MCONF.DAT").c_str()), base + "/Board/mwork/MCONF.DAT");
}

} // namespace
