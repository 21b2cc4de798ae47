// A sysop's first day, through the built programs: the previews of the next
// export and of an import, runs that explain themselves, packets that cannot
// be unpacked, the helpers found beside the program, and -h everywhere.
#include "handoff.h"
#include "site_util.h"

#include <gtest/gtest.h>
#include <regex>

namespace {

using namespace tu;

// Takes args by value, so putting the program's path in front leaves the caller's list alone. The
// tool runs in the site's start directory, which is why the tests can pass bare names such as
// HUB.QWK.
run_result inspect_in(const site &s, std::vector<std::string> args) {
    args.insert(args.begin(), bin("lobrax-inspect"));
    return run_tool(args, s.start);
}

// ---- Previews ----------------------------------------------------------------------------

// Conference 1 has network messages above its pointer (one deleted, one not
// marked, one handed off), conference 2 nothing new; a reply packet waits.
void pending_site(const site &s) {
    gen_board b = small_board(2);
    // Builds a message for conference 1. The echo argument is the network mark, 0 meaning not
    // marked, and a nonzero deld makes the message a deleted one.
    auto msg = [](int32_t number, const std::string &subject, int16_t echo, int16_t deld = 0) {
        gen_msg m{1,     number,  "01/16/95 10:00",    "John Smith",
                  "All", subject, {"text " + subject}, echo};
        m.deld = deld;
        return m;
    };
    // Seven messages go above the pointer and three must drop out: 5 is deleted, 6 has echo 0, and
    // 8 is listed in HUB.HND below. That leaves 4, 7, 9 and 10, the four messages the preview has
    // to count.
    b.messages.push_back(msg(4, "Four", 1));
    b.messages.push_back(msg(5, "Five", 1, 1));
    b.messages.push_back(msg(6, "Six", 0));
    b.messages.push_back(msg(7, "Seven", 1));
    b.messages.push_back(msg(8, "Eight", 1));
    b.messages.push_back(msg(9, "Nine", 1));
    b.messages.push_back(msg(10, "Ten", 1));
    write_site(s, b, {});
    // One int32 pointer per conference, in conference order. Both stand at 3, the newest message
    // that small_board gives a conference, so conference 2 has nothing to send and conference 1
    // starts at message 4.
    write_records(s.start / "HUB.HGH", std::vector<int32_t>{3, 3});
    handoff_set handed;
    // The last two arguments are the first and last number of a range, so this marks message 8 of
    // conference 1 alone.
    handoff_insert(handed, 1, 8, 8);
    write_file(s.start / "HUB.HND", handoff_lines(handed));
    // The reply packet already holds P1 and P2. The preview must report them as waiting, and the
    // later export must keep them beside its own messages.
    write_zip(s.start / "HUB.REP", {{"HUB.MSG", qwk_reply_msg(packet_of({1, 2}), "HUB")}});
}

TEST(Previews, PendingShowsWhatTheNextExportSendsAndWritesNothing) {
    site s;
    pending_site(s);
    // Taken once the site is complete and before the tool runs, so a difference found later can
    // only come from the preview.
    snapshot before = take_snapshot(s.root.path);
    // The hub ID is given in lower case on purpose: the output must still name HUB and find the
    // HUB files.
    run_result r = inspect_in(s, {"pending", "hub"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The range 4 to 10 runs from the first to the last message to send and spans the ones left
    // out, so it is wider than the count of 4. The listing stops after three subjects and puts
    // "..." for the fourth, Ten.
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
    // Maps each subject to how often it occurs, so a message sent twice fails as surely as a
    // missing one. Five, Six, Eight and the messages below the pointer must be absent.
    EXPECT_EQ(reply_subjects(s, "after"),
              (std::map<std::string, int>{
                  {"P1", 1}, {"P2", 1}, {"Four", 1}, {"Seven", 1}, {"Nine", 1}, {"Ten", 1}}));
}

// A first run's pointers, a text not in its file yet and a conference that
// netmail does not mark: each said as the run would meet it.
TEST(Previews, PendingSaysWhatStopsOrHoldsAnExport) {
    site s;
    gen_board b = small_board(2);
    // confs counts from 0, so index 1 is conference 2.
    b.confs[1].netmail = 0;
    write_site(s, b, {});
    fs::remove(s.start / "HUB.HGH");
    // Conference 1's last header points past the end of its text file.
    auto ptr = read_records<messptr>(s.mwork() / "M0001.PTR");
    // The last header is that of message 3. An offset 100 bytes beyond the end of M0001.TXT stands
    // for a header written before its text, and the export has to stop there, leaving 1 and 2 to
    // send.
    ptr.back().offset = int32_t(fs::file_size(s.mwork() / "M0001.TXT")) + 100;
    write_records(s.mwork() / "M0001.PTR", ptr);
    // One pointer for a board of two conferences. Conference 1 starts at 0, so its whole base is
    // considered; conference 2 has no entry, so it is shown as new with its pointer at the newest
    // message, 3.
    write_records(s.start / "HUB.HGH", std::vector<int32_t>{0});

    run_result r = inspect_in(s, {"pending", "HUB"});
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
    // With no pointer file, conference 1 is new as well and its pointer goes to 3. Messages 1 and
    // 2, listed a moment ago, are then below it, and "nothing to send" is the right answer for the
    // same board.
    fs::remove(s.start / "HUB.HGH");
    r = inspect_in(s, {"pending", "HUB"});
    EXPECT_NE(r.out.find("(no HUB.HGH yet: the first run sets each pointer to its conference's "
                         "newest message, so older mail is not sent)\n"
                         "Conference 1 (Echo 1), hub conference 10: pointer 3 (new), highest 3\n"
                         "  nothing to send\n"),
              std::string::npos)
        << r.out;
    // The preview works out the pointers a first run would set but must leave writing them to that
    // run; otherwise the real first run would no longer look like one.
    EXPECT_FALSE(fs::exists(s.start / "HUB.HGH"));
}

TEST(Previews, PacketAgainstCountsWhatAnImportStoresDropsAndSkips) {
    site s;
    write_site(s, small_board(2), packet_of({1, 1, 2}));
    // A real import comes first because the preview judges duplicates by DUPES.CRC and DUPES.IDS,
    // which this run fills with the three messages.
    ASSERT_EQ(s.lobrax("IMPORT").status, 0);
    // The first three again (duplicates now), one new for each conference, two unmapped.
    write_qwk(s.start / "HUB.QWK", packet_of({1, 1, 2, 1, 2, 3, 3}));
    // The second packet has seven messages: three for conference 1 (two seen before), two for
    // conference 2 (one seen before) and two for hub conference 30, which the map lacks. So 2
    // stored, 3 duplicates and 2 skipped must add up to 7.
    snapshot before = take_snapshot(s.root.path);
    run_result r = inspect_in(s, {"packet", "--against", "HUB", "HUB.QWK"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "An IMPORT HUB of MESSAGES.DAT in HUB.QWK would do:\n"
              "Hub conference 10 to conference 1 (Echo 1): 3 messages, 1 stored, 2 duplicates\n"
              "Hub conference 20 to conference 2 (Echo 2): 2 messages, 1 stored, 1 duplicate\n"
              "Hub conference 30, not in the map: 2 messages skipped\n"
              "In all: 2 stored, 3 duplicates (by DUPES.CRC and DUPES.IDS as they stand), 2 "
              "skipped (hub conference 30 not in the map).\n");
    // The duplicate files are part of this comparison. Had the preview recorded the two new
    // messages as seen, the import below would count five duplicates and store nothing.
    EXPECT_EQ(take_snapshot(s.root.path), before);

    // The same packet is now imported for real, and its totals must be those the preview gave.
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
    // Status 2 goes with a call whose arguments are incomplete and prints the usage; status 1 goes
    // with a complete call that cannot be carried out, here for a bad hub ID or a missing packet.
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
        run_result r = inspect_in(s, c.args);
        EXPECT_EQ(r.status, c.status);
        // rfind with position 0 can match only at the very start, so this is a prefix test: what
        // follows on standard error is left free.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

// ---- Runs that explain themselves -----------------------------------------------------------

const std::string BANNER = "Lobrax " LOBRAX_VERSION " - A QWK Mail Networking Program for Kestal\n"
                           "Moves mail between the board's message base and its network hubs\n\n";

TEST(Explained, TheFirstRunSaysThatOlderMailIsNotSentAndHowToSendIt) {
    site s;
    write_site(s, small_board(2), {});
    // The absence of HUB.HGH is what makes this a first run; the board and its configuration are
    // otherwise complete.
    fs::remove(s.start / "HUB.HGH");
    run_result r = s.lobrax("EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    // Finding the text at 0 fixes the output from its first character through the first scanning
    // line, and leaves the remainder of the export's report open.
    EXPECT_EQ(undated(r.out).find(
                  BANNER + "Conference setup doesn't agree with HUB.HGH\n"
                           "Calling Reset to update HUB.HGH\n\n"
                           "reset.exe: conference 1 (Echo 1): new, pointer 3\n"
                           "reset.exe: conference 2 (Echo 2): new, pointer 3\n"
                           "HUB.HGH updated: 2 conference pointers\n"
                           "\nThis is the first run for hub HUB: each conference's pointer starts "
                           "at its newest message, so the mail already in the base is not sent. To "
                           "send a conference's older mail, run reset.exe --set "
                           "<conference>=<number> HUB before the export (0 sends all of it).\n\n"
                           "Scanning Echo 1 for messages.\n"),
              0u)
        << r.out;
    // The first run left HUB.HGH behind, so the second must mention neither the first run nor a
    // conference setup that disagrees.
    r = s.lobrax("EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("first run"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Conference setup"), std::string::npos) << r.out;
}

// Each case gets its own site with a given HUB.HGH, runs reset.exe directly and checks both what
// it says and the pointers it leaves. The board has two conferences whose newest message is 3, so
// a pointer list that is shorter, longer or higher than that is what reset.exe has to mend.
TEST(Explained, ResetSaysEachPointerItChanges) {
    struct reset_case {
        const char *name;
        std::vector<int32_t> pointers; // HUB.HGH before, on a board of two conferences at 3
        std::vector<std::string> args;
        std::vector<int32_t> after;
        std::string out;
    };
    // This closing line is expected even when no pointer changed, so it tells that the file was
    // brought up to date, not that something was different.
    const std::string updated = "HUB.HGH updated: 2 conference pointers\n";
    // The length of the pointer list chooses the case: {2} lacks conference 2, which is added at
    // 3, and {3, 3, 7} has a third entry with no conference, which is dropped. In {9, 3} the
    // pointer 9 is above the newest message and comes down to 3.
    const reset_case cases[] = {
        {"nothing changes", {3, 3}, {}, {3, 3}, updated},
        {"--set",
         {3, 3},
         {"--set", "1=0"},
         {0, 3},
         "reset.exe: conference 1 (Echo 1): pointer 3, now 0\n" + updated},
        {"--all",
         {0, 1},
         {"--all"},
         {3, 3},
         "reset.exe: conference 1 (Echo 1): pointer 0, now 3\n"
         "reset.exe: conference 2 (Echo 2): pointer 1, now 3\n" +
             updated},
        {"a new conference",
         {2},
         {},
         {2, 3},
         "reset.exe: conference 2 (Echo 2): new, pointer 3\n" + updated},
        {"a conference gone",
         {3, 3, 7},
         {},
         {3, 3},
         "reset.exe: conference 3 is gone from the board: pointer 7 dropped\n" + updated},
        {"above the newest, said once",
         {9, 3},
         {},
         {3, 3},
         "reset.exe: the pointer of conference 1 was 9, above its newest message; now 3\n" +
             updated},
    };
    for (const reset_case &c : cases) {
        SCOPED_TRACE(c.name);
        site s;
        write_site(s, small_board(2), {});
        write_records(s.start / "HUB.HGH", c.pointers);
        std::vector<std::string> argv = {bin("reset.exe")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The hub ID goes after the options, the order the usage hint of a first run shows too.
        argv.push_back("HUB");
        run_result r = run(argv, s.start.string());
        EXPECT_EQ(r.status, 0);
        // Full equality, not a search: a line said twice, or one about an unchanged conference,
        // fails the case.
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(read_records<int32_t>(s.start / "HUB.HGH"), c.after);
    }
}

// Elapsed times and rates, which differ from run to run.
std::string timeless(const std::string &out) {
    // The rate in brackets is optional in the pattern, so "in 0.42 s (310 msg/s)" and "in 0.42 s"
    // both become "in T s".
    return std::regex_replace(out, std::regex("in [0-9.]+ s( \\([0-9]+ msg/s\\))?"), "in T s");
}

// The whole line must match: a date, a time, one space, then rest. Since rest is pasted into the
// pattern, it has to be free of characters special to regular expressions; the callers pass
// letters, digits, spaces and a comma.
bool dated_line(const std::string &line, const std::string &rest) {
    return std::regex_match(
        line, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + rest));
}

// getline drops the line ends and yields no empty line after a final newline, so back() is the
// last line really printed.
std::vector<std::string> lines_of(const std::string &out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs the same command twice, once with captured output and once on a terminal, on two equal
// sites. The captured run must be the terminal's text with a dated line before and after it, once
// paths, times and carriage returns are made alike.
TEST(Explained, ALogIsDatedAtBothEndsAndATerminalSeesTheSameRunUndated) {
    struct dated_case {
        const char *name;
        std::vector<std::string> args;
        bool packet;
        int status;
    };
    const dated_case cases[] = {
        {"import", {"IMPORT", "HUB"}, true, 0},
        {"export in lower case", {"export", "hub"}, false, 0},
        {"an import that fails", {"IMPORT", "HUB"}, false, 1},
    };
    for (const dated_case &c : cases) {
        SCOPED_TRACE(c.name);
        site s;
        // The failing import is the one given no messages, so there is no packet for it to take in
        // and it must end with status 1. Its log still has to close with the dated line that gives
        // this status.
        write_site(s, small_board(2), c.packet ? packet_of({1}) : std::vector<qwk_msg>{});
        write_records(s.start / "HUB.HGH", std::vector<int32_t>{3, 3}); // no counter runs
        // The second run needs a site of its own: the first changes the board, so an import
        // repeated on it would meet its own messages as duplicates. The copy is made before either
        // run.
        site t(s);
        std::vector<std::string> argv = {bin("lobrax")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The last argument makes the built helpers reachable for both runs; the test of helpers
        // off PATH leaves it out.
        run_result log = run(argv, s.start.string(), LOBRAX_BIN_DIR);
        run_result tty = run_on_terminal(argv, t.start.string(), LOBRAX_BIN_DIR);
        EXPECT_EQ(log.status, c.status) << log.out;
        EXPECT_EQ(tty.status, c.status) << tty.out;
        std::vector<std::string> lines = lines_of(log.out);
        // An ASSERT, because front() and back() below need a line to exist. Three is the least
        // that holds the two dated lines and something between them.
        ASSERT_GE(lines.size(), 3u) << log.out;
        // The command is expected as it was typed, so the second case must be logged as "export
        // hub" in lower case.
        std::string command = c.args[0] + " " + c.args[1];
        EXPECT_TRUE(dated_line(lines.front(), command)) << lines.front();
        EXPECT_TRUE(
            dated_line(lines.back(), command + " ended, exit status " + std::to_string(c.status)))
            << lines.back();
        // Between them, the run as a terminal sees it, but for the counters
        // that a terminal rewrites in place.
        std::string seen = tty.out;
        std::erase(seen, '\r');
        // Paths in the output differ by the site's root, so that of t is rewritten to that of s.
        // The search restarts at the beginning after each replacement and ends because the text
        // put in does not contain the text looked for.
        for (size_t at; (at = seen.find(t.root.str())) != std::string::npos;)
            seen.replace(at, t.root.str().size(), s.root.str());
        std::string body = undated(log.out);
        EXPECT_EQ(body.rfind(BANNER, 0), 0u) << log.out;
        EXPECT_EQ(tty.out.rfind(BANNER, 0), 0u) << tty.out;
        EXPECT_EQ(timeless(body), timeless(seen));
    }
}

// ---- Packets that cannot be unpacked -------------------------------------------------------

TEST(Explained, APacketThatCannotBeUnpackedSaysWhyAndWhatToDo) {
    // The packet's bytes are kept in a string, so the temporary directory can go at the end of the
    // block and the cases can cut or reuse them.
    std::string zip;
    {
        temp_dir tmp;
        write_qwk(tmp / "X.QWK", packet_of({1, 1, 2}, 40));
        zip = read_file(tmp / "X.QWK");
    }
    // The same bytes follow every foreign signature below, so the archive kinds can be told apart
    // by their first bytes alone.
    const std::string junk = random_bytes(300, 7);
    struct bad_packet {
        const char *name;
        std::string bytes;
        const char *why; // how pkunzip's reason starts
    };
    // The zip format keeps its end record at the tail of the file, so the first half of a good
    // packet still starts like a zip but has lost that record. The reason must then be a broken
    // download, not a foreign format. The bare MESSAGES.DAT is readable mail, so its advice is to
    // zip it rather than to fetch it again.
    const bad_packet cases[] = {
        {"empty", "",
         "the file is empty (0 bytes): the download did not arrive. Fetch the "
         "packet again."},
        {"cut short", zip.substr(0, zip.size() / 2),
         "a zip archive cut short: its end record is missing (the download was cut off). Fetch "
         "the packet again."},
        {"bare MESSAGES.DAT", qwk_messages_dat(packet_of({1})),
         "not archived: it is a bare QWK message file (MESSAGES.DAT). Zip it under the packet's "
         "name (mv HUB.QWK MESSAGES.DAT && zip HUB.QWK MESSAGES.DAT) and run again."},
        {"ARJ", "\x60\xEA" + junk, "an ARJ archive, not a zip: Lobrax reads only zip packets."},
        {"LHA", std::string("\x25\x1A-lh5-", 7) + junk,
         "an LHA (LZH) archive, not a zip: Lobrax reads only zip packets."},
        {"RAR", "Rar!\x1A\x07\x01" + junk,
         "a RAR archive, not a zip: Lobrax reads only zip packets."},
        {"7z", "7z\xBC\xAF\x27\x1C" + junk,
         "a 7z archive, not a zip: Lobrax reads only zip packets."},
        {"gzip", "\x1F\x8B\x08" + junk,
         "a gzip archive, not a zip: Lobrax reads only zip packets."},
    };
    for (const bad_packet &c : cases) {
        SCOPED_TRACE(c.name);
        site s;
        write_site(s, small_board(2), {});
        write_file(s.start / "HUB.QWK", c.bytes);
        // The snapshot covers the board's tree, not the start directory: what must stay untouched
        // by a failed unpacking is the message base.
        snapshot board = take_snapshot(s.kestal);
        run_result r = s.lobrax("IMPORT");
        std::string qwk = (s.start / "HUB.QWK").string();
        EXPECT_EQ(r.status, 1);
        // The reason comes from pkunzip and the line after it from lobrax, so this also checks
        // that the helper's output reaches the log of the program that called it.
        EXPECT_NE(r.out.find("pkunzip: " + qwk + ": " + c.why), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Error unZIPping " + qwk + "!\n"), std::string::npos) << r.out;
        EXPECT_EQ(take_snapshot(s.kestal), board);
    }
}

// ---- Helpers beside the program, and -h ---------------------------------------------------

TEST(Explained, HelpersAreFoundBesideTheProgramOffPath) {
    for (bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "started through a link" : "started where it lies");
        site s;
        write_site(s, small_board(2), packet_of({1, 2}));
        fs::path installed = s.root / "opt" / "bin";
        fs::create_directories(installed);
        // The helpers are copied next to lobrax in a directory that is not on PATH. The import
        // needs pkunzip.exe and the export pkzip.exe, so both runs depend on their being found
        // there.
        for (const char *p : {"lobrax", "reset.exe", "pkunzip.exe", "pkzip.exe"})
            fs::copy_file(bin(p), installed / p);
        fs::path lobrax = installed / "lobrax";
        if (through_link) {
            // The links directory holds nothing but the link to lobrax. A program that looked
            // beside the name it was started by would find no helpers there; it has to follow the
            // link to its real place.
            fs::create_directories(s.root / "links");
            fs::create_symlink(lobrax, s.root / "links" / "lobrax");
            lobrax = s.root / "links" / "lobrax";
        }
        // PATH holds only the system's directories.
        run_result imp = run({lobrax.string(), "IMPORT", "HUB"}, s.start.string());
        EXPECT_EQ(imp.status, 0) << imp.out;
        EXPECT_EQ(stored_subjects(s), (std::map<std::string, int>{{"P1", 1}, {"P2", 1}}));
        run_result exp = run({lobrax.string(), "EXPORT", "HUB"}, s.start.string());
        EXPECT_EQ(exp.status, 0) << exp.out;
        // The reply packet is the proof that pkzip.exe was found and ran.
        EXPECT_TRUE(fs::exists(s.start / "HUB.REP")) << exp.out;
    }
}

TEST(Explained, DashHIsHelpInEveryProgram) {
    for (const char *name : {"lobrax", "reset.exe", "pkzip.exe", "pkunzip.exe", "lobrax-inspect",
                             "lobrax-demo-gen", "lobrax-call"}) {
        SCOPED_TRACE(name);
        temp_dir tmp;
        // The --help text is the measure: -h has to print the same text, whatever the program's
        // own help says.
        run_result help = run_tool({bin(name), "--help"}, tmp.path);
        run_result h = run_tool({bin(name), "-h"}, tmp.path);
        EXPECT_EQ(h.status, 0) << h.err;
        EXPECT_EQ(h.out, help.out);
        EXPECT_NE(h.out.find("-h, --help, --version"), std::string::npos) << h.out;
        EXPECT_EQ(h.err, "");
        // Each program is started in an empty directory, so a file or work directory made before
        // the options were read would show here.
        EXPECT_TRUE(fs::is_empty(tmp.path));
    }
    // An archive named -h is given as a path.
    temp_dir tmp;
    write_zip(tmp / "-h", {{"MESSAGES.DAT", std::string(128, ' ')}});
    fs::create_directories(tmp / "out");
    // Starting the argument with "../" keeps it from beginning with a dash, so it cannot be taken
    // for the option. Status 0 alone would not show that, as help ends with 0 too; the extraction
    // line does.
    run_result u = run_tool({bin("pkunzip.exe"), "../-h"}, tmp / "out");
    EXPECT_EQ(u.status, 0) << u.out;
    EXPECT_EQ(u.out, "extracted MESSAGES.DAT (128 bytes)\n");
}

// ---- Configuration lines that are not read ---------------------------------------------------

// A run's output with what differs from run to run (the dating lines, times,
// the site's directory) taken out.
std::string comparable(const site &s, const std::string &out) {
    std::string o = timeless(undated(out));
    // The loop ends because "<site>" does not contain the root it replaces.
    for (size_t at; (at = o.find(s.root.str())) != std::string::npos;)
        o.replace(at, s.root.str().size(), "<site>");
    return o;
}

// Compares whole runs: a plain import gives the expected output, and a case with one extra line in
// HUB.CFG must print the same text, plus a warning where one is due. Equal output and equal stored
// subjects together show that the line had no effect on the mail.
TEST(ConfigLines, ALineThatLooksLikeASettingButIsNotReadIsSaidAndChangesNothing) {
    // A nonempty said holds the words between the quoted line and the final full stop, which the
    // test adds itself.
    struct line_case {
        std::string line;
        std::string said; // what follows the quoted line; "" for no warning
    };
    const line_case cases[] = {
        {"CONF  =1,101", "is not read: 2 spaces before '=' (at most one)"},
        {"CONF=2;102", "is not read: CONF wants local,hub[,network], separated by commas"},
        {"\tBULLETIN=report.txt",
         "is not read: a tab before the key (only spaces may start a line)"},
        {"KESTAL\t=/elsewhere", "is not read: a tab before '='"},
        {"BULLETN=report.txt", "is not read: unknown key BULLETN (BULLETIN?)"},
        {"FOO = bar", "is not read: unknown key FOO"},
        {"STRIPNULL", "is not read: unknown word STRIPNULL (STRIPNULLS?)"},
        {"\tSTRIPNULLS",
         "is not read: STRIPNULLS must stand alone on its line (a tab is not a space)"},
        {"NOAPPEND=YES", "is not read: NOAPPEND takes no value; write it alone"},
        {"HTAG12=Far", "is not read: network numbers are 0 to 9"},
        {"KESTAL1=/elsewhere", "is not read: KESTAL takes no network number"},
        {"CONF=2,abc", "is read as CONF=2,0,0: a missing number reads as 0"},
        // Comments, prose and settings read as written are never said.
        {"; BULLETN=report.txt", ""},
        {"Conferences of the hub follow", ""},
        {"Note: one = two", ""},
        {"", ""},
        {"hsysop = Hub Op", ""},
        {"NOAPPEND", ""},
    };
    site base;
    write_site(base, small_board(2), packet_of({1, 2, 3}));
    const std::string cfg = read_file(base.start / "HUB.CFG");
    // Counting newlines gives the number of lines as long as the file ends in one. The case's line
    // is appended after them, so the warning must name line lines + 1.
    const size_t lines = size_t(std::count(cfg.begin(), cfg.end(), '\n'));
    // Both plain and the sites of the cases are copies of base, which is itself not run. So each
    // import starts with the same board and meets no duplicates from an earlier case.
    site plain(base);
    run_result before = plain.lobrax("IMPORT");
    ASSERT_EQ(before.status, 0) << before.out;
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.line);
        site s(base);
        write_file(s.start / "HUB.CFG", read_file(s.start / "HUB.CFG") + c.line + "\n");
        run_result r = s.lobrax("IMPORT");
        EXPECT_EQ(r.status, 0) << r.out;
        std::string want = comparable(plain, before.out);
        if (!c.said.empty()) {
            std::string shown = c.line;
            if (shown[0] == '\t') shown.replace(0, 1, "\\t");
            // The warning shows a tab as the two characters \t, so that it can be seen: KESTAL, a
            // tab and "=/elsewhere" are quoted as KESTAL\t=/elsewhere. The cases have at most one
            // tab in a line, which these two replacements cover.
            if (size_t tab = shown.find('\t'); tab != std::string::npos)
                shown.replace(tab, 1, "\\t");
            // The warning belongs straight after the banner, before the first words of the import.
            // The offset is right because comparable() has already removed the dated line in front
            // of the banner.
            want.insert(BANNER.size(), "Warning: HUB.CFG line " + std::to_string(lines + 1) +
                                           ": \"" + shown + "\" " + c.said + ".\n\n");
        }
        EXPECT_EQ(comparable(s, r.out), want);
        EXPECT_EQ(stored_subjects(s), stored_subjects(plain));
    }
}

// The warning of a mapped conference whose netmail flag is off is said once
// (in one run, and across runs), and again when the configuration or the
// warning changes: a nightly log is not filled with it.
TEST(ConfigLines, AMappedConferenceWithNetmailOffIsSaidOncePerChange) {
    site s;
    gen_board b = small_board(2);
    b.confs[1].netmail = false;
    write_site(s, b, packet_of({1, 2}));
    // Conference 2 mapped twice: said once all the same.
    write_file(s.start / "HUB.CFG", read_file(s.start / "HUB.CFG") + "CONF=2,30\n");
    const std::string warning =
        "Warning: conference 2 (Echo 2) is mapped to hub conference 20, but its netmail flag "
        "is off: the messages the import stores in it are not marked for the network, so "
        "they are never exported (to another hub either). Turn netmail on for it in the "
        "board's conference setup.\n(Said once: again when HUB.CFG or these conferences "
        "change, or HUB.WRN is removed.)\n\n";
    // Changes the flag in the board's own MCONF.DAT, as a change of setup between two runs would.
    // Index 1 is conference 2, and the other records are written back as read.
    auto set_netmail = [&](int16_t on) {
        fs::path mconf = s.kestal / "MWORK" / "MCONF.DAT";
        auto recs = read_records<messconf>(mconf);
        recs[1].netmail = on;
        write_records(mconf, recs);
    };
    // The steps share one site and depend on their order, as each starts from what the run before
    // it remembered. Even a comment added to HUB.CFG counts as a change. Turning netmail on gives
    // no warning but makes the run forget the old one, so turning it off again is news.
    const struct {
        const char *step;
        std::function<void()> before;
        const char *what;
        bool said;
    } steps[] = {
        {"the first run", [] {}, "IMPORT", true},
        {"the next run", [] {}, "EXPORT", false},
        {"a comment added to HUB.CFG",
         [&] { write_file(s.start / "HUB.CFG", read_file(s.start / "HUB.CFG") + "; edited\n"); },
         "EXPORT", true},
        {"the run after it", [] {}, "IMPORT", false},
        {"netmail turned on", [&] { set_netmail(1); }, "EXPORT", false},
        {"netmail off again", [&] { set_netmail(0); }, "EXPORT", true},
        {"HUB.WRN removed", [&] { fs::remove(s.start / "HUB.WRN"); }, "EXPORT", true},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(st.step);
        st.before();
        run_result r = s.lobrax(st.what);
        EXPECT_EQ(r.status, 0) << r.out;
        std::string body = undated(r.out);
        if (st.said) {
            EXPECT_EQ(body.find(BANNER + warning), 0u) << r.out;
        }
        // Where the warning is due, the search starts just past it and so catches a repeat; where
        // it is not, the search starts at 0 and catches a single mention.
        size_t from = st.said ? BANNER.size() + warning.size() : 0;
        EXPECT_EQ(body.find("netmail flag is off", from), std::string::npos) << r.out;
    }
    // With netmail on, nothing to say and nothing remembered.
    set_netmail(1);
    EXPECT_EQ(s.lobrax("EXPORT").status, 0);
    // The last step ended with a warning and so with HUB.WRN in place; a run that finds nothing to
    // warn of has to remove it.
    EXPECT_FALSE(fs::exists(s.start / "HUB.WRN"));
}

} // namespace
