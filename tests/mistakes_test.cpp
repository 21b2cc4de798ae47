// A sysop's first mistakes, through the built programs: a configuration the
// run may only read, a run as root in another user's start directory,
// configuration lines that cannot work, a reply packet that NOAPPEND cannot
// remove and a start directory that cannot be listed. Each is said at once,
// with its file and its cause, and nothing is left half done.
#include "seccomp_util.h"
#include "site_util.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>

namespace {

using namespace tu;

// A hub site everyone can reach (the usual temp directory may be private to
// root): HUB.CFG with network 0's names, CONF lines for conferences 1 and 2
// and the call's settings (a hub on a port where none listens: the calls
// here end before they would reach it), HUB.HGH, and a board of two
// conferences with three network messages each.
struct open_site {
    public_dir root;
    fs::path start = root / "start", kestal = root / "kestal";
    explicit open_site(std::vector<std::string> extra = {}, bool noappend = false) {
        write_board(kestal, small_board(2));
        gen_hub_cfg cfg;
        cfg.kestal = kestal.string();
        cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
        cfg.confs = {{1, 10, 0}, {2, 20, 0}};
        cfg.noappend = noappend;
        cfg.extra_lines = {"HUBURL=ftp://127.0.0.1:9/", "HUBUSER=NODE", "HUBPASSFILE=HUB.PW"};
        cfg.extra_lines.insert(cfg.extra_lines.end(), extra.begin(), extra.end());
        write_hub_cfg(start / "HUB.CFG", cfg);
        write_records(start / "HUB.HGH", std::vector<int32_t>{0, 0});
        write_file(start / "HUB.PW", "secret\n");
        fs::permissions(start / "HUB.PW", fs::perms::owner_read | fs::perms::owner_write);
    }
    // The start directory (itself too when whole) and the board become nobody's.
    void give_to_nobody(bool whole_start = true) const {
        if (geteuid() != 0) return;
        for (const fs::path &p : {start, kestal}) {
            for (const auto &e : fs::recursive_directory_iterator(p))
                ASSERT_EQ(lchown(e.path().c_str(), NOBODY, NOBODY), 0) << e.path();
            if (p != start || whole_start) {
                ASSERT_EQ(chown(p.c_str(), NOBODY, NOBODY), 0);
            }
        }
    }
    // The number the next line appended to HUB.CFG would have.
    int next_cfg_line() const {
        std::string text = read_file(start / "HUB.CFG");
        return int(std::count(text.begin(), text.end(), '\n')) + 1;
    }
};

// A built program, by a path nobody can run it from; the directory of the
// copies holds its helpers too.
std::string program(const std::string &name) {
    for (const char *helper : {"pkunzip.exe", "pkzip.exe", "reset.exe", "lobrax"})
        runnable_by_nobody(helper);
    return runnable_by_nobody(name);
}

std::string copies_dir() {
    return fs::path(program("lobrax")).parent_path().string();
}

// Runs argv in dir, standard output and error apart, with before_exec in the
// child; waits held by another program are said within a tenth of a second
// and given up after two tenths.
run_result run_apart(const std::vector<std::string> &argv, const fs::path &dir,
                     const std::function<void()> &before_exec = {}) {
    child c = start(argv, {.dir = dir.string(),
                           .path_dirs = copies_dir(),
                           .before_exec =
                               [before_exec] {
                                   setenv("LOBRAX_RETRY", "10,20", 1);
                                   if (before_exec) before_exec();
                               },
                           .err = child_setup::PIPE});
    return finish(c, 60000);
}

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// ---- A configuration the run may only read --------------------------------------------

// In a child about to run a program: HUB.CFG is bound read-only over itself
// in a mount namespace of the child's own. False where that cannot be done.
bool config_on_read_only_mount(const fs::path &cfg) {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(cfg.c_str(), cfg.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, cfg.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Every program reads HUB.CFG at once when it may not write it: made by
// root with mode 444 (the run as the board's user), or on a read-only mount
// (the run as root). None waits for it as if another program held it.
TEST(ReadOnlyConfig, EveryProgramReadsItAtOnce) {
    const struct {
        const char *program;
        std::vector<std::string> args;
        std::string said; // a part of the output
    } programs[] = {
        {"lobrax", {"EXPORT", "HUB"}, "Exported 6 messages from 2 conferences"},
        {"reset.exe", {"HUB"}, "HUB.HGH updated: 2 conference pointers"},
        {"lobrax-inspect", {"pending", "HUB"}, "In all: 6 messages."},
    };
    const struct {
        const char *how;
        bool as_nobody;
    } ways[] = {{"mode 444, root's", true}, {"on a read-only mount", false}};
    for (const auto &way : ways) {
        for (const auto &p : programs) {
            SCOPED_TRACE(std::string(way.how) + ": " + p.program);
            open_site s;
            fs::path cfg = s.start / "HUB.CFG";
            if (way.as_nobody) {
                s.give_to_nobody();
                if (geteuid() == 0) {
                    ASSERT_EQ(chown(cfg.c_str(), 0, 0), 0);
                }
                fs::permissions(cfg, fs::perms::owner_read | fs::perms::group_read |
                                         fs::perms::others_read);
            }
            std::vector<std::string> argv = {program(p.program)};
            argv.insert(argv.end(), p.args.begin(), p.args.end());
            run_result r = run_apart(argv, s.start, [&] {
                if (way.as_nobody ? !drop_to_nobody() : !config_on_read_only_mount(cfg))
                    _exit(125);
            });
            if (r.status == 125) {
                std::cout << "skipped: " << way.how << " cannot be set up here\n";
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(has(r.out, p.said)) << r.out << r.err;
            EXPECT_FALSE(has(r.out + r.err, "Waiting for")) << r.out << r.err;
            EXPECT_FALSE(has(r.out + r.err, "Unable to find HUB.CFG")) << r.out << r.err;
        }
    }
}

// One this run's user may not read at all is said at once, with the cause:
// waiting would not mend it, and no other program holds it.
TEST(ReadOnlyConfig, OneTheRunMayNotReadIsSaidAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files to nobody";
    for (const char *prog : {"lobrax", "reset.exe"}) {
        SCOPED_TRACE(prog);
        open_site s;
        fs::path cfg = s.start / "HUB.CFG";
        s.give_to_nobody();
        ASSERT_EQ(chown(cfg.c_str(), 0, 0), 0);
        fs::permissions(cfg, fs::perms::owner_read | fs::perms::owner_write);
        std::vector<std::string> argv = {program(prog)};
        if (std::string(prog) == "lobrax") argv.push_back("EXPORT");
        argv.push_back("HUB");
        run_result r = run_apart(argv, s.start, [] {
            if (!drop_to_nobody()) _exit(125);
        });
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "\nUnable to find HUB.CFG\n\n" + cfg.string() + ": " +
                                   strerror(EACCES) +
                                   " (its permissions do not let this run's user read it)\n\n"))
            << r.out;
        EXPECT_FALSE(has(r.out, "Waiting for")) << r.out;
        EXPECT_FALSE(fs::exists(s.start / "WORK"));
    }
}

// ---- Root in another user's start directory -----------------------------------------------

// Started as root where the start directory is another user's, each program
// refuses before it makes or changes anything, naming the owner; the owner's
// own run then goes as usual.
TEST(RootRun, InAnotherUsersStartDirectoryIsRefusedNamingTheOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd *pw = getpwuid(NOBODY);
    std::string name = pw ? pw->pw_name : "";
    std::string owner = pw ? name + " (uid 65534)" : "uid 65534";
    std::string as = pw ? name : "#65534";
    const struct {
        const char *program;
        std::vector<std::string> args;
    } cases[] = {
        {"lobrax", {"EXPORT", "HUB"}},
        {"lobrax", {"IMPORT", "HUB"}},
        {"reset.exe", {"HUB"}},
        {"lobrax-call", {"HUB"}},
        {"lobrax-hub", {"HUB", "list"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
        open_site s;
        write_qwk(s.start / "HUB.QWK", packet_of({1, 2}));
        s.give_to_nobody();
        snapshot before = take_snapshot(s.root.path);
        std::vector<std::string> argv = {program(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run_apart(argv, s.start);
        r.out += r.err; // lobrax-hub says its refusals on standard error
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, "Started as root, but the start directory " + s.start.string() +
                                   " belongs to " + owner +
                                   ": what a run as root made there would be root's"))
            << r.out;
        EXPECT_TRUE(has(r.out, "Nothing was done. Run it as " +
                                   (pw ? name : std::string("uid 65534")) + " (sudo -u " + as +
                                   " " + c.program + " ..."))
            << r.out;
        EXPECT_EQ(take_snapshot(s.root.path), before);
        EXPECT_FALSE(fs::exists(s.start / "WORK"));
    }
    // The owner's run.
    open_site s;
    s.give_to_nobody();
    run_result r = run_apart({program("lobrax"), "EXPORT", "HUB"}, s.start, [] {
        if (!drop_to_nobody()) _exit(125);
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Exported 6 messages")) << r.out;
}

// ---- Configuration lines that cannot work --------------------------------------------------

// Each refusal names the file and the line, touches nothing, and leaves no
// leak behind (the refusals in the middle of the file left its stream open;
// where the programs are built with the leak checker it is on here, and a
// leak would end the run with status 86).
TEST(ConfigRefusal, NamesTheFileAndLineAndLeavesNothingBehind) {
    const struct {
        const char *name;
        std::string line;
        std::string said; // <n> stands for the line's number
    } cases[] = {
        {"a network without its names", "CONF=2,20,3",
         "\nHUB.CFG line <n>: CONF=2,20,3 is on network 3, which has none of its names: set "
         "HSYSOP3 and HTAG3 (the hub's sysop and tagline) and LSYSOP3 and LTAG3 (this board's) "
         "in HUB.CFG.\n\n"},
        {"a conference the board does not have", "CONF=7,70",
         "7 is an invalid local conference!\n\nHUB.CFG line <n>: CONF=7,70: the board has "
         "conferences 1 to 2 (lobrax-inspect confs "},
        {"a network number past 9", "conf = 1,10,12",
         "\nInvalid Network Number in CONF Declaration!\n\nHUB.CFG line <n>: conf = 1,10,12\n\n"},
        {"a local conference that does not fit", "CONF=40000,10",
         "40000 is an invalid local conference!\n\nHUB.CFG line <n>: CONF=40000,10\n\n"},
        {"a switch that is neither YES nor NO", "QWKE=MAYBE",
         "\nQWKE must be YES or NO, not MAYBE!\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open_site s;
        int n = s.next_cfg_line();
        write_file(s.start / "HUB.CFG", read_file(s.start / "HUB.CFG") + c.line + "\n");
        snapshot before = take_snapshot(s.root.path);
        run_result r = run_apart({program("lobrax"), "EXPORT", "HUB"}, s.start,
                                 [] { setenv("ASAN_OPTIONS", "detect_leaks=1:exitcode=86", 1); });
        std::string said = c.said;
        if (size_t at = said.find("<n>"); at != std::string::npos)
            said.replace(at, 3, std::to_string(n));
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.out, said)) << r.out;
        EXPECT_FALSE(has(r.err, "LeakSanitizer")) << r.err;
        EXPECT_EQ(take_snapshot(s.root.path), before);
        EXPECT_FALSE(fs::exists(s.start / "WORK"));
    }
}

// ---- NOAPPEND and a reply packet that cannot be removed --------------------------------------

// The old reply cannot be removed (the start directory is not the run's to
// change): the export stops naming the file and the cause, before it unpacks
// the old reply to add to it, which would send its messages again.
TEST(NoAppend, AReplyThatCannotBeRemovedEndsTheExport) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the files to nobody";
    open_site s({}, true);
    fs::path rep = s.start / "HUB.REP";
    write_zip(rep, {{"HUB.MSG", qwk_reply_msg(packet_of({1}), "HUB")}});
    fs::create_directories(s.start / "WORK");
    s.give_to_nobody(false); // the start directory itself stays root's
    std::string rep_bytes = read_file(rep);
    run_result r = run_apart({program("lobrax"), "EXPORT", "HUB"}, s.start, [] {
        if (!drop_to_nobody()) _exit(125);
    });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\nUnable to remove " + rep.string() +
                               " (NOAPPEND starts a new reply packet)\n\n" + rep.string() + ": " +
                               strerror(EACCES) + "\n\n"))
        << r.out;
    EXPECT_FALSE(has(r.out, "Exported")) << r.out;
    EXPECT_EQ(read_file(rep), rep_bytes);
    EXPECT_TRUE(fs::is_empty(s.start / "WORK"));
}

// ---- A start directory that cannot be listed ----------------------------------------------

// In a child about to run a program: from now on reading a directory fails
// with EIO (getdents64), as on a failing disk. False where the filter cannot
// be set up.
bool directories_unreadable() {
    return fail_syscall(__NR_getdents64, EIO);
}

// A listing that fails is a failure with its cause, never "no packet waits":
// the packet stays, and nothing of it is stored or lost.
TEST(Listing, AStartDirectoryThatCannotBeListedIsAFailureNotAQuietNight) {
    const std::string eio = strerror(EIO);
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *packet; // the name the packet waits under
        int32_t pointer;    // of both conferences, whose newest messages are 3
        std::string said;   // <start> stands for the start directory
    } cases[] = {
        {"the call, with a packet waiting", {"lobrax-call", "HUB"}, "HUB.QWK", 3,
         "Unable to list the start directory <start>: " + eio +
             ". Which packets wait there cannot be told, so none is fetched or imported.\n"},
        {"the import, the packet's name in small letters", {"lobrax", "IMPORT", "HUB"},
         "hub.qwk", 3,
         "Unable to find <start>/HUB.QWK!\n\nThe start directory <start> cannot be listed: " +
             eio + ".\n\n"},
        // The reply is packed from a listing of WORK: none is made of a cut one.
        {"the export, WORK not listed", {"lobrax", "EXPORT", "HUB"}, "HUB.QWK", 0,
         "pkzip: <start>/HUB.REP: the current directory cannot be listed: " + eio +
             "\nError ZIPping <start>/HUB.REP!\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open_site s;
        write_records(s.start / "HUB.HGH", std::vector<int32_t>{c.pointer, c.pointer});
        write_qwk(s.start / c.packet, packet_of({1, 2}));
        std::vector<std::string> argv = {program(c.args[0])};
        argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
        run_result r = run_apart(argv, s.start, [] {
            if (!directories_unreadable()) _exit(125);
        });
        if (r.status == 125) GTEST_SKIP() << "no seccomp filter here";
        std::string said = c.said;
        for (size_t at; (at = said.find("<start>")) != std::string::npos;)
            said.replace(at, 7, s.start.string());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.out, said)) << r.out;
        EXPECT_FALSE(has(r.out, "No packet to import")) << r.out;
        EXPECT_TRUE(fs::exists(s.start / c.packet));
        EXPECT_EQ(read_records<messptr>(s.kestal / "MWORK" / "M0001.PTR").size(), 3u);
        EXPECT_FALSE(fs::exists(s.start / "HUB.REP"));
        EXPECT_FALSE(fs::exists(s.start / "HUB.HND")); // nothing taken for handled
    }
}

} // namespace
