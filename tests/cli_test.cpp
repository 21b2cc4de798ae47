// The command lines of the installed programs: --help and --version for each,
// and wrong arguments refused, with nothing left behind.
#include "test_util.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// The two loop tests below run each program named here in a new directory and compare its exit
// status, both output streams and what is left on disk. A name serves twice: tu::bin turns it into
// the program to run, and the same spelling, .exe included, must come back in the text. The table
// of wrong calls further down is separate, so a program added here gets no refusal rows by itself.
const char *const PROGRAMS[] = {"lobrax",         "reset.exe",       "pkzip.exe",
                                "pkunzip.exe",    "lobrax-inspect",  "lobrax-demo-gen",
                                "lobrax-hub",     "lobrax-call"};

// compare clamps the length to what s holds, so an s shorter than head is unequal rather than read
// past its end; an empty head matches anything.
bool starts_with(const std::string &s, const std::string &head) {
    return s.compare(0, head.size(), head) == 0;
}

TEST(Cli, HelpIsUsageOnStandardOutput) {
    for (const char *name : PROGRAMS) {
        SCOPED_TRACE(name);
        tu::temp_dir tmp;
        tu::run_result r = tu::run_tool({tu::bin(name), "--help"}, tmp.path);
        EXPECT_EQ(r.status, 0) << r.err;
        // The space after the name keeps a longer name from passing for a shorter one: "Usage:
        // lobrax-hub " does not begin with "Usage: lobrax ".
        EXPECT_TRUE(starts_with(r.out, "Usage: " + std::string(name) + " ")) << r.out;
        EXPECT_NE(r.out.find("--help, --version"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(tmp.path)); // no archive or demo named --help
    }
}

TEST(Cli, VersionIsOneLine) {
    for (const char *name : PROGRAMS) {
        SCOPED_TRACE(name);
        tu::temp_dir tmp;
        tu::run_result r = tu::run_tool({tu::bin(name), "--version"}, tmp.path);
        EXPECT_EQ(r.status, 0) << r.err;
        // LOBRAX_VERSION has to be a string literal, since it is joined to its neighbours at
        // compile time. Comparing the whole text, newline included, is what rules out a second
        // line.
        EXPECT_EQ(r.out, std::string(name) + " (Lobrax) " LOBRAX_VERSION "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(fs::is_empty(tmp.path));
    }
}

// One refused call. In the rows below, status 1 goes with a message on standard output and status
// 2 with one on standard error.
struct wrong_call {
    const char *program;
    std::vector<std::string> args;
    int status;
    bool on_stderr;      // where the message goes; the other stream stays empty
    const char *message; // how the message starts
};

TEST(Cli, WrongArgumentsAreRefusedAndLeaveNothing) {
    const wrong_call calls[] = {
        {"pkzip.exe", {}, 1, false, "usage: pkzip.exe <archive> *.*\n"},
        {"pkzip.exe", {"--help", "x.zip"}, 1, false, "usage: pkzip.exe <archive> *.*\n"},
        {"pkzip.exe", {"x.zip", "--version"}, 1, false, "usage: pkzip.exe <archive> *.*\n"},
        {"pkunzip.exe", {}, 1, false, "usage: pkunzip.exe <archive>\n"},
        {"pkunzip.exe", {"--help", "x.zip"}, 1, false, "usage: pkunzip.exe <archive>\n"},
        {"pkunzip.exe",
         {"--max-bytes", "--help", "x.zip"},
         1,
         false,
         "pkunzip: --max-bytes needs a number of bytes\n"},
        {"lobrax-inspect", {"--help", "confs"}, 2, true, "usage: lobrax-inspect confs"},
        {"lobrax-inspect", {"confs", "--version", "x"}, 2, true, "usage: lobrax-inspect confs"},
        {"reset.exe", {"--bogus", "HUB"}, 1, false, "reset.exe: unknown option --bogus\n"},
        {"lobrax-demo-gen", {}, 2, true, "usage: lobrax-demo-gen <dir>\n"},
        {"lobrax-demo-gen", {"--help", "demo"}, 2, true, "usage: lobrax-demo-gen <dir>\n"},
        {"lobrax-demo-gen", {"-x"}, 2, true, "lobrax-demo-gen: unknown option -x "},
        {"lobrax-demo-gen", {"--fresh"}, 2, true, "lobrax-demo-gen: unknown option --fresh "},
        {"lobrax-demo-gen", {"-"}, 2, true, "lobrax-demo-gen: unknown option - "},
        {"lobrax-hub", {}, 2, true, "usage: lobrax-hub <ID> add"},
        {"lobrax-hub", {"--help", "list"}, 2, true, "usage: lobrax-hub <ID> add"},
        {"lobrax-hub", {"HUB", "list", "--version"}, 2, true, "usage: lobrax-hub <ID> add"},
        {"lobrax-hub", {"HUB", "cancel"}, 2, true, "usage: lobrax-hub <ID> add"},
        {"lobrax-call", {}, 1, false, "Usage: lobrax-call <ID>\n"},
        {"lobrax-call", {"--help", "HUB"}, 1, false, "Usage: lobrax-call <ID>\n"},
        {"lobrax-call", {"HUB", "--version"}, 1, false, "Usage: lobrax-call <ID>\n"},
    };
    for (const wrong_call &c : calls) {
        SCOPED_TRACE(std::string(c.program) + " " + testing::PrintToString(c.args));
        tu::temp_dir tmp;
        std::vector<std::string> argv = {tu::bin(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        tu::run_result r = tu::run_tool(argv, tmp.path);
        EXPECT_EQ(r.status, c.status);
        const std::string &said = c.on_stderr ? r.err : r.out;
        const std::string &other = c.on_stderr ? r.out : r.err;
        EXPECT_TRUE(starts_with(said, c.message)) << said;
        EXPECT_EQ(other, "");
        // Rows without arguments have no args[0] to look at.
        if (!c.args.empty()) {
            EXPECT_FALSE(fs::exists(tmp / c.args[0]));
        }
        EXPECT_TRUE(fs::is_empty(tmp.path));
    }
}

// A name that looks like an option is still a directory when it cannot be
// taken for one.
TEST(Cli, DemoGenWritesIntoADashDirectoryGivenAsAPath) {
    tu::temp_dir tmp;
    // The leading ./ makes the difference: a bare -x is refused as an unknown option in the table
    // above. The files still land in -x, because ./-x is the same path.
    tu::run_result r = tu::run_tool({tu::bin("lobrax-demo-gen"), "./-x"}, tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(tmp / "-x" / "DEMO.CFG"));
    EXPECT_TRUE(fs::is_regular_file(tmp / "-x" / "DEMO.QWK"));
}

// The helpers take --help and --version only as their one argument: where
// lobrax's calling convention has an archive, the word is an archive.
TEST(Cli, HelperOptionWordsInAnArchivePlaceNameTheArchive) {
    tu::temp_dir tmp;
    tu::write_file(tmp / "pack" / "MESSAGES.DAT", std::string(128, ' '));
    tu::run_result z = tu::run_tool({tu::bin("pkzip.exe"), "--version", "*.*"}, tmp / "pack");
    EXPECT_EQ(z.status, 0) << z.out;
    EXPECT_EQ(z.out, "added MESSAGES.DAT\n");
    // An ASSERT, because copy_file below throws when its source is missing.
    ASSERT_TRUE(fs::is_regular_file(tmp / "pack" / "--version"));

    fs::create_directories(tmp / "out");
    // A separate directory, so that the MESSAGES.DAT read at the end can only come out of the
    // archive, not be the file that was packed.
    fs::copy_file(tmp / "pack" / "--version", tmp / "out" / "--help");
    // Here 1000 is the value of --max-bytes and --help is the archive; the 128 bytes extracted are
    // under that limit.
    tu::run_result u =
        tu::run_tool({tu::bin("pkunzip.exe"), "--max-bytes", "1000", "--help"}, tmp / "out");
    EXPECT_EQ(u.status, 0) << u.out;
    EXPECT_EQ(u.out, "extracted MESSAGES.DAT (128 bytes)\n");
    EXPECT_EQ(tu::read_file(tmp / "out" / "MESSAGES.DAT"), std::string(128, ' '));
}

} // namespace
