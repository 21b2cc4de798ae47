// A sysop's first day, through the built programs: the previews of the next
// export and of an import, runs that explain themselves, packets that cannot
// be unpacked, the helpers found beside the program, and -h everywhere.
#include "handoff.h"
#include "site_util.h"

#include <gtest/gtest.h>

namespace {

using namespace tu;

run_output inspect_in(const site &s, std::vector<std::string> args) {
    args.insert(args.begin(), bin("lobrax-inspect"));
    return run_tool(args, s.start);
}

// ---- Previews ----------------------------------------------------------------------------

// Conference 1 has network messages above its pointer (one deleted, one not
// marked, one handed off), conference 2 nothing new; a reply packet waits.
void pending_site(const site &s) {
    gen_board b = small_board(2);
    auto msg = [](int32_t number, const std::string &subject, int16_t echo, int16_t deld = 0) {
        gen_msg m{1,     number,  "01/16/95 10:00",    "John Smith",
                  "All", subject, {"text " + subject}, echo};
        m.deld = deld;
        return m;
    };
    b.messages.push_back(msg(4, "Four", 1));
    b.messages.push_back(msg(5, "Five", 1, 1));
    b.messages.push_back(msg(6, "Six", 0));
    b.messages.push_back(msg(7, "Seven", 1));
    b.messages.push_back(msg(8, "Eight", 1));
    b.messages.push_back(msg(9, "Nine", 1));
    b.messages.push_back(msg(10, "Ten", 1));
    write_site(s, b, {});
    write_records(s.start / "HUB.HGH", std::vector<int32_t>{3, 3});
    handoff_set handed;
    handoff_insert(handed, 1, 8, 8);
    write_file(s.start / "HUB.HND", handoff_lines(handed));
    write_zip(s.start / "HUB.REP", {{"HUB.MSG", qwk_reply_msg(packet_of({1, 2}), "HUB")}});
}

TEST(Previews, PendingShowsWhatTheNextExportSendsAndWritesNothing) {
    site s;
    pending_site(s);
    snapshot before = take_snapshot(s.root.path);
    run_output r = inspect_in(s, {"pending", "hub"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "The next EXPORT HUB would send:\n"
                     "Conference 1 (Echo 1), hub conference 10: pointer 3, highest 10\n"
                     "  4 messages to send, 4 to 10\n"
                     "    4  Four\n"
                     "    7  Seven\n"
                     "    9  Nine\n"
                     "    ...\n"
                     "Conference 2 (Echo 2), hub conference 20: pointer 3, highest 3\n"
                     "  nothing to send\n"
                     "In all: 4 messages.\n"
                     "HUB.REP is waiting with 2 messages; the export adds to it.\n"
                     "HUB.HND lists, as handled for the hub (never sent):\n"
                     "  conference 1: 8\n");
    EXPECT_EQ(take_snapshot(s.root.path), before);
    EXPECT_FALSE(fs::exists(s.start / "WORK"));

    // The export then sends exactly those, after the two that waited.
    run_result e = s.lobrax("EXPORT");
    ASSERT_EQ(e.status, 0) << e.out;
    EXPECT_EQ(reply_subjects(s, "after"),
              (std::map<std::string, int>{
                  {"P1", 1}, {"P2", 1}, {"Four", 1}, {"Seven", 1}, {"Nine", 1}, {"Ten", 1}}));
}

// A first run's pointers, a text not in its file yet and a conference that
// netmail does not mark: each said as the run would meet it.
TEST(Previews, PendingSaysWhatStopsOrHoldsAnExport) {
    site s;
    gen_board b = small_board(2);
    b.confs[1].netmail = 0;
    write_site(s, b, {});
    fs::remove(s.start / "HUB.HGH");
    // Conference 1's last header points past the end of its text file.
    auto ptr = read_records<messptr>(s.mwork() / "M0001.PTR");
    ptr.back().offset = int32_t(fs::file_size(s.mwork() / "M0001.TXT")) + 100;
    write_records(s.mwork() / "M0001.PTR", ptr);
    write_records(s.start / "HUB.HGH", std::vector<int32_t>{0});

    run_output r = inspect_in(s, {"pending", "HUB"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "The next EXPORT HUB would send:\n"
                     "Conference 1 (Echo 1), hub conference 10: pointer 0, highest 3\n"
                     "  2 messages to send, 1 to 2\n"
                     "    1  Old 0\n"
                     "    2  Old 1\n"
                     "  message 3 waits for its text in M0001.TXT: the export stops before it\n"
                     "Conference 2 (Echo 2), hub conference 20: pointer 3 (new), highest 3\n"
                     "  netmail is off: messages imported into it are not marked for the "
                     "network, so they are never sent\n"
                     "  nothing to send\n"
                     "In all: 2 messages.\n"
                     "No HUB.REP is waiting.\n"
                     "HUB.HND lists nothing.\n");
    fs::remove(s.start / "HUB.HGH");
    r = inspect_in(s, {"pending", "HUB"});
    EXPECT_NE(r.out.find("(no HUB.HGH yet: the first run sets each pointer to its conference's "
                         "newest message, so older mail is not sent)\n"
                         "Conference 1 (Echo 1), hub conference 10: pointer 3 (new), highest 3\n"
                         "  nothing to send\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(s.start / "HUB.HGH"));
}

TEST(Previews, PacketAgainstCountsWhatAnImportStoresDropsAndSkips) {
    site s;
    write_site(s, small_board(2), packet_of({1, 1, 2}));
    ASSERT_EQ(s.lobrax("IMPORT").status, 0);
    // The first three again (duplicates now), one new for each conference, two unmapped.
    write_qwk(s.start / "HUB.QWK", packet_of({1, 1, 2, 1, 2, 3, 3}));
    snapshot before = take_snapshot(s.root.path);
    run_output r = inspect_in(s, {"packet", "--against", "HUB", "HUB.QWK"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "An IMPORT HUB of MESSAGES.DAT in HUB.QWK would do:\n"
              "Hub conference 10 to conference 1 (Echo 1): 3 messages, 1 stored, 2 duplicates\n"
              "Hub conference 20 to conference 2 (Echo 2): 2 messages, 1 stored, 1 duplicate\n"
              "Hub conference 30, not in the map: 2 messages skipped\n"
              "In all: 2 stored, 3 duplicates (by DUPES.CRC as it stands), 2 skipped (hub "
              "conference 30 not in the map).\n");
    EXPECT_EQ(take_snapshot(s.root.path), before);

    run_result imp = s.lobrax("IMPORT");
    ASSERT_EQ(imp.status, 0) << imp.out;
    EXPECT_NE(imp.out.find("Stored 2 messages, 3 duplicates, 2 skipped (hub conference 30 not in "
                           "the map)"),
              std::string::npos)
        << imp.out;
}

TEST(Previews, WrongCallsAreRefused) {
    site s;
    write_site(s, small_board(2), packet_of({1}));
    struct call {
        std::vector<std::string> args;
        int status;
        const char *err; // how standard error starts
    };
    const call calls[] = {
        {{"pending"}, 2, "usage: lobrax-inspect"},
        {{"packet", "--against", "HUB"}, 2, "usage: lobrax-inspect"},
        {{"pending", "A/B"}, 1, "lobrax-inspect: \"A/B\" is not a hub ID"},
        {{"packet", "--against", "HUB", "NONE.QWK"}, 1, "lobrax-inspect: cannot open NONE.QWK"},
    };
    for (const call &c : calls) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        run_output r = inspect_in(s, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

} // namespace
