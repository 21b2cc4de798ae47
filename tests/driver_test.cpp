// The run driver through the built binary: command line, start-up checks,
// the work directory and the exit status of the final reset.exe.
#include <gtest/gtest.h>

#include "os.h"
#include "seccomp_util.h"
#include "test_util.h"

#include <cstddef>
#include <fcntl.h>

namespace {

using namespace tu;

// Tests compare whole outputs with this, so the blank line at its end counts; LOBRAX_VERSION is
// pasted in when the test is compiled.
const std::string BANNER = "Lobrax " LOBRAX_VERSION " - A QWK Mail Networking Program for Kestal\n"
                           "Moves mail between the board's message base and its network hubs\n\n";

// A board, a start directory and a program directory under one temporary root, so that each test
// begins with no WORK, no .HGH and no reset.exe unless it makes them.
struct board_setup {
    temp_dir root;
    fs::path start, kestal, bin;
    // Three conferences by default: hgh(3) is then in step with the board, while hgh(1) or no file
    // at all is a mismatch.
    board_setup(int nconfs = 3) {
        start = root / "start";
        kestal = root / "kestal";
        bin = root / "bin";
        fs::create_directories(start);
        fs::create_directories(bin);
        std::vector<std::string> confs;
        for (int i = 1; i <= nconfs; i++) confs.push_back("Conference " + std::to_string(i));
        make_board(kestal, confs);
    }
    // KESTAL on line 1, the names of network 0 on lines 2 to 5, body from line 6.
    void cfg(const std::string &body, const std::string &id = "ABC") {
        write_file(start / (id + ".CFG"), "KESTAL=" + kestal.string() +
                                              "\nHSYSOP=Hub Op\nHTAG=Hub\nLSYSOP=Local Op\nLTAG=Here\n" +
                                              body);
    }
    void hgh(int n, const std::string &id = "ABC") {
        // A pointer takes four bytes, here zero: n = 3 gives a file of 12 bytes.
        write_file(start / (id + ".HGH"), std::string(size_t(n) * 4, '\0'));
    }
    // A stand-in reset.exe on PATH that notes each call and exits with status.
    void reset_standin(int status) {
        // $* joins the arguments with spaces, and >> adds a line for each call, so a log of
        // exactly "ABC\n" proves one call with that one argument.
        write_script(bin / "reset.exe", "echo \"$*\" >> \"" + (root / "reset.log").string() +
                                            "\"\nexit " + std::to_string(status));
    }
    std::string reset_log() { return read_file(root / "reset.log"); }
    // args is a copy, so putting the program in front leaves the caller's table of cases as it
    // was. The run has start as its directory and bin as its PATH.
    run_result run(std::vector<std::string> args) {
        args.insert(args.begin(), tu::lobrax_alone());
        run_result r = tu::run(args, start.string(), bin.string());
        r.out = undated(r.out);
        return r;
    }
    // text with <start> and <bin> standing for those directories, and <self>
    // for the one the lone lobrax is in.
    std::string with_dirs(std::string text) const {
        fs::path self = fs::path(tu::lobrax_alone()).parent_path();
        // Only the first element spells out std::pair; the others take their type from it. Each
        // search begins again at the front of text, so the loop ends only because no directory's
        // path contains its own placeholder.
        for (const auto &[name, dir] :
             {std::pair{"<start>", start}, {"<bin>", bin}, {"<self>", self}, {"<kestal>", kestal}})
            for (size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, strlen(name), dir.string());
        return text;
    }
};

struct usage_case {
    const char *name;
    std::vector<std::string> args;
    std::string cfg; // written as ABC.CFG after the KESTAL line unless "-"
    std::string out; // output after the banner; <start> stands for the start directory
    // googletest finds this by argument lookup and prints the case's name in its messages; without
    // it, it would print the raw bytes of the struct.
    friend void PrintTo(const usage_case &c, std::ostream *os) { *os << c.name; }
};

class DriverUsage : public ::testing::TestWithParam<usage_case> {};

// The pointers are in step and reset.exe succeeds, so the case's own command line or configuration
// is the only reason left to stop. Such a stop has to come before WORK is made.
TEST_P(DriverUsage, PrintsMessageAndExitsOne) {
    const auto &c = GetParam();
    board_setup b;
    b.hgh(3);
    b.reset_standin(0);
    if (c.cfg != "-") b.cfg(c.cfg);
    auto r = b.run(c.args);
    EXPECT_EQ(r.out, BANNER + b.with_dirs(c.out));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(b.start / "WORK"));
}

// Network 1 with all four of its names, so that a case gets past the name checks and stops at what
// comes after them.
const std::string NET1 = "HSYSOP1=Ann\nHTAG1=Hub\nLSYSOP1=Bob\nLTAG1=Here\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DriverUsage,
    ::testing::Values(
        usage_case{
            "NoArgs", {}, "CONF=1,1\n", "Must specify either IMPORT or EXPORT and an ID!\n\n"},
        usage_case{"OneArg",
                   {"import"},
                   "CONF=1,1\n",
                   "Must specify either IMPORT or EXPORT and an ID!\n\n"},
        usage_case{
            "BadWord", {"SEND", "ABC"}, "CONF=1,1\n", "Must specify either IMPORT or EXPORT!\n\n"},
        usage_case{"NoCfg",
                   {"EXPORT", "ABC"},
                   "-",
                   "\nUnable to find ABC.CFG\n\n<start>/ABC.CFG: No such file or directory\n\n"},
        usage_case{"NoCfgLowerCase",
                   {"export", "abc"},
                   "-",
                   "\nUnable to find ABC.CFG\n\n<start>/ABC.CFG: No such file or directory\n\n"},
        usage_case{"HsysopMissing", {"EXPORT", "ABC"}, "HTAG4=x\n", "\nHSYSOP4 not specified!\n\n"},
        usage_case{"HtagMissing",
                   {"EXPORT", "ABC"},
                   "HSYSOP5=x\nLSYSOP5=y\nLTAG5=z\n",
                   "\nHTAG5 tag not specified!\n\n"},
        usage_case{"LsysopMissing",
                   {"EXPORT", "ABC"},
                   "HSYSOP9=x\nHTAG9=y\nLTAG9=z\n",
                   "\nLSYSOP9 not specified!\n\n"},
        usage_case{"LtagMissing",
                   {"EXPORT", "ABC"},
                   "HSYSOP2=a\nHTAG2=b\nLSYSOP2=c\n",
                   "\nLTAG2 not specified!\n\n"},
        usage_case{"BadNetwork",
                   {"EXPORT", "ABC"},
                   "CONF=5,20,10\n",
                   "\nInvalid Network Number in CONF Declaration!\n\nABC.CFG line 6: "
                   "CONF=5,20,10\n\n"},
        usage_case{"NoConfs", {"EXPORT", "ABC"}, NET1, "No conferences specified!\n\n"},
        usage_case{"LocalZero",
                   {"EXPORT", "ABC"},
                   "CONF=1,1\nCONF=0,2\n",
                   "0 is an invalid local conference!\n\nABC.CFG line 7: CONF=0,2\n\n"},
        usage_case{"LocalTooHigh",
                   {"EXPORT", "ABC"},
                   "CONF=4,2\nCONF=5,2\n",
                   "4 is an invalid local conference!\n\nABC.CFG line 6: CONF=4,2: the board "
                   "has conferences 1 to 3 (lobrax-inspect confs <kestal> lists them).\n\n"},
        usage_case{"IdTooLong",
                   {"EXPORT", std::string(81, 'X')},
                   "-",
                   "The hub ID may be at most 80 characters long!\n\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Driver, MissingKestalDirStopsBeforeBoardFilesAreTouched) {
    board_setup b;
    write_file(b.start / "ABC.CFG", "KESTAL=" + (b.root / "nowhere").string() +
                                        "\nHSYSOP=a\nHTAG=b\nLSYSOP=c\nLTAG=d\nCONF=1,1\n");
    // There is no ABC.HGH here either, but the board's file is opened first: the run ends before
    // it would create the pointers or call reset.exe.
    auto r = b.run({"EXPORT", "ABC"});
    EXPECT_EQ(r.out, BANNER + "\nUnable to open: SYSDAT1.DAT\n\n" +
                         (b.root / "nowhere" / "SYSDAT1.DAT").string() +
                         ": No such file or directory\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(b.start / "ABC.HGH"));
    EXPECT_FALSE(fs::exists(b.root / "nowhere"));
}

TEST(Driver, KestalDirWithoutDirectoryStops) {
    board_setup b;
    b.cfg("");
    // Replaces the file cfg() wrote with one that has no KESTAL line.
    write_file(b.start / "ABC.CFG", "CONF=1,1\n");
    auto r = b.run({"EXPORT", "ABC"});
    EXPECT_EQ(r.out, BANNER + "\nKestal main directory not specified!\n\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Driver, MissingHghIsCreatedAndResetRunsBeforeConfCheck) {
    board_setup b;
    b.reset_standin(0);
    b.cfg(""); // no CONF lines
    auto r = b.run({"EXPORT", "ABC"});
    EXPECT_EQ(r.out, BANNER + "Conference setup doesn't agree with ABC.HGH\n"
                              "Calling Reset to update ABC.HGH\n\n"
                              "No conferences specified!\n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(b.start / "ABC.HGH"));
    EXPECT_EQ(fs::file_size(b.start / "ABC.HGH"), 0u);
    EXPECT_EQ(b.reset_log(), "ABC\n");
}

const std::string MISMATCH =
    "Conference setup doesn't agree with ABC.HGH\nCalling Reset to update ABC.HGH\n\n";
// The directories stand in the order they are searched: the start directory, the one lobrax is in,
// then PATH. with_dirs() puts in the real ones.
const std::string NO_RESET =
    "reset.exe was not found in <start>, <self>, <bin>. "
    "Install Lobrax's helper programs there, or put their bin directory on "
    "PATH.";
// Begins at the colon because only the end of the output is compared; what stands before it is
// left open.
const std::string NOTHING_TO_SEND = ": no reply packet to make\n";

// How reset.exe ends, on a mismatch before the run or after it, decides
// how the run ends.
TEST(Driver, ResetDecidesTheExitStatus) {
    // Before the run, a failing reset.exe ends it with 1, whatever its own status (3 here), and
    // WORK is not made. After the run, its status becomes that of the run; with no reset.exe at
    // all the status is 255, the low byte of -1.
    const struct {
        const char *name;
        int reset;       // the stand-in's exit status; -1: no reset.exe anywhere
        std::string cfg; // after the KESTAL line
        int hgh;         // pointers in ABC.HGH; -1: none
        int status;
        std::string tail;  // how the output ends (the banner comes first)
        bool work;         // WORK is there afterwards (and, with a reset.exe, empty)
        std::string calls; // what the stand-in was called with
    } cases[] = {
        {"MismatchAndResetFails", 3, "CONF=1,1\n", 1, 1, BANNER + MISMATCH, false, "ABC\n"},
        {"MismatchAndNoReset", -1, "CONF=1,1\n", -1, 1, MISMATCH + NO_RESET + "\n\n", false, ""},
        {"ResetAfterTheRun", 0, "CONF=2,2\n", 3, 0, NOTHING_TO_SEND, true, "ABC\n"},
        {"NoResetAfterTheRun", -1, "CONF=1,1\n", 3, 255,
         NOTHING_TO_SEND + NO_RESET +
             "\nThe high pointers in ABC.HGH were not brought up to date.\n",
         true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board_setup b;
        if (c.reset >= 0) b.reset_standin(c.reset);
        b.cfg(c.cfg);
        if (c.hgh >= 0) b.hgh(c.hgh);
        auto r = b.run({"EXPORT", "ABC"});
        std::string tail = b.with_dirs(c.tail);
        // rfind with position 0 looks at the very start only, so this asks whether the output
        // begins with the banner.
        EXPECT_EQ(r.out.rfind(BANNER, 0), 0u) << r.out;
        // The min keeps substr in range when the output is shorter than the tail: with 10
        // characters against 40 it starts at 0, and the comparison fails with the whole output
        // shown.
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(fs::is_directory(b.start / "WORK"), c.work);
        if (c.work && c.reset >= 0) {
            EXPECT_TRUE(fs::is_empty(b.start / "WORK"));
        }
        EXPECT_EQ(b.reset_log(), c.calls);
    }
}

TEST(Driver, RunEmptiesLeftoverWorkAndPassesResetStatus) {
    board_setup b;
    // 7 is none of the statuses lobrax ends with by itself in these tests (0, 1, 255), so it can
    // only have come from reset.exe.
    b.reset_standin(7);
    b.cfg("CONF=1,1\nCONF=3,9\n");
    b.hgh(3);
    write_file(b.start / "WORK" / "OLD.MSG", "stale");
    // Emptying WORK spares names that begin with a dot, and subdirectories; only OLD.MSG has to
    // go.
    write_file(b.start / "WORK" / ".keep", "hidden");
    fs::create_directories(b.start / "WORK" / "sub");
    // Lower case on the command line still finds ABC.CFG and reaches reset.exe as ABC.
    auto r = b.run({"export", "abc"});
    EXPECT_EQ(r.out.substr(0, BANNER.size()), BANNER);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(b.reset_log(), "ABC\n");
    EXPECT_FALSE(fs::exists(b.start / "WORK" / "OLD.MSG"));
    EXPECT_TRUE(fs::exists(b.start / "WORK" / ".keep"));
    EXPECT_TRUE(fs::is_directory(b.start / "WORK" / "sub"));
}

TEST(Driver, WorkCannotBeCreated) {
    board_setup b;
    b.reset_standin(0);
    b.cfg("CONF=1,1\n");
    b.hgh(3);
    write_file(b.start / "WORK", "a plain file in the way");
    auto r = b.run({"EXPORT", "ABC"});
    EXPECT_EQ(r.out, BANNER + "Unable to create WORK directory!\n\n" + (b.start / "WORK").string() +
                         " is in the way: it is not a directory. Remove it and run again.\n\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Driver, BoardFilesInOtherLetterCaseAreFound) {
    board_setup b;
    b.reset_standin(0);
    // The file is renamed before its directory, as its old path no longer exists once MWORK has
    // become mwork.
    fs::rename(b.kestal / "MWORK" / "MCONF.DAT", b.kestal / "MWORK" / "mconf.dat");
    fs::rename(b.kestal / "MWORK", b.kestal / "mwork");
    fs::rename(b.kestal / "SYSDAT1.DAT", b.kestal / "Sysdat1.Dat");
    b.cfg("CONF=3,1\n");
    b.hgh(3);
    auto r = b.run({"EXPORT", "ABC"});
    EXPECT_EQ(r.status, 0) << r.out;
    // A run that missed mwork and made a directory of its own would have left an MWORK beside it.
    EXPECT_FALSE(fs::exists(b.kestal / "MWORK"));
}

// In a child about to run a program: from now on fcntl's open file
// description lock commands fail with EINVAL, as on a kernel without them.
// False where the filter cannot be set up.
bool without_ofd_locks() {
    // Loads fcntl's command and tests it against the range F_OFD_GETLK to F_OFD_SETLKW, 36 to 38
    // on Linux. Command 37 passes both jumps and reaches the instruction right after this list; 35
    // skips two and 39 skips one, and both land one instruction further on. So fail_syscall has to
    // follow the list with the failing return first and the allowing one second. Ordinary fcntl
    // locks are not touched.
    return fail_syscall(__NR_fcntl, EINVAL,
                        {
                            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
                            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, F_OFD_GETLK, 0, 2),
                            BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, F_OFD_SETLKW, 1, 0),
                        });
}

const std::string NO_OFD_LOCKS =
    "This kernel has no open file description locks (fcntl F_OFD_SETLK: Invalid argument), on "
    "which sharing the board's files with its nodes is built: Linux 3.15 or later has them.";

// Where the kernel lacks the locks, lobrax and reset.exe say so at once and
// touch nothing, instead of waiting on every open and blaming another program.
TEST(LockKind, MissingLocksEndTheRunWithTheirCause) {
    const struct {
        const char *program;
        std::vector<std::string> args;
        std::string out; // after the banner, if any
    } cases[] = {
        {"lobrax", {"EXPORT", "ABC"}, BANNER + "\n" + NO_OFD_LOCKS + "\n\n"},
        {"reset.exe", {"ABC"}, "reset.exe: " + NO_OFD_LOCKS + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        board_setup b;
        b.reset_standin(0);
        b.cfg("CONF=1,1\n");
        b.hgh(1); // out of step: lobrax would call reset.exe
        // Taken before the run, to show at the end that the board's file is the same byte for
        // byte.
        auto board_before = read_file(b.kestal / "MWORK" / "MCONF.DAT");
        std::vector<std::string> argv = {bin(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = tu::run(argv, b.start.string(), b.bin.string(), [&] {
            setenv("LOBRAX_RETRY", "2,10", 1); // the waits, were there any, short
            // The child cannot skip the test itself, so it reports with a status that neither
            // program is expected to give. _exit leaves out the exit handlers and unwritten output
            // it inherited from the test.
            if (!without_ofd_locks()) _exit(125);
        });
        // GTEST_SKIP returns from the whole test, so the second program is not tried either.
        if (r.status == 125) GTEST_SKIP() << "no seccomp filter here";
        EXPECT_EQ(undated(r.out), c.out);
        EXPECT_EQ(r.status, 1);
        // Still the single pointer from hgh(1): nothing has brought the file up to three
        // conferences, 12 bytes.
        EXPECT_EQ(fs::file_size(b.start / "ABC.HGH"), 4u);
        EXPECT_FALSE(fs::exists(b.start / "WORK"));
        EXPECT_EQ(b.reset_log(), "");
        EXPECT_EQ(read_file(b.kestal / "MWORK" / "MCONF.DAT"), board_before);
    }
}

// What the probe makes of each outcome of its lock attempt.
TEST(LockKind, VerdictNamesTheCause) {
    // An empty answer means there is nothing to complain of; 0 is a lock that was obtained.
    EXPECT_EQ(os_lock_kind_verdict(0, "/srv/bbs"), "");
    // Held elsewhere: the locks work.
    EXPECT_EQ(os_lock_kind_verdict(EAGAIN, "/srv/bbs"), "");
    // POSIX lets fcntl report a conflicting lock as either EACCES or EAGAIN, so both count as held
    // elsewhere.
    EXPECT_EQ(os_lock_kind_verdict(EACCES, "/srv/bbs"), "");
    // A kernel without the locks lacks them everywhere, so this message names no directory; ENOLCK
    // concerns one place and names it.
    EXPECT_EQ(os_lock_kind_verdict(EINVAL, "/srv/bbs"), NO_OFD_LOCKS);
    EXPECT_EQ(os_lock_kind_verdict(ENOLCK, "/srv/bbs"),
              "Record locks do not work in /srv/bbs (fcntl F_OFD_SETLK: No locks available): the "
              "board's files cannot be shared with its nodes there.");
    temp_dir d;
    EXPECT_EQ(os_lock_kind_problem(d.str().c_str()), "");
    // A missing directory is not a fault of the locks, so the probe stays silent about it.
    EXPECT_EQ(os_lock_kind_problem((d / "missing").c_str()), "");
}

// The program-running convention, with the work directory current: a file of
// the same name that a packet brought into WORK is never the one run.
TEST(RunProgram, PlantedProgramInWorkIsNotRun) {
    temp_dir root;
    fs::path start = root / "start", bin = root / "bin";
    fs::create_directories(start / "WORK");
    fs::create_directories(bin);
    // A name the build directory, where this test program lies, does not have.
    write_script(start / "WORK" / "unpack.exe", "touch " + (root / "planted").string());
    write_script(bin / "unpack.exe", "touch " + (root / "real").string() + "; exit 4");
    std::string old = fs::current_path();
    fs::current_path(start);
    // Must run while start is current: called from inside WORK, it would take WORK for the start
    // directory, where the planted program lies.
    os_init();
    fs::current_path(start / "WORK");
    // Copied into a string, since the pointer getenv gives may no longer be good after setenv.
    std::string oldpath = getenv("PATH");
    // The "." now means WORK, so a plain search of PATH would meet the planted program before the
    // one in bin.
    setenv("PATH", (".:" + bin.string()).c_str(), 1);
    int r = os_run("unpack.exe", {"x"});
    // PATH and the current directory belong to the whole test process, so both are put back before
    // anything is checked.
    setenv("PATH", oldpath.c_str(), 1);
    fs::current_path(old);
    EXPECT_EQ(r, 4);
    EXPECT_TRUE(fs::exists(root / "real"));
    EXPECT_FALSE(fs::exists(root / "planted"));
}

TEST(RunProgram, StartDirectoryComesFirstAndSignalsFail) {
    temp_dir root;
    fs::path bin = root / "bin";
    fs::create_directories(bin);
    write_script(root / "stop.exe", "kill -9 $$");
    // Were PATH searched before the start directory, this one would run and give 0.
    write_script(bin / "stop.exe", "exit 0");
    std::string old = fs::current_path();
    fs::current_path(root.path);
    os_init();
    std::string oldpath = getenv("PATH");
    setenv("PATH", bin.string().c_str(), 1);
    int killed = os_run("stop.exe", {"ABC"});
    int missing = os_run("nothing.exe", {});
    setenv("PATH", oldpath.c_str(), 1);
    fs::current_path(old);
    // Death by a signal is given as the shell does, 128 plus its number: 137 for signal 9.
    EXPECT_EQ(killed, 128 + 9);
    // Outside the 0 to 255 of an exit status, so a program that was not found cannot be taken for
    // one that failed.
    EXPECT_EQ(missing, -1);
}

} // namespace
