// The hub account from the node: the import keeps the hub's CONTROL.DAT and
// lobrax-inspect offered lists it against the map; lobrax-hub queues control
// messages that the next export sends once. All through the built programs on
// a board made with the fixture builder.
#include <gtest/gtest.h>

#include "gen_board.h"
#include "qwk_blocks.h"
#include "site_util.h"
#include "test_util.h"

namespace {

using namespace tu;

// A CONTROL.DAT as current hubs write it: ten lines, the count minus one,
// then number and name lines, CR LF.
std::string control_dat(const std::vector<std::pair<int, std::string>> &confs) {
    std::string s = "Hub BBS\r\nSomewhere\r\n000-000-0000\r\nHub Op, Sysop\r\n0,HUB\r\n"
                    "01-04-2027,12:00:00\r\nNODE\r\n\r\n0\r\n0\r\n" +
                    std::to_string(int(confs.size()) - 1) + "\r\n";
    for (const auto &[n, name] : confs) s += std::to_string(n) + "\r\n" + name + "\r\n";
    return s + "HELLO\r\nNEWS\r\nGOODBYE\r\n";
}

// A board of three conferences ("Echo 1" ... "Echo 3", the third unmapped)
// and a packet with one message in hub conference 10 and the given
// CONTROL.DAT (none when empty).
void hub_site(const site &s, const std::string &ctl) {
    // May be called again on the same site: it writes the board, HUB.CFG, HUB.HGH and the packet
    // anew but leaves HUB.CTL and the queue as they are. Tests use that to bring a second packet
    // to a hub that already has a list.
    gen_board b = small_board(3);
    write_board(s.kestal, b);
    gen_hub_cfg cfg;
    cfg.kestal = s.kestal.string();
    cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
    // Local 1 is hub conference 10 and local 2 is 20. The first entry matters, as switch messages
    // go into the first mapped conference.
    cfg.confs = {{1, 10, 0}, {2, 20, 0}};
    write_hub_cfg(s.start / "HUB.CFG", cfg);
    write_records(s.start / "HUB.HGH", std::vector<int32_t>(3, 0));
    std::vector<std::pair<std::string, std::string>> entries = {
        {"MESSAGES.DAT", qwk_messages_dat(packet_of({1}))}};
    if (!ctl.empty()) entries.push_back({"CONTROL.DAT", ctl});
    write_zip(s.start / "HUB.QWK", entries);
}

// Runs in the start directory, where HUB.CFG and the kept HUB.CTL are. Listings come in out,
// refusals in err.
run_result inspect_offered(const site &s) {
    return run_tool({bin("lobrax-inspect"), "offered", "HUB"}, s.start);
}

// Puts the program and the hub ID before the arguments, so callers give only the command and its
// operands.
run_result hub(const site &s, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {bin("lobrax-hub"), "HUB"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, s.start);
}

// The line of the offered listing for a hub conference.
std::string offered_line(const std::string &out, int hubconf) {
    // A line starts with the number set right in nine columns and two blanks, 11 characters in
    // all. Searching for the whole head at position 0 keeps 10 from matching the line of 110 or a
    // number inside a name. The result is "" when the conference is not listed.
    std::istringstream in(out);
    char head[16];
    snprintf(head, sizeof head, "%9d  ", hubconf);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(head, 0) == 0) return line;
    return "";
}

TEST(HubAccount, ImportKeepsControlDatAndOfferedListsItAgainstTheMap) {
    const std::string ctl = control_dat(
        {{0, "E-mail"}, {10, "Echo 1"}, {20, "Echo 2"}, {30, "ECHO-3"}, {40, "Weather"}});
    site s;
    hub_site(s, ctl);
    // This has to run before the import, which makes HUB.CTL.
    run_result none = inspect_offered(s); // before any import
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("there is no " + (s.start / "HUB.CTL").string()), std::string::npos)
        << none.err;
    run_result r = s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(s.start / "HUB.CTL"), ctl);
    // The file names five conferences, but 0 is the hub's mail and is not counted, which leaves 4.
    // Of these 30 and 40 have no CONF line, so 2 are not in the map.
    EXPECT_NE(r.out.find("The hub offers 4 conferences (kept in HUB.CTL): 2 not in the map; "
                         "lobrax-inspect offered HUB lists them."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(stored_subjects(s)["P1"], 1);

    // Taken after the import and over the whole site, so that a file written anywhere by the
    // listing would show.
    snapshot before = take_snapshot(s.root.path);
    run_result o = inspect_offered(s);
    ASSERT_EQ(o.status, 0) << o.err;
    // "ECHO-3" is offered as local 3 although the board calls it "Echo 3": neither the case nor
    // the hyphen hinders the match. "Weather" has no such counterpart, so its line leaves the
    // local number open.
    const struct {
        int hubconf;
        const char *shown; // how its line ends
    } rows[] = {
        {0, "E-mail                (the hub's mail)"},
        {10, "Echo 1                1 (Echo 1)"},
        {20, "Echo 2                2 (Echo 2)"},
        {30, "ECHO-3                no      CONF=3,30"}, // named as local 3, unmapped
        {40, "Weather               no      ; no local conference of that name: make one, then "
             "CONF=<local>,40"},
    };
    for (const auto &row : rows) {
        std::string line = offered_line(o.out, row.hubconf);
        ASSERT_FALSE(line.empty()) << row.hubconf << "\n" << o.out;
        // Skips the 11 characters of the head that offered_line matched, leaving the name and what
        // follows it.
        EXPECT_EQ(line.substr(11), row.shown) << row.hubconf;
    }
    EXPECT_EQ(take_snapshot(s.root.path), before); // it writes nothing

    // A packet without CONTROL.DAT leaves the last list as it was.
    write_zip(s.start / "HUB.QWK", {{"MESSAGES.DAT", qwk_messages_dat(packet_of({2}))}});
    // The import still succeeds, and its output says that the list is missing.
    r = s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The packet holds no CONTROL.DAT"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(s.start / "HUB.CTL"), ctl);
}

// For each damaged list the messages must still be imported, the bytes kept as they came, and the
// conferences before the damage listed.
TEST(HubAccount, HostileControlDatIsKeptAndListedAsFarAsItReads) {
    const std::string head = control_dat({}).substr(0, control_dat({}).find("-1\r\n"));
    const std::string long_name(300, 'N');
    const struct {
        const char *what;
        std::string bytes;
        std::vector<int> listed; // the hub conferences offered lists
        const char *problem;     // "" for a whole list
    } cases[] = {
        {"empty", "", {}, "line 11 holds no count"},
        {"count no number", head + "x\r\n10\r\nA\r\n", {}, "line 11 holds no count"},
        {"count past 16 bits", head + "70000\r\n10\r\nA\r\n", {}, "line 11 holds no count"},
        {"count larger than the list", head + "65535\r\n10\r\nA\r\n20\r\nB\r\n", {10, 20},
         "it ends after 2 of the 65536 conferences"},
        {"number no number", head + "2\r\n10\r\nA\r\nabc\r\nB\r\n30\r\nC\r\n", {10},
         "line 14 is no conference number"},
        {"negative number", head + "1\r\n-5\r\nA\r\n10\r\nB\r\n", {}, "line 12"},
        {"number past 16 bits", head + "1\r\n10\r\nA\r\n65536\r\nB\r\n", {10}, "line 14"},
        {"LF lines, no last newline", "Hub\nx\nx\nx\nx\nx\nx\n\n0\n0\n1\n10\nA\n20\nB", {10, 20},
         ""},
        {"long name, control bytes", head + "0\r\n10\r\n\x1b[2J" + long_name + "\r\n", {10}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        site s;
        // hub_site takes an empty string as no CONTROL.DAT at all, so the empty row sends a lone
        // line end instead.
        hub_site(s, c.bytes.empty() ? std::string("\r\n") : c.bytes);
        std::string kept = c.bytes.empty() ? "\r\n" : c.bytes;
        run_result r = s.lobrax("IMPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(stored_subjects(s)["P1"], 1);
        EXPECT_EQ(read_file(s.start / "HUB.CTL"), kept);
        // The warning must come exactly when the row names a problem, so the LF-only and long-name
        // rows must pass without one.
        EXPECT_EQ(r.out.find("Warning: CONTROL.DAT is damaged") != std::string::npos,
                  *c.problem != 0)
            << r.out;
        run_result o = inspect_offered(s);
        // Damage is told in the listing itself and is no failure of the command.
        ASSERT_EQ(o.status, 0) << o.err;
        for (int n : c.listed) EXPECT_FALSE(offered_line(o.out, n).empty()) << n << o.out;
        int lines = 0;
        for (size_t at = 0; (at = o.out.find("\n", at)) != std::string::npos; at++) lines++;
        // Two lines are fixed, then comes one for each conference and one for the problem. The row
        // with count 65535 gives 2 + 2 + 1 = 5. The exact total catches conferences listed beyond
        // those expected, and a name that breaks its line.
        EXPECT_EQ(lines, 2 + int(c.listed.size()) + (*c.problem ? 1 : 0)) << o.out;
        if (*c.problem) {
            EXPECT_NE(o.out.find(c.problem), std::string::npos) << o.out;
        }
        EXPECT_EQ(o.out.find('\x1b'), std::string::npos); // no control byte reaches a terminal
    }

    // Larger than the bound: not kept, the earlier list stays.
    site s;
    // A small list is imported first, so that there is something to keep when the large one is
    // turned down.
    const std::string ctl = control_dat({{10, "Echo 1"}});
    hub_site(s, ctl);
    ASSERT_EQ(s.lobrax("IMPORT").status, 0);
    // The padding alone is 4 MiB (4 << 20 bytes), so with the list before it the file is just past
    // the bound.
    hub_site(s, ctl + std::string(4u << 20, 'x'));
    fs::remove(s.start / "HUB.PKT"); // the same messages again: not taken for a repeat
    run_result r = s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("larger than 4 MiB"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(s.start / "HUB.CTL"), ctl);
}

// The messages of a reply packet's HUB.MSG: to, subject, conference.
struct reply_msg {
    std::string to, subject;
    int conf;
    // Lets whole vectors be compared in one EXPECT_EQ, which checks the order of the messages as
    // well as their content.
    bool operator==(const reply_msg &) const = default;
};

// Unpacks HUB.MSG and walks it message by message. Without a packet the list is empty. Callers
// give each call its own directory to unpack into.
std::vector<reply_msg> reply_messages(const fs::path &rep, const fs::path &into) {
    std::vector<reply_msg> out;
    if (!fs::exists(rep)) return out;
    std::string msg = unpack(rep, into, "HUB.MSG");
    // Header fields are padded with blanks and have no ending zero, so the length must be given.
    // For a field of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so
    // everything is erased.
    auto field = [](const char *p, size_t n) {
        std::string v(p, n);
        v.erase(v.find_last_not_of(' ') + 1);
        return v;
    };
    // The first 128 bytes are the packet's opening block, not a message. The condition makes sure
    // that a whole header is left to copy.
    for (size_t at = 128; at + 128 <= msg.size();) {
        PCB12_Header h;
        memcpy(&h, msg.data() + at, 128);
        int conf = h.Conf;
        // In a reply the message number field holds the conference number too, so the two must
        // agree in every message.
        EXPECT_EQ(atoi(field(h.MsgNumber, 7).c_str()), conf);
        out.push_back({field(h.To, 25), field(h.Subj, 25), conf});
        // The count has six characters and no ending zero; the copy gives atoi a string that ends.
        // It includes the header, so a count of 3 moves on 384 bytes.
        int blocks = atoi(std::string(h.Blocks, 6).c_str());
        // A count of 0 would leave at where it is and the loop would not end.
        if (blocks < 1) break;
        at += 128 * size_t(blocks);
    }
    return out;
}

// Leaves out messages the export takes from the board, so the order and number of control messages
// can be checked alone.
std::vector<reply_msg> controls_in(const std::vector<reply_msg> &all, const std::string &to) {
    std::vector<reply_msg> out;
    for (const auto &m : all)
        if (m.to == to) out.push_back(m);
    return out;
}

// A site whose import has kept a CONTROL.DAT offering 10, 20 and 30.
void imported_site(const site &s) {
    hub_site(s, control_dat({{0, "E-mail"}, {10, "Echo 1"}, {20, "Echo 2"}, {30, "Echo 3"}}));
    // ASSERT_EQ returns from this helper only; a test that called it goes on after the failure.
    ASSERT_EQ(s.lobrax("IMPORT").status, 0);
}

// Queues eight messages, cancels one and exports twice, first with the default control name and
// then with one set by HUBCTL.
TEST(HubAccount, QueuedControlMessagesAreExportedOnceToTheControlName) {
    for (const char *ctl : {"", "HUBCTRL"}) {
        SCOPED_TRACE(ctl);
        site s;
        imported_site(s);
        if (*ctl)
            write_file(s.start / "HUB.CFG",
                       read_file(s.start / "HUB.CFG") + "HUBCTL=" + ctl + "\n");
        // Without a HUBCTL line the messages go to SBBS.
        const std::string to = *ctl ? ctl : "SBBS";
        // Each conference or switch is an entry of its own, numbered in order: 30 is 1, 20 is 2,
        // the four switches are 3 to 6, the rescan is 7 and the drop 8. The numbers expected below
        // depend on this order of calls.
        ASSERT_EQ(hub(s, {"add", "30", "20"}).status, 0);
        ASSERT_EQ(hub(s, {"on", "via", "TZ", "msgid", "Control"}).status, 0);
        ASSERT_EQ(hub(s, {"rescan", "10", "500"}).status, 0);
        ASSERT_EQ(hub(s, {"drop", "20"}).status, 0);
        // Asking again for what is queued is no error; it names the existing entry and adds none.
        run_result again = hub(s, {"add", "30"});
        EXPECT_EQ(again.status, 0);
        EXPECT_NE(again.out.find("Already queued as 1"), std::string::npos) << again.out;
        run_result l = hub(s, {"list"});
        ASSERT_EQ(l.status, 0) << l.err;
        // A rescan of 500 messages is sent as an ADD with the negative number, in the conference
        // it concerns.
        EXPECT_NE(l.out.find("   7  ADD -500                   in hub conference 10\n"),
                  std::string::npos)
            << l.out;
        EXPECT_NE(l.out.find("   3  VIA ON                     in hub conference 10 (the first "
                             "mapped)\n"),
                  std::string::npos)
            << l.out;
        run_result c = hub(s, {"cancel", "2"});
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.out, "Cancelled 2: ADD in hub conference 20.\n");

        run_result p = run_tool({bin("lobrax-inspect"), "pending", "HUB"}, s.start);
        // Eight were queued and entry 2 was cancelled.
        EXPECT_NE(p.out.find("And 7 control messages for the hub's account (lobrax-hub HUB "
                             "list).\n"),
                  std::string::npos)
            << p.out;
        snapshot board = take_snapshot(s.kestal);
        run_result e = s.lobrax("EXPORT");
        ASSERT_EQ(e.status, 0) << e.out;
        // The order is that of the queue, with the cancelled ADD for 20 gone. The DROP for 20
        // stays, as cancelling goes by entry number and not by conference.
        const std::vector<reply_msg> want = {
            {to, "ADD", 30},        {to, "VIA ON", 10},   {to, "TZ ON", 10},  {to, "MSGID ON", 10},
            {to, "CONTROL ON", 10}, {to, "ADD -500", 10}, {to, "DROP", 20}};
        EXPECT_EQ(controls_in(reply_messages(s.start / "HUB.REP", s.root / "r1"), to), want);
        EXPECT_EQ(take_snapshot(s.kestal), board); // not stored on the board
        // The queue file goes once its messages are in the reply; if it stayed, the next export
        // would send them again.
        EXPECT_FALSE(fs::exists(s.start / "HUB.HCQ"));
        EXPECT_FALSE(fs::exists(s.start / "HUB.RE$"));
        EXPECT_EQ(hub(s, {"list"}).out, "No control messages are queued for hub HUB.\n");

        // The next export adds to the waiting reply: the control messages stay once.
        ASSERT_EQ(s.lobrax("EXPORT").status, 0);
        // The same list as before: the second export neither doubles the control messages nor
        // loses them from the waiting reply.
        EXPECT_EQ(controls_in(reply_messages(s.start / "HUB.REP", s.root / "r2"), to), want);
    }
}

// Both tables work on one queue, in order. The two rows accepted before the import take numbers 1
// and 2, so the forced one after it must be 3, which also shows that refused commands use up no
// number. Status 1 is a refusal, 2 a command line that is not understood.
TEST(HubAccount, ConferencesTheHubDoesNotOfferAreRefusedUnlessForced) {
    site s;
    // With no CONTROL.DAT and no import there is no HUB.CTL, so add has nothing to check a
    // conference against.
    hub_site(s, "");
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
        const char *says; // in the output or the error
    } before_import[] = {
        {"no HUB.CTL yet", {"add", "10"}, 1, "there is no "},
        {"forced", {"add", "--force", "10"}, 0, "Queued 1: ADD in hub conference 10, to SBBS."},
        {"switches need no list", {"on", "via"}, 0, "Queued 2: VIA ON"},
    };
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
        const char *says;
    } after_import[] = {
        {"not offered", {"add", "99"}, 1, "hub conference 99 is not among the 4 conferences"},
        {"not offered, one of several", {"drop", "20", "99"}, 1, "hub conference 99"},
        {"forced", {"add", "99", "--force"}, 0, "Queued 3: ADD in hub conference 99"},
        {"mail, even forced", {"add", "--force", "0"}, 1, "hub conference 0 is the hub's mail"},
        {"rescan not offered", {"rescan", "98", "5"}, 1, "hub conference 98"},
        {"rescan of no messages", {"rescan", "10", "0"}, 2, "usage:"},
        {"number not a number", {"add", "1x"}, 2, "usage:"},
        {"unknown switch", {"on", "ctrl-a"}, 2, "usage:"},
        {"no such entry", {"cancel", "9"}, 1, "no control message 9 is queued"},
        {"unknown command", {"join", "10"}, 2, "usage:"},
    };
    for (const auto &c : before_import) {
        run_result r = hub(s, c.args);
        EXPECT_EQ(r.status, c.status) << c.what << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.what << r.out << r.err;
    }
    // The import brings the list; the two entries already queued stay.
    hub_site(s, control_dat({{0, "E-mail"}, {10, "Echo 1"}, {20, "Echo 2"}, {30, "Echo 3"}}));
    ASSERT_EQ(s.lobrax("IMPORT").status, 0);
    for (const auto &c : after_import) {
        std::string queue = fs::exists(s.start / "HUB.HCQ") ? read_file(s.start / "HUB.HCQ") : "";
        run_result r = hub(s, c.args);
        EXPECT_EQ(r.status, c.status) << c.what << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.what << r.out << r.err;
        // A refused command must leave the queue byte for byte as it was. For "drop 20 99" this
        // means that 20, though offered, is not queued either: one bad conference refuses the
        // whole command.
        if (c.status != 0) {
            EXPECT_EQ(read_file(s.start / "HUB.HCQ"), queue) << c.what;
        }
    }
    // The switches go into the first mapped conference: one not offered is said.
    std::string cfg = read_file(s.start / "HUB.CFG");
    // Needed before the replace below, which would throw if the text were not found.
    ASSERT_NE(cfg.find("CONF=1,10"), std::string::npos) << cfg;
    // Puts a line for hub conference 97 before the old first one, which makes 97 the first mapped.
    // The 9 is the length of "CONF=1,10".
    write_file(s.start / "HUB.CFG", cfg.replace(cfg.find("CONF=1,10"), 9, "CONF=3,97\nCONF=1,10"));
    run_result on = hub(s, {"on", "tz"});
    // Unlike add, a switch for a conference that is not offered is still queued, with a warning.
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_NE(on.out.find("Warning: hub conference 97, the first mapped one, is not among"),
              std::string::npos)
        << on.out;
    EXPECT_NE(on.out.find("in hub conference 97 (the first mapped)"), std::string::npos)
        << on.out;

    // hub() always gives the ID HUB, so this run is put together by hand. The ID is part of file
    // names such as HUB.HCQ, and one with a path in it is refused before the command runs.
    run_result bad_id = run_tool({bin("lobrax-hub"), "../X", "list"}, s.start);
    EXPECT_EQ(bad_id.status, 1);
    EXPECT_NE(bad_id.err.find("is not a hub ID"), std::string::npos) << bad_id.err;
}

} // namespace
