// reset.exe end to end, the start-up checks of the driver against it, and
// what the high pointers and the hand-off promise across runs.
#include <gtest/gtest.h>

#include "gen_board.h"
#include "handoff.h"
#include "qwk_blocks.h"
#include "test_util.h"

#include <map>

namespace {

using namespace tu;

// Shared by the HUB.CFG of both boards below. Each entry ends in a newline because the CONF= lines
// are appended straight after it.
const std::string NAMES = "HSYSOP=Hub Op\nHTAG=Hub\nLSYSOP=Local Op\nLTAG=Here\n";

// A board of three conferences whose newest message numbers are set by hand in MCONF.DAT, with no
// messages behind them. The hub maps conference 1 only, yet the tests expect a pointer for all
// three, since HUB.HGH follows the board and not the mapping.
struct setup {
    temp_dir root;
    fs::path start, kestal;
    setup() {
        start = root / "start";
        kestal = root / "kestal";
        fs::create_directories(start);
        make_board(kestal, {"One", "Two", "Three"});
        // The records make_board wrote are read back and changed in place, so their other fields
        // stay as they were. The numbers cover an ordinary conference, an empty one, and one above
        // 65535, which would be cut short if a pointer were held in 16 bits.
        auto mc = read_records<messconf>(kestal / "MWORK" / "MCONF.DAT");
        mc[0].highest = 5;
        mc[1].highest = 0;
        mc[2].highest = 70000;
        write_records(kestal / "MWORK" / "MCONF.DAT", mc);
        write_file(start / "HUB.CFG", "KESTAL=" + kestal.string() + "\n" + NAMES + "CONF=1,1\n");
    }
    run_result run(const std::vector<std::string> &args) {
        return tu::run(args, start.string(), LOBRAX_BIN_DIR);
    }
};

// The old file is 40 bytes, so ten 4-byte pointers of 0x7f7f7f7f, each above any newest message
// here. The first three must come down to 5, 0 and 70000 and the other seven must go, which also
// shows that the file is shortened. The ID is given in lower case and still finds HUB.CFG.
TEST(Reset, WritesOnePointerPerConference) {
    setup s;
    write_file(s.start / "HUB.HGH", std::string(40, '\x7f')); // longer than it should be
    auto r = s.run({bin("reset.exe"), "hub"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_records<int32_t>(s.start / "HUB.HGH"), (std::vector<int32_t>{5, 0, 70000}));
}

TEST(Reset, Failures) {
    setup s;
    auto r = s.run({bin("reset.exe"), "OTHER"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Unable to find OTHER.CFG"), std::string::npos) << r.out;
    // Without its directory MCONF.DAT cannot be opened. The check after the run makes sure that
    // reset.exe did not create an empty one in its place.
    fs::remove_all(s.kestal / "MWORK");
    r = s.run({bin("reset.exe"), "HUB"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Unable to open"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(s.kestal / "MWORK" / "MCONF.DAT"));
    r = s.run({bin("reset.exe")});
    EXPECT_EQ(r.status, 1);
}

// The driver finds the counts out of step, runs the real reset.exe, and goes on.
TEST(Reset, DriverRunsItOnMismatchAndAtTheEnd) {
    // No HUB.HGH is written here, so the driver finds no pointers for a board of three
    // conferences. That counts as a mismatch too, and the export still ends with status 0 once
    // reset.exe has made the file.
    setup s;
    auto r = s.run({bin("lobrax"), "EXPORT", "HUB"});
    EXPECT_NE(
        r.out.find(
            "Conference setup doesn't agree with HUB.HGH\nCalling Reset to update HUB.HGH\n\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_records<int32_t>(s.start / "HUB.HGH"), (std::vector<int32_t>{5, 0, 70000}));
}

// A board whose conferences hold messages: conference 1 numbers 1..8, where 5
// is not marked for the network and 6 is deleted; conference 2 numbers 1..4;
// conference 3, which the hub does not map, 1..5.
struct pointer_board {
    temp_dir root;
    fs::path start, kestal;
    pointer_board() {
        start = root / "start";
        kestal = root / "kestal";
        fs::create_directories(start);
        make_board(kestal, {"One", "Two", "Three"});
        std::string entry = text_entry(tu::stored_text({"a message"}));
        for (int c = 1; c <= 3; c++)
            for (int n = 1; n <= (c == 1 ? 8 : c == 2 ? 4 : 5); n++) {
                // The last argument is the network mark. Message 5 without it and message 6
                // deleted form a gap that a pointer may cross with no hand-off: from 4 it moves to
                // 6 and stops before 7, which still waits to be sent.
                messptr m = local_msg(n, "Mary Jones", "All", "Local", n == 5 && c == 1 ? 0 : 1);
                if (c == 1 && n == 6) m.deld = 1;
                add_message(kestal, c, m, entry);
            }
        write_file(start / "HUB.CFG",
                   "KESTAL=" + kestal.string() + "\n" + NAMES + "CONF=1,1\nCONF=2,2\n");
    }
    run_result run(const std::vector<std::string> &args) const {
        return tu::run(args, start.string(), LOBRAX_BIN_DIR);
    }
};

using handed = std::map<int, std::vector<std::pair<int32_t, int32_t>>>;

// Builds the text through the program's own insert and line functions, so the check value at the
// end of each line is right. Tests that need a damaged line append it by hand. Both ends of a
// range are included.
std::string handoff_text(const handed &h) {
    handoff_set set;
    for (const auto &[c, ranges] : h)
        for (auto [a, b] : ranges) handoff_insert(set, c, a, b);
    return handoff_lines(set);
}

// The hand-off left in dir, as ranges; "absent" when there is no file.
std::string handoff_left(const fs::path &dir) {
    if (!fs::exists(dir / "HUB.HND")) return "absent";
    // handoff_read is given only the directory; the ID comes from the global host_id, which has to
    // be set before the call.
    strcpy(host_id, "HUB");
    handoff_set set;
    int ignored = 0;
    // The count of damaged lines is dropped here, so a file with some good lines shows just those.
    // A file that reads well but holds no range gives an empty string, which is not the same as
    // "absent".
    if (handoff_read(dir.c_str(), set, &ignored) != 1) return "unreadable";
    std::string out;
    for (const auto &[c, ranges] : set)
        for (auto [a, b] : ranges)
            out += std::to_string(c) + ":" + std::to_string(a) + "-" + std::to_string(b) + " ";
    return out;
}

// The lines are a stored format: their exact text, and the extremes read
// back as written.
TEST(Reset, HandOffLinesKeepTheirTextAndReadBack) {
    EXPECT_EQ(handoff_text({{3, {{100, 100}}}}), "C 3 100 100 52f16498\n");
    temp_dir d;
    strcpy(host_id, "HUB");
    // The second range ends at the largest 32-bit signed number, where stepping one past the end
    // would overflow. It must also stay apart from 1-9 in the same conference.
    handed wide = {{1, {{1, 9}, {2147483646, 2147483647}}}, {65535, {{5, 5}}}};
    write_file(d / "HUB.HND", handoff_text(wide));
    EXPECT_EQ(handoff_left(d.path), "1:1-9 1:2147483646-2147483647 65535:5-5 ");
}

// Each case gives the pointers and hand-off before a run of reset.exe and what must be left after
// it. Take the second case: conference 1 starts at 3, 4 is handed off, 5 and 6 are not for
// sending, 7 is handed off and 8 waits, so the pointer stops at 7. Conference 2 goes from 1 over 2
// and 3 and stops before 4. Conference 3 is not mapped, so nothing in it waits and its pointer
// goes to 5.
TEST(Reset, PointersMoveOnlyOverWhatIsHandled) {
    // An empty hand-off is a case of its own: it lets pointers pass what is not for the network,
    // while a missing file leaves them where they are. So "no file" needs a mark other than the
    // empty string.
    const std::string NONE = "<none>";
    struct {
        const char *name;
        std::vector<int32_t> before;
        std::string handoff; // NONE: no file
        std::vector<std::string> args;
        int status;
        // A run that fails must leave the file untouched, so in the cases with status 1 these
        // equal the pointers before.
        std::vector<int32_t> after;
        std::string left;   // the hand-off afterwards
        std::string output; // a line the run prints
    } cases[] = {
        {"no hand-off: every pointer kept", {3, 1, 2}, NONE, {}, 0, {3, 1, 2}, "absent", ""},
        {"hand-off: up to the first network message not handled",
         {3, 1, 2},
         handoff_text({{1, {{4, 4}, {7, 7}}}, {2, {{2, 3}}}}),
         {},
         0,
         {7, 3, 5},
         "absent",
         ""},
        {"handled above a waiting message stays handed off",
         {3, 1, 2},
         handoff_text({{1, {{5, 8}}}, {2, {{4, 4}}}}),
         {},
         0,
         {3, 1, 5},
         "1:5-8 2:4-4 ",
         ""},
        {"an empty hand-off passes over what is not for the network",
         {4, 4, 0},
         "",
         {},
         0,
         {6, 4, 5},
         "absent",
         ""},
        {"stale: numbers at or below the pointers, a cut line, a bad check",
         {7, 3, 5},
         handoff_text({{1, {{4, 7}}}, {2, {{2, 3}}}}) + "C 2 4 4 00000000\nC 1 8",
         {},
         0,
         {7, 3, 5},
         "absent",
         "2 damaged lines left out"},
        {"an import that did not end: what it named stays, below the pointer too",
         {3, 1, 2},
         handoff_text({{2, {{2, 3}}}}) + HANDOFF_IMPORT_BEGUN + handoff_text({{1, {{4, 4}}}}),
         {},
         0,
         {6, 3, 5},
         "1:4-4 ",
         ""},
        {"an import that ended: nothing below the pointer stays",
         {3, 1, 2},
         HANDOFF_IMPORT_BEGUN + handoff_text({{1, {{4, 4}}}}) + HANDOFF_IMPORT_ENDED,
         {},
         0,
         {6, 1, 5},
         "absent",
         ""},
        {"a leftover temporary file is not a hand-off",
         {3, 1, 2},
         NONE,
         {},
         0,
         {3, 1, 2},
         "absent",
         ""},
        {"conference count grown: new ones at their newest",
         {3},
         NONE,
         {},
         0,
         {3, 4, 5},
         "absent",
         ""},
        {"conference count shrunk: the rest dropped",
         {3, 1, 2, 9, 9},
         NONE,
         {},
         0,
         {3, 1, 2},
         "absent",
         ""},
        {"a pointer above the newest message comes down to it",
         {20, 1, 2},
         NONE,
         {},
         0,
         {8, 1, 2},
         "absent",
         "the pointer of conference 1 was 20, above its newest message; now 8"},
        {"--all: everything handled",
         {3, 1, 2},
         handoff_text({{1, {{5, 8}}}}),
         {"--all"},
         0,
         {8, 4, 5},
         "absent",
         ""},
        {"--set: one pointer, the others as without it",
         {3, 1, 2},
         NONE,
         {"--set", "1=0", "--set", "3=5"},
         0,
         {0, 1, 5},
         "absent",
         ""},
        {"--set a conference that does not exist",
         {3, 1, 2},
         NONE,
         {"--set", "4=1"},
         1,
         {3, 1, 2},
         "absent",
         "conference 4 does not exist (the board has 3)"},
        {"--set above the newest message",
         {3, 1, 2},
         NONE,
         {"--set", "2=5"},
         1,
         {3, 1, 2},
         "absent",
         "5 is above the newest message of conference 2 (4)"},
        {"--set without a number",
         {3, 1, 2},
         NONE,
         {"--set", "2"},
         1,
         {3, 1, 2},
         "absent",
         "--set wants <conference>=<number>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pointer_board b;
        write_records(b.start / "HUB.HGH", c.before);
        if (c.handoff != NONE) write_file(b.start / "HUB.HND", c.handoff);
        // The extra file is chosen by the word "temporary" in the case's name, so renaming that
        // case would quietly take away what it tests. The file names 4 to 8 as handled; if it were
        // read, conference 1 would move from 3 to 8.
        if (std::string(c.name).find("temporary") != std::string::npos)
            write_file(b.start / "HUB.HN$", handoff_text({{1, {{4, 8}}}}));
        std::vector<std::string> args = {bin("reset.exe")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("hub");
        auto r = b.run(args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(read_records<int32_t>(b.start / "HUB.HGH"), c.after);
        EXPECT_EQ(handoff_left(b.start), c.left);
        // An empty expected output is found at position 0, so cases that name no line pass here.
        EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("HUB.HGH updated: 3 conference pointers"), std::string::npos);
        }
    }
}

TEST(Reset, UsageAndVersion) {
    pointer_board b;
    auto r = b.run({bin("reset.exe"), "--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 matches only at the very start, so nothing may be printed before the
    // usage line.
    EXPECT_EQ(r.out.rfind("Usage: reset.exe [--all] [--set <conference>=<number>]... <ID>\n", 0),
              0u)
        << r.out;
    r = b.run({bin("reset.exe"), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "reset.exe (Lobrax) " LOBRAX_VERSION "\n");
    r = b.run({bin("reset.exe"), "--bogus", "HUB"});
    EXPECT_EQ(r.status, 1);
    // pointer_board writes no HUB.HGH, so its absence shows that none of the three calls, the
    // refused option included, went on to the pointers.
    EXPECT_FALSE(fs::exists(b.start / "HUB.HGH"));
}

// A conference added to the board: the messages waiting in the others are
// still sent, and the new one starts at its newest message.
TEST(Reset, ANewConferenceKeepsTheOthersWaitingMail) {
    pointer_board b;
    // Two pointers for three conferences. Reset keeps 6 and 4 and adds 5 for the third; the export
    // then sends 7 and 8 of conference 1, the two messages expected, and moves that pointer to 8.
    write_records(b.start / "HUB.HGH", std::vector<int32_t>{6, 4});
    auto r = b.run({bin("lobrax"), "EXPORT", "HUB"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Calling Reset to update HUB.HGH"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exported 2 messages from 1 conference"), std::string::npos) << r.out;
    EXPECT_EQ(read_records<int32_t>(b.start / "HUB.HGH"), (std::vector<int32_t>{8, 4, 5}));
    EXPECT_EQ(handoff_left(b.start), "absent");
}

// Subjects of the messages in a reply packet, in order.
std::vector<std::string> packet_subjects(const fs::path &rep, const fs::path &into) {
    std::string msg = unpack(rep, into, fs::path(rep).stem().string() + ".MSG");
    std::vector<std::string> out;
    // The first 128-byte block is not a message, so the walk starts at the second. A header block
    // comes first in each message, and its block count leads to the next one.
    for (size_t at = 128; at + 128 <= msg.size();) {
        PCB12_Header h;
        memcpy(&h, msg.data() + at, 128);
        // The field is 25 characters padded with spaces and has no terminator, so its length is
        // given. If it is all spaces, find_last_not_of gives npos, which plus one is 0, and the
        // whole string is erased.
        std::string subj(h.Subj, 25);
        subj.erase(subj.find_last_not_of(' ') + 1);
        out.push_back(subj);
        // The count includes the header block, so 3 means 384 bytes on. A count of zero, or one
        // that is not a number, is taken as 1; otherwise the loop would stay on the same block for
        // ever.
        at += 128 * size_t(std::max(1, atoi(std::string(h.Blocks, 6).c_str())));
    }
    return out;
}

// No echo: what a hub sent is never sent back to it, even above its pointer
// while a local message below still waits; what came from one hub goes on to
// the other, which is how a board links two networks.
TEST(Reset, NothingGoesBackToTheHubItCameFromAndAllGoesToTheOther) {
    // Two hubs with the same ID work on one board from separate start directories, each with its
    // own pointers and hand-off. The copied HUB.CFG names the same KESTAL path, so both imports
    // store into the same conferences.
    pointer_board b;
    fs::path start_b = b.root / "startB";
    fs::create_directories(start_b);
    write_file(start_b / "HUB.CFG", read_file(b.start / "HUB.CFG"));
    // Local message 8 of conference 1 waits for both hubs.
    for (const fs::path &d : {b.start, start_b})
        write_records(d / "HUB.HGH", std::vector<int32_t>{7, 4, 5});
    // The directory decides which of the two hubs a run is for, since both are called HUB.
    auto run_in = [&](const fs::path &d, const char *what) {
        return tu::run({bin("lobrax"), what, "HUB"}, d.string(), LOBRAX_BIN_DIR);
    };
    write_qwk(b.start / "HUB.QWK",
              {qwk_msg(1, ' ', "All", "Far Away", "From A", {"sent by hub A"})});
    write_qwk(start_b / "HUB.QWK",
              {qwk_msg(1, ' ', "All", "Far Away", "From B", {"sent by hub B"})});
    // The order of the imports fixes the numbers: the message from hub A becomes 9 in conference 1
    // and the one from hub B becomes 10. Both must be stored before either export, or the first
    // export would have nothing from the other hub to send.
    ASSERT_EQ(run_in(b.start, "IMPORT").status, 0);
    ASSERT_EQ(run_in(start_b, "IMPORT").status, 0);
    // Each pointer waits below the local message; what came in is handed off.
    EXPECT_EQ(read_records<int32_t>(b.start / "HUB.HGH"), (std::vector<int32_t>{7, 4, 5}));
    EXPECT_EQ(handoff_left(b.start), "1:9-9 ");
    EXPECT_EQ(handoff_left(start_b), "1:10-10 ");

    ASSERT_EQ(run_in(b.start, "EXPORT").status, 0);
    ASSERT_EQ(run_in(start_b, "EXPORT").status, 0);
    // From pointer 7, hub A gets 8 (local) and 10 (from B) but not 9, which its own hand-off
    // names. Hub B gets 8 and 9 and skips 10.
    EXPECT_EQ(packet_subjects(b.start / "HUB.REP", b.root / "repA"),
              (std::vector<std::string>{"Local", "From B"}));
    EXPECT_EQ(packet_subjects(start_b / "HUB.REP", b.root / "repB"),
              (std::vector<std::string>{"Local", "From A"}));
    for (const fs::path &d : {b.start, start_b}) {
        // With the waiting message sent, each pointer can pass the handed-off number as well and
        // reaches 10. The hand-off then has nothing left above the pointer and its file goes away.
        EXPECT_EQ(read_records<int32_t>(d / "HUB.HGH"), (std::vector<int32_t>{10, 4, 5}));
        EXPECT_EQ(handoff_left(d), "absent");
    }
    // And a second export sends nothing more.
    for (const fs::path &d : {b.start, start_b}) {
        fs::remove(d / "HUB.REP");
        auto r = run_in(d, "EXPORT");
        EXPECT_NE(r.out.find("Exported 0 messages"), std::string::npos) << r.out;
    }
}

} // namespace
