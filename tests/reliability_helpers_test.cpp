// What a run starts never outlives it, and the run lock is proved, not
// claimed. Runs are killed alone (SIGKILL to lobrax's pid only, as the OOM
// killer or a timeout without --kill-after do it) while their helper works,
// with the helper stopped and resumed around the kill or not; programs are
// told of a lock they do not hold. All of them run the real built programs.
#include <gtest/gtest.h>

#include <memory>

#include "handoff.h"
#include "os.h"
#include "site_util.h"
#include "test_util.h"

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace tu;

// Orphans come to this process, which reaps them: whether one has ended is
// then known for certain.
struct subreaper {
    subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~subreaper() {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

// Polls fn every millisecond for up to ms; whether it came true.
template <typename Fn> bool within(int ms, Fn fn) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!fn()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The state letter and parent of a process from /proc ('\0' when it has none).
char proc_state(pid_t pid, pid_t *parent = nullptr, std::string *comm = nullptr) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return '\0';
    if (comm) *comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    if (parent) *parent = pid_t(atoi(stat.c_str() + close + 4));
    return stat[close + 2];
}

// A child of parent running the named program, or 0.
pid_t child_named(pid_t parent, const std::string &name) {
    pid_t found = 0;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            pid_t pid = pid_t(atoi(e->d_name));
            pid_t pp = 0;
            std::string comm;
            if (pid > 0 && proc_state(pid, &pp, &comm) && pp == parent && comm == name) found = pid;
        }
        closedir(d);
    }
    return found;
}

// Whether process pid has ended: reaped here once it is this process's
// child, or gone from /proc (or a zombie) before.
bool ended(pid_t pid) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) return true;
    char s = proc_state(pid);
    return s == '\0' || s == 'Z' || s == 'X';
}

// Waits up to ms for child pid to end: its wait status, or -1 when it had to
// be killed.
int reap_within(pid_t pid, int ms) {
    int st = -1;
    if (within(ms, [&] { return waitpid(pid, &st, WNOHANG) == pid; })) return st;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Starts lobrax in the site with its output into a file (a helper killed
// later or not must not keep a pipe of ours open).
pid_t start_lobrax(const site &s, const char *what) {
    return start_into({bin("lobrax"), what, "HUB"}, s.start, s.root / "lobrax.out");
}

// A file's bytes and inode, or absent.
struct file_state {
    bool exists = false;
    ino_t ino = 0;
    std::string bytes;
    bool operator==(const file_state &) const = default;
};

file_state state_of(const fs::path &p) {
    file_state f;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return f;
    f.exists = true;
    f.ino = st.st_ino;
    f.bytes = read_file(p);
    return f;
}

// One run killed alone while its helper works.
struct kill_moment {
    int delay_ms; // after the helper is seen to run
    bool stop;    // the helper is stopped before the kill and resumed after it
};

struct kill_outcome {
    bool missed = false;       // the run ended before its helper was seen
    bool too_late = false;     // a stopped helper had put its file in place already
    bool helper_ended = false; // within the bound, without being resumed
    bool watched_same = false; // the watched file as before the run
};

// Runs lobrax <what>, finds its helper, and kills lobrax at the moment. The
// watched file (the packet the helper makes) must be as it was before the run.
kill_outcome kill_during_helper(const site &s, const char *what, const char *helper,
                                const fs::path &watched, kill_moment m) {
    kill_outcome o;
    file_state before = state_of(watched);
    pid_t run = start_lobrax(s, what);
    pid_t zip = 0;
    bool run_ended = false;
    EXPECT_TRUE(within(120000,
                       [&] {
                           if (ended(run)) return run_ended = true;
                           return (zip = child_named(run, helper)) != 0;
                       }))
        << "no " << helper;
    if (run_ended) {
        o.missed = true;
        return o;
    }
    if (!zip) {
        kill(run, SIGKILL);
        waitpid(run, nullptr, 0);
        return o;
    }
    sleep_ms(m.delay_ms);
    if (m.stop) {
        kill(zip, SIGSTOP);
        // Stopped, or ended before the signal came.
        EXPECT_TRUE(within(10000, [&] {
            char state = proc_state(zip);
            return state == 't' || state == 'T' || ended(zip);
        }));
        if (!(state_of(watched) == before)) {
            // Past the helper's rename: the run goes on to its end.
            kill(zip, SIGCONT);
            EXPECT_EQ(reap_within(run, 120000), 0) << read_file(s.root / "lobrax.out");
            o.too_late = true;
            return o;
        }
    }
    kill(run, SIGKILL);
    waitpid(run, nullptr, 0);
    o.helper_ended = within(10000, [&] { return ended(zip); });
    if (!o.helper_ended) {
        // An orphan: resumed, it runs to its end and shows what it does.
        if (m.stop) kill(zip, SIGCONT);
        if (!within(120000, [&] { return ended(zip); })) kill(zip, SIGKILL);
    }
    o.watched_same = state_of(watched) == before;
    return o;
}

// Messages of 72 lines, so that pkzip.exe works long enough on them for a
// kill to come while it does.
gen_board big_board(int per_conf) {
    gen_board b;
    for (int c = 1; c <= 2; c++) b.confs.push_back({"Echo " + std::to_string(c), 1});
    for (const auto &u : USERS) b.users.push_back({u});
    unsigned rng = 12345;
    auto word = [&] {
        static const char *words[] = {"mail", "hub",  "node",  "packet", "reply", "board",
                                      "echo", "conf", "sysop", "night",  "cron",  "zip"};
        rng = rng * 1103515245u + 12345u;
        return std::string(words[(rng >> 8) % 12]) + std::to_string((rng >> 16) % 1000);
    };
    for (int i = 1; i <= per_conf * 2; i++) {
        std::vector<std::string> lines;
        for (int l = 0; l < 72; l++) {
            std::string line;
            while (line.size() < 64) line += word() + " ";
            lines.push_back(line);
        }
        b.messages.push_back({1 + i % 2, 0, "01/15/95 12:00", USERS[size_t(i) % 3],
                              USERS[size_t(i + 1) % 3], "B" + std::to_string(i), lines, 1});
    }
    return b;
}

// ---- The helpers die with the run -------------------------------------------------

// An export killed alone at several moments of pkzip.exe's run, the helper
// stopped and resumed around the kill or not, with a node posting between the
// runs: no pkzip.exe outlives its run, the reply packet stays the one before
// the run, and the exports that end then send every message exactly once.
TEST(Helpers, AnExportKilledAlonePutsNoPacketInPlaceAndLosesNothing) {
    subreaper reaper;
    short_retry retry;
    site s;
    const int per_conf = 1500;
    write_site(s, big_board(per_conf), {});
    fs::path rep = s.start / "HUB.REP";

    std::vector<kill_moment> moments = {{0, false}, {30, false}, {0, true},   {20, true},
                                        {60, true}, {5, false},  {120, true}, {250, true}};
    int node = 0, in_time = 0;
    auto node_posts = [&] {
        ++node;
        run_result r = run({bin("node_sim"), s.kestal.string(), std::to_string(node), "1",
                            (s.root / ("node" + std::to_string(node) + ".log")).string(), "--confs",
                            "1,2", "--posts", "1"},
                           s.start.string());
        ASSERT_EQ(r.status, 0) << r.out;
    };
    for (size_t k = 0; k < moments.size(); k++) {
        // Halfway, one export runs to its end, so that later kills have a
        // packet of the last run to keep.
        if (k == moments.size() / 2) {
            run_result r = s.lobrax("EXPORT");
            ASSERT_EQ(r.status, 0) << r.out;
            ASSERT_TRUE(fs::exists(rep));
        }
        file_state hnd = state_of(s.start / "HUB.HND");
        kill_outcome o = kill_during_helper(s, "EXPORT", "pkzip.exe", rep, moments[k]);
        EXPECT_FALSE(o.missed) << "the export ended before pkzip.exe was seen";
        if (o.too_late) continue;
        in_time++;
        EXPECT_TRUE(o.helper_ended) << "moment " << k << ": pkzip.exe outlived its run";
        EXPECT_TRUE(o.watched_same) << "moment " << k << ": a packet was put in place";
        EXPECT_TRUE(state_of(s.start / "HUB.HND") == hnd) << "moment " << k;
        node_posts();
    }
    EXPECT_GE(in_time, 6) << "too few kills came while pkzip.exe worked";

    run_result r = s.lobrax("EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    auto sent = reply_subjects(s, "end");
    std::map<std::string, int> want;
    for (int i = 1; i <= per_conf * 2; i++) want["B" + std::to_string(i)] = 1;
    for (int n = 1; n <= node; n++) {
        // "post <conf> <number> <from> <to> <ms> <subject>"
        std::istringstream log(read_file(s.root / ("node" + std::to_string(n) + ".log")));
        for (std::string line; std::getline(log, line);) {
            std::istringstream f(line);
            std::string word, subject;
            f >> word;
            if (word != "post") continue;
            for (int i = 0; i < 5; i++) f >> word;
            std::getline(f >> std::ws, subject);
            want[subject] = 1;
        }
    }
    EXPECT_EQ(want.size(), size_t(per_conf * 2 + node * 2));
    EXPECT_EQ(sent.size(), want.size());
    for (const auto &[subject, times] : want) EXPECT_EQ(sent[subject], times) << subject;
    for (const auto &[subject, times] : sent)
        EXPECT_EQ(want.count(subject), 1u) << subject << " sent " << times << " times";
}

// An import killed alone while pkunzip.exe expands the hub's packet, the
// helper stopped first: it ends with the run and puts nothing into WORK (where
// the next run, an export perhaps, works), and the rerun stores every message
// once.
TEST(Helpers, AnImportKilledAloneWhilePkunzipWorksLeavesNoOrphan) {
    subreaper reaper;
    short_retry retry;
    std::vector<int> confs(600);
    for (size_t i = 0; i < confs.size(); i++) confs[i] = 1 + int(i % 2);
    // A packet with a large file beside its messages keeps pkunzip.exe at work
    // (random bytes deflate and inflate slowly). On a loaded machine the run
    // may end before its helper is seen: then a new site, with a larger file.
    std::unique_ptr<site> s;
    kill_outcome o;
    for (size_t mib : {24, 64, 128}) {
        s = std::make_unique<site>();
        write_site(*s, small_board(), {});
        write_zip(s->start / "HUB.QWK", {{"MESSAGES.DAT", qwk_messages_dat(packet_of(confs))},
                                         {"NEWFILES.DAT", random_bytes(mib << 20, 7)}});
        o = kill_during_helper(*s, "IMPORT", "pkunzip.exe", s->start / "WORK" / "MESSAGES.DAT",
                               {0, true});
        if (!o.missed) break;
    }
    ASSERT_FALSE(o.missed) << "every import ended before pkunzip.exe was seen";
    ASSERT_FALSE(o.too_late) << "pkunzip.exe was done before it could be stopped";
    EXPECT_TRUE(o.helper_ended) << "pkunzip.exe outlived its run";
    EXPECT_TRUE(o.watched_same) << "pkunzip.exe put the packet's messages in place";

    run_result r = s->lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    auto got = stored_subjects(*s);
    EXPECT_EQ(got.size(), confs.size());
    for (size_t i = 1; i <= confs.size(); i++) EXPECT_EQ(got["P" + std::to_string(i)], 1) << i;
}

struct orphan_case {
    const char *helper;
    std::string said; // its last line, after the archive's path
};

// The names of everything under dir.
std::set<std::string> names_under(const fs::path &dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
        out.insert(it->path().string());
    return out;
}

// Kills the listed processes when the test is done with them, however it ends.
struct killed_at_end {
    std::vector<pid_t> pids;
    ~killed_at_end() {
        for (pid_t p : pids)
            if (p > 0 && kill(p, SIGKILL) == 0) waitpid(p, nullptr, 0);
    }
};

// A helper started by a run (a process holding the start directory's lock,
// which hands it over as lobrax does, but without the death signal, as a
// wrapper script between them would leave it) whose run is killed while the
// helper is stopped at work: resumed, it puts nothing in place and says why.
TEST(Helpers, AHelperWhoseRunIsGonePutsNothingInPlace) {
    const std::vector<orphan_case> cases = {
        {"pkzip.exe", ": the Lobrax run that started it has ended; archive left unchanged\n"},
        {"pkunzip.exe", ": the Lobrax run that started it has ended; nothing extracted\n"},
    };
    subreaper reaper;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.helper);
        temp_dir d;
        fs::path start = d / "start", work = start / "WORK", out = d / "helper.out";
        fs::create_directories(work);
        fs::path archive = start / "HUB.REP";
        std::vector<std::string> argv;
        if (std::string(c.helper) == "pkzip.exe") {
            write_zip(archive, {{"OLD.TXT", "the packet of the last run"}});
            for (int i = 0; i < 4; i++)
                write_file(work / ("PART" + std::to_string(i) + ".DAT"),
                           random_bytes(size_t(6) << 20, unsigned(i)));
            argv = {bin("pkzip.exe"), archive.string(), "*.*"};
        } else {
            std::vector<std::pair<std::string, std::string>> entries;
            for (int i = 0; i < 4; i++)
                entries.push_back({"PART" + std::to_string(i) + ".DAT",
                                   random_bytes(size_t(6) << 20, unsigned(i))});
            write_zip(archive, entries);
            argv = {bin("pkunzip.exe"), archive.string()};
        }
        snapshot before = take_snapshot(start);
        std::set<std::string> names_before = names_under(start);
        file_state archive_before = state_of(archive);

        // A run holding the lock, which starts the helper and waits.
        pid_t run = start_copy([&]() -> int {
            int lock = open(start.c_str(), O_RDONLY | O_DIRECTORY);
            if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) return 3;
            setenv("LOBRAX_RUN_LOCK", std::to_string(lock).c_str(), 1);
            tu::start(argv, {.dir = work.string(), .out_file = out.string()});
            for (;;) pause();
        });
        killed_at_end guard{{run}};
        pid_t helper = 0;
        ASSERT_TRUE(within(60000, [&] { return (helper = child_named(run, c.helper)) != 0; }));
        guard.pids.push_back(helper);
        // At work: a temporary of its own is there.
        ASSERT_TRUE(within(60000, [&] { return names_under(start) != names_before; }));
        kill(helper, SIGSTOP);
        ASSERT_TRUE(within(10000, [&] { return proc_state(helper) == 'T'; }));
        ASSERT_TRUE(state_of(archive) == archive_before) << "done before it was stopped";
        kill(run, SIGKILL);
        waitpid(run, nullptr, 0);
        kill(helper, SIGCONT);
        int st = reap_within(helper, 120000);
        ASSERT_NE(st, -1) << "it did not end";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
        std::string said = read_file(out);
        EXPECT_NE(said.find(archive.string() + c.said), std::string::npos) << said;
        EXPECT_TRUE(take_snapshot(start) == before) << "something was put in place";
        EXPECT_TRUE(state_of(archive) == archive_before);
    }
}

// ---- The run lock is proved, not claimed ------------------------------------------

struct told_case {
    const char *what;
    // In the child about to run reset.exe: sets LOBRAX_RUN_LOCK.
    std::function<void(const fs::path &start, const fs::path &other)> tell;
};

// While another process holds the start directory's lock (as a run does),
// reset.exe, or lobrax as lobrax-call starts it, told of a lock it cannot
// prove waits for the retry window and ends with the run-in-progress message,
// touching neither the pointers nor the hand-off. Told of a lock it really
// holds, it does its work.
TEST(RunLock, ToldOfALockItDoesNotHoldResetOrARunWaitsForTheRunAndTouchesNothing) {
    short_retry retry("3,20");
    site s;
    write_site(s, small_board(), {});
    fs::path other = s.root / "other";
    fs::create_directories(other);
    handoff_set handed;
    handoff_insert(handed, 1, 1, 3);
    write_file(s.start / "HUB.HND", handoff_lines(handed));
    const std::string busy = "Another Lobrax run is in progress in " + s.start.string() +
                             "; try again when it has ended.\n";
    struct program {
        std::vector<std::string> argv;
        std::string refusal;
    };
    // Each program that works in the start directory says it alike.
    const std::vector<program> programs = {
        {{bin("reset.exe"), "HUB"}, "reset.exe: " + busy},
        {{bin("lobrax"), "EXPORT", "HUB"}, "\n" + busy},
        {{bin("lobrax-hub"), "HUB", "list"}, "lobrax-hub: " + busy},
    };

    auto set_to = [](const std::string &v) { setenv("LOBRAX_RUN_LOCK", v.c_str(), 1); };
    auto open_dir = [](const fs::path &p, bool locked) {
        int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY); // inherited
        if (fd < 0 || (locked && flock(fd, LOCK_EX | LOCK_NB) != 0)) _exit(125);
        return std::to_string(fd);
    };
    const std::vector<told_case> refused = {
        {"held", [&](auto, auto) { set_to("held"); }},
        {"1 (standard output)", [&](auto, auto) { set_to("1"); }},
        {"a descriptor not open", [&](auto, auto) { set_to("987"); }},
        {"another directory, locked", [&](auto, const fs::path &o) { set_to(open_dir(o, true)); }},
        {"the start directory, not locked",
         [&](const fs::path &st, auto) { set_to(open_dir(st, false)); }},
    };
    {
        holder run([&](auto wait) {
            if (!os_lock_directory(s.start.c_str())) _exit(3);
            wait();
        });
        ASSERT_TRUE(run.ok);
        for (const auto &p : programs)
            for (const auto &c : refused) {
                SCOPED_TRACE(p.argv[0] + ", " + c.what);
                file_state hgh = state_of(s.start / "HUB.HGH"), hnd = state_of(s.start / "HUB.HND");
                child ch = tu::start(p.argv, {.dir = s.start.string(),
                                              .path_dirs = LOBRAX_BIN_DIR,
                                              .before_exec = [&] { c.tell(s.start, other); },
                                              .err = child_setup::WITH_OUTPUT});
                run_result r = tu::finish(ch);
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_NE(r.out.find(p.refusal), std::string::npos) << r.out;
                EXPECT_TRUE(state_of(s.start / "HUB.HGH") == hgh) << "the pointers were touched";
                EXPECT_TRUE(state_of(s.start / "HUB.HND") == hnd) << "the hand-off was touched";
                EXPECT_FALSE(fs::exists(s.start / "HUB.REP"));
            }
        EXPECT_EQ(run.finish(), 0);
    }

    // The lock really held, on the descriptor it is told of: the pointers move.
    run_result r = tu::run({bin("reset.exe"), "HUB"}, s.start.string(), LOBRAX_BIN_DIR,
                           [&] { set_to(open_dir(s.start, true)); });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_records<int32_t>(s.start / "HUB.HGH"), (std::vector<int32_t>{3, 0}));
    // A run started as lobrax-call starts it, with the lock really held on
    // the descriptor it is told of, works under it (and hands it on to its
    // reset.exe).
    write_file(s.start / "HUB.HND", handoff_lines(handed));
    write_records(s.start / "HUB.HGH", std::vector<int32_t>{1, 0});
    r = tu::run({bin("lobrax"), "EXPORT", "HUB"}, s.start.string(), LOBRAX_BIN_DIR,
                [&] { set_to(open_dir(s.start, true)); });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("HUB.HGH updated"), std::string::npos) << r.out;
    fs::remove(s.start / "HUB.REP");
    // And a whole run, with the variable set by hand in its environment: it
    // tells its reset.exe of its own lock.
    write_file(s.start / "HUB.HND", handoff_lines(handed));
    write_records(s.start / "HUB.HGH", std::vector<int32_t>{1, 0});
    r = tu::run({bin("lobrax"), "EXPORT", "HUB"}, s.start.string(), LOBRAX_BIN_DIR,
                [&] { set_to("held"); });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("HUB.HGH updated"), std::string::npos) << r.out;
}

// The hand-off replaced (renamed over), removed, or removed and made anew
// while a run appends to it, by the run's own process or by another, after
// one append (the name is looked at before each) or after many (a watch on
// it says when to look): the next line goes to the file at its name, after
// the last line there is ended.
TEST(RunLock, AnAppendGoesToTheHandOffAtItsNameEvenWhenItWasReplaced) {
    strcpy(host_id, "HUB");
    struct replace_case {
        const char *what;
        const char *shell; // run by /bin/sh in the directory, or null: done here
        bool remove;
        const char *after; // what the hand-off holds after the next append
    };
    const replace_case cases[] = {
        {"renamed over", nullptr, false, "# replaced, no newline\nC 1 99 99 next\n"},
        {"removed", nullptr, true, "C 1 99 99 next\n"},
        {"renamed over by another process", "printf '# replaced\\n' >NEW && mv NEW HUB.HND", false,
         "# replaced\nC 1 99 99 next\n"},
        {"removed by another process", "rm HUB.HND", false, "C 1 99 99 next\n"},
        {"removed and made anew by another process", "rm HUB.HND && printf '# new\\n' >HUB.HND",
         false, "# new\nC 1 99 99 next\n"},
    };
    for (int before : {1, 20})
        for (const replace_case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(before));
            temp_dir d;
            fs::path hnd = d / "HUB.HND";
            for (int k = 1; k <= before; k++) {
                std::string n = std::to_string(k);
                ASSERT_TRUE(handoff_append(d.str().c_str(), "C 1 " + n + " " + n + " before\n"));
            }
            if (c.shell) {
                run_result r = tu::run({"/bin/sh", "-c", c.shell}, d.str(), "/usr/bin:/bin");
                ASSERT_EQ(r.status, 0) << r.out;
            } else if (c.remove) {
                fs::remove(hnd);
            } else {
                write_file(d / "NEW", "# replaced, no newline");
                fs::rename(d / "NEW", hnd);
            }
            ASSERT_TRUE(handoff_append(d.str().c_str(), "C 1 99 99 next\n"));
            EXPECT_EQ(read_file(hnd), c.after);
        }
}

} // namespace
