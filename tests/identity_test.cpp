// A message's identity in the network, through the built programs on a real
// board: the @MSGID/@TZ lines and HEADERS.DAT values our posts leave with,
// @VIA on a message relayed between two hubs of one board, and the import's
// duplicates by Message-ID and by key (DUPES.IDS).
#include <gtest/gtest.h>

#include "gen_board.h"
#include "identity.h"
#include "reply_util.h"
#include "test_util.h"

#include <map>
#include <set>

namespace {

using namespace tu;

// US-style rules spelt out, so that no zone database is needed: -05:00, and
// -04:00 from the second Sunday of March to the first of November.
const char *const ZONE = "XST5XDT,M3.2.0,M11.1.0";

// One board, and a start directory per hub linked to it; every hub maps
// local conference 1 to its conference 10.
struct board {
    temp_dir root;
    fs::path kestal = root / "kestal";
    board() { make_board(kestal, {"General", "Second"}); }
    fs::path start(const std::string &id) const { return root / id; }
    void hub(const std::string &id, const std::string &cfg) const {
        fs::create_directories(start(id));
        write_file(start(id) / (id + ".CFG"),
                   "KESTAL=" + kestal.string() +
                       "\nLSYSOP=Ann Local\nLTAG=My BBS\nHSYSOP=Hub Op\nHTAG=Hub\nCONF=1,10\n" +
                       cfg);
        write_records(start(id) / (id + ".HGH"), std::vector<int32_t>{0, 0});
    }
    run_result run(const std::string &id, const char *what) const {
        return tu::run({bin("lobrax"), what, id}, start(id).string(), LOBRAX_BIN_DIR,
                       [] { setenv("TZ", ZONE, 1); });
    }
    void packet(const std::string &id, const std::vector<qwk_msg> &msgs,
                const std::string &headers = "") const {
        std::vector<std::pair<std::string, std::string>> files = {
            {"MESSAGES.DAT", qwk_messages_dat(msgs)}};
        if (!headers.empty()) files.push_back({"HEADERS.DAT", headers});
        write_zip(start(id) / (id + ".QWK"), files);
    }
    void post(int32_t number, const char *subject, const char *date,
              const std::vector<std::string> &lines) const {
        messptr m = local_msg(number, "Bob Smith", "All", subject);
        snprintf(m.date, sizeof m.date, "%s", date);
        add_message(kestal, 1, m, text_entry(tu::stored_text(lines)));
    }
};

// A reply packet as the hub reads it: each message's text lines (split at
// 0xE3, the last block's padding left out), its HEADERS.DAT section.
struct reply {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> sections; // in the order of the messages
    bool has_headers = false;
    std::string headers;
};

reply read_reply(const board &b, const std::string &id) {
    static int n = 0;
    fs::path dir = b.root / ("reply" + std::to_string(n++));
    reply r;
    std::string msg = unpack(b.start(id) / (id + ".REP"), dir, id + ".MSG");
    for (size_t at = 128; at + 128 <= msg.size();) {
        size_t blocks = size_t(atol(msg.substr(at + 116, 6).c_str()));
        std::string text = msg.substr(at + 128, (blocks - 1) * 128);
        text.erase(text.find_last_not_of(' ') + 1);
        std::vector<std::string> lines;
        for (size_t p = 0; p < text.size();) {
            size_t e = std::min(text.find('\xE3', p), text.size());
            lines.push_back(text.substr(p, e - p));
            p = e + 1;
        }
        r.lines.push_back(lines);
        at += blocks * 128;
    }
    r.has_headers = fs::exists(dir / "HEADERS.DAT");
    if (r.has_headers) {
        r.headers = read_file(dir / "HEADERS.DAT");
        auto sections = headers_sections(r.headers);
        std::vector<std::string> names;
        for (const auto &[name, body] : sections) {
            names.push_back(name);
            r.sections.push_back(body);
        }
        EXPECT_EQ(names, header_block_names(msg));
    }
    return r;
}

size_t count_of(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

const std::string S40 = "A subject of forty characters, all there";

TEST(Identity, OurPostsLeaveWithAnIdAndAZoneThatStayTheSame) {
    board b;
    b.hub("HUB", "QWKID=MYBBS\nQWKE=YES\n");
    b.post(1, "Winter", "03/07/92 14:05", {"Hello"});
    b.post(2, "Summer", "07/04/92 09:30", {"Warm", "day"});
    b.post(3, S40.c_str(), "11/30/99 23:59", {"Long one"});
    auto r = b.run("HUB", "EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("QWKID"), std::string::npos) << r.out;
    reply first = read_reply(b, "HUB");
    ASSERT_EQ(first.lines.size(), 3u);
    ASSERT_EQ(first.sections.size(), 3u);
    struct {
        const char *id, *tz, *when;
        std::vector<std::string> text;
    } want[] = {
        {"<1.1@MYBBS>", "fed4", "19920307140500-0500  fed4", {"Hello"}},
        {"<2.1@MYBBS>", "ff10", "19920704093000-0400  ff10", {"Warm", "day"}},
        {"<3.1@MYBBS>", "fed4", "19991130235900-0500  fed4", {"Long one"}},
    };
    std::set<std::string> ids;
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(want[i].id);
        std::vector<std::string> lines = {std::string("@MSGID: ") + want[i].id,
                                          std::string("@TZ: ") + want[i].tz};
        if (i == 2) lines.insert(lines.end(), {"Subject: " + S40, ""}); // QWKE after them
        lines.insert(lines.end(), want[i].text.begin(), want[i].text.end());
        lines.insert(lines.end(), {"---", " \xFE Lobrax: My BBS"});
        EXPECT_EQ(first.lines[i], lines);
        std::string section =
            std::string("Message-ID: ") + want[i].id + "\r\nWhenWritten: " + want[i].when + "\r\n";
        if (i == 2) section += "Subject: " + S40 + "\r\nTo: All\r\nSender: Bob Smith\r\n";
        EXPECT_EQ(first.sections[i], section + "\r\n"); // the blank line after each section
        ids.insert(want[i].id);
    }
    EXPECT_EQ(ids.size(), 3u);

    // Sent again after the pointer is set back: the same IDs, zones and times.
    fs::remove(b.start("HUB") / "HUB.REP");
    auto set =
        tu::run({bin("reset.exe"), "--set", "1=0", "HUB"}, b.start("HUB").string(), LOBRAX_BIN_DIR);
    ASSERT_EQ(set.status, 0) << set.out;
    r = b.run("HUB", "EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    reply again = read_reply(b, "HUB");
    EXPECT_EQ(again.lines, first.lines);
    EXPECT_EQ(again.sections, first.sections);
    // The board's headers are as they were: the ID is derived, not stored.
    auto stored = board_messages(b.kestal, 1);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].text, tu::stored_text({"Hello"}));
}

TEST(Identity, WithoutQwkidPostsLeaveAsBeforeAndTheRunSaysSoOnce) {
    board b;
    b.hub("HUB", "");
    b.post(1, "One", "03/07/92 14:05", {"Hello"});
    b.post(2, "Two", "03/07/92 14:06", {"Again"});
    auto r = b.run("HUB", "EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, "Warning: no QWKID= in HUB.CFG: the posts leave without identity"),
              1u)
        << r.out;
    reply got = read_reply(b, "HUB");
    EXPECT_FALSE(got.has_headers);
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0], (std::vector<std::string>{"Hello", "---", " \xFE Lobrax: My BBS"}));
    // Nothing to send: nothing to warn about.
    r = b.run("HUB", "EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("QWKID"), std::string::npos) << r.out;
}

// A board linked to two hubs: what came from HUBA goes on to HUBB with the
// path it came by (HUBA first, as the hub records it) and our QWKID, and
// keeps the ID it was written with; our own post starts its path nowhere.
TEST(Identity, AMessageRelayedToASecondHubCarriesItsPathAndItsId) {
    board b;
    b.hub("HUBA", "QWKID=MYBBS\nKLUDGES=KEEP\n");
    b.hub("HUBB", "QWKID=MYBBS\nKLUDGES=KEEP\n");
    qwk_msg far(10, ' ', "All", "Far Away", "Via two", {"From far"});
    far.raw = "@VIA: ORIG\xE3@MSGID: <9.abc@orig.example>\xE3@TZ: 4168\xE3"
              "From far\xE3";
    qwk_msg near(10, ' ', "All", "Hub Op", "On the hub", {"From the hub itself"});
    b.packet("HUBA", {far, near});
    auto r = b.run("HUBA", "IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    auto stored = board_messages(b.kestal, 1);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].text.substr(0, 20), std::string("@VIA: HUBA/ORIG\0", 16) + "@MSG");
    b.post(3, "Local", "03/07/92 14:05", {"Mine"});

    r = b.run("HUBB", "EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    reply got = read_reply(b, "HUBB");
    ASSERT_EQ(got.lines.size(), 3u);
    // The import gave the hub's messages the hub's tagline; the kept control
    // lines are not sent as text.
    const std::string hub_tag = " \xFE Lobrax: Hub";
    EXPECT_EQ(got.lines[0],
              (std::vector<std::string>{"@VIA: MYBBS/HUBA/ORIG", "@MSGID: <9.abc@orig.example>",
                                        "@TZ: 4168", "From far", "---", hub_tag}));
    EXPECT_EQ(got.lines[1],
              (std::vector<std::string>{"@VIA: MYBBS/HUBA", "@MSGID: <2.1@MYBBS>", "@TZ: fed4",
                                        "From the hub itself", "---", hub_tag}));
    EXPECT_EQ(got.lines[2], (std::vector<std::string>{"@MSGID: <3.1@MYBBS>", "@TZ: fed4", "Mine",
                                                      "---", " \xFE Lobrax: My BBS"}));
    ASSERT_EQ(got.sections.size(), 3u);
    // Its time is the writer's, in the writer's zone (4168: US, -06:00).
    EXPECT_EQ(got.sections[0], "Message-ID: <9.abc@orig.example>\r\n"
                               "WhenWritten: 19950115120000-0600  4168\r\n\r\n");

    // Nothing of it goes back to the hub it came from; HUBB's copy of our
    // relay, coming back, is a loop.
    r = b.run("HUBA", "EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    reply back = read_reply(b, "HUBA");
    ASSERT_EQ(back.lines.size(), 1u);
    EXPECT_EQ(back.lines[0][0], "@MSGID: <3.1@MYBBS>");
    far.raw = "@VIA: HUBX/MYBBS/HUBA/ORIG\xE3@MSGID: <9.abc@orig.example>\xE3"
              "From far\xE3";
    b.packet("HUBB", {far});
    r = b.run("HUBB", "IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Stored 0 messages, 0 duplicates, 1 loop"), std::string::npos) << r.out;
}

// The zone codes as the hub's software writes them: a signed offset within
// 1000 minutes, else the named zones' flags over the standard offset.
TEST(Identity, ZoneCodesGiveTheOffsetWhenWrittenShows) {
    struct {
        uint16_t code;
        const char *when; // for 1992-03-07 14:05
    } cases[] = {
        {0x0000, "19920307140500+0000  0000"}, {0x003c, "19920307140500+0100  003c"},
        {0xfed4, "19920307140500-0500  fed4"}, {0xfe02, "19920307140500-0830  fe02"},
        {0x4168, "19920307140500-0600  4168"}, // US, standard
        {0xc1e0, "19920307140500-0700  c1e0"}, // US, daylight saving
        {0x2078, "19920307140500-0200  2078"}, // west, not US
        {0x1258, "19920307140500+1000  1258"}, // east
        {0x9258, "19920307140500+1100  9258"}, // east, daylight saving
        {0x923a, "19920307140500+1030  923a"},
    };
    board_time t;
    ASSERT_TRUE(board_time_of("03/07/92 14:05", &t));
    for (const auto &c : cases) EXPECT_EQ(when_written(t, c.code), c.when) << c.code;
    for (int minutes : {0, 60, -300, -510, 720, -720})
        EXPECT_EQ(tz_minutes(tz_code(minutes)), minutes);
    for (const char *bad : {"13/07/92 14:05", "03/07/92 24:00", "03/07/92", "3/7/92 14:05"})
        EXPECT_FALSE(board_time_of(bad, &t)) << bad;
    ASSERT_TRUE(board_time_of("01/01/69 00:00", &t));
    EXPECT_EQ(t.year, 2069);
}

// What the key sees of a stored text (lines ended by NUL).
TEST(Duplicates, TheKeySeesTheTextWithoutWhatTheSystemsOnItsWayChange) {
    struct {
        std::string stored, body;
    } cases[] = {
        {tu::stored_text(
             {"@VIA: A/B", "@MSGID: <1@b>", " ", "Text", "  ", "---", " \xFE Lobrax: Hub"}),
         "Text\n"},
        {tu::stored_text(
             {"Te\x01hxt  ", "", "--- Ed 1.0", " * Origin: Far (1:2/3)", "SEEN-BY: 1/2"}),
         "Text\n"},
        {tu::stored_text({"\x01MSGID: 1:2/3 abc", "Text", "\x01PID: Ed"}), "Text\n"},
        {tu::stored_text({"Text", "---", " \xFE \x01gSynchronet\x01n \xFE Vert", "", ""}),
         "Text\n"},
        // Kept: the text's own lines that only look like something else.
        {tu::stored_text({"@Bob: hi", "---x", "a \xFE b"}), "@Bob: hi\n---x\na \xFE b\n"},
        {tu::stored_text({"Text", "---", "more after the tear"}),
         "Text\n---\nmore after the tear\n"},
        {tu::stored_text({"", "  ", "---"}), ""},
    };
    for (const auto &c : cases) EXPECT_EQ(identity_body(c.stored), c.body) << c.stored;
    // Sender and subject: case, blanks around them and what lies past 25
    // characters do not count; the date does, and the sender does.
    std::string text = tu::stored_text({"Thanks!"});
    uint64_t k = identity_key("Ann Other", "Re: a subject", "03/07/92 14:05", text);
    EXPECT_EQ(identity_key("  ANN OTHER ", "re: a subject", "03/07/92 14:05", text), k);
    EXPECT_EQ(identity_key("Ann Other", "Re: a subject", "03/07/92 14:05",
                           tu::stored_text({"Thanks!  ", "---", " \xFE Lobrax: Hub"})),
              k);
    EXPECT_EQ(identity_key("A name of thirty characters!", "s", "d", text),
              identity_key("A name of thirty characte", "s", "d", text));
    EXPECT_NE(identity_key("Bob Brown", "Re: a subject", "03/07/92 14:05", text), k);
    EXPECT_NE(identity_key("Ann Other", "Re: a subject", "03/08/92 14:05", text), k);
}

// ---- Duplicates by identity ----------------------------------------------------------

// A message of hub conference 10 from sender, of the given lines.
qwk_msg from(const std::string &sender, const std::vector<std::string> &lines,
             const std::string &subject = "Hello", const std::string &date = "01-15-95") {
    qwk_msg m(10, ' ', "All", sender, subject, lines);
    m.date = date;
    return m;
}

std::string summary(const std::string &out) {
    size_t at = out.find("Stored ");
    if (at == std::string::npos) return "";
    std::string s = out.substr(at, out.find('\n', at) - at);
    return s.substr(0, s.find(", in "));
}

// Each case: packets imported one after the other (a packet's HEADERS.DAT
// names its messages in order, "" for none), and the stored texts' first
// lines at the end.
TEST(Duplicates, KnownByMessageIdOrKeyAlsoWithinOnePacket) {
    const std::string SYNC = " \xFE Synchronet \xFE Vertrauen";
    const std::string SYNC_A = " \xFE \x01gSynchronet\x01n \xFE Elsewhere";
    struct packet {
        std::vector<qwk_msg> msgs;
        std::vector<std::string> ids; // Message-ID per message, "" for none
    };
    struct {
        const char *name;
        std::vector<packet> packets;
        std::vector<std::string> stored; // first lines
        std::string last_summary;        // of the last import
    } cases[] = {
        {"by Message-ID in HEADERS.DAT, the text edited",
         {{{from("Ann", {"First words"})}, {"<1.a@hub>"}},
          {{from("Ann", {"Other words"})}, {"<1.a@hub>"}}},
         {"First words"},
         "Stored 0 messages, 1 duplicate"},
        {"by @MSGID line",
         {{{from("Ann", {"@MSGID: <7@x> extra", "First words"})}, {""}},
          {{from("Ann", {"@MSGID: <7@x>", "Edited words"})}, {""}}},
         {"First words"},
         "Stored 0 messages, 1 duplicate"},
        {"by key under another tagline and with trailing blanks",
         {{{from("Ann", {"Same words", "second line", "---", SYNC})}, {""}},
          {{from("ANN", {"Same words  ", "second line", "", "", "---", SYNC_A})}, {""}}},
         {"Same words"},
         "Stored 0 messages, 1 duplicate"},
        {"twice within one packet",
         {{{from("Ann", {"Twice"}), from("Ann", {"Twice"}), from("Ann", {"Once"})}, {"", "", ""}}},
         {"Twice", "Once"},
         "Stored 2 messages, 1 duplicate"},
        {"the same Message-ID twice within one packet",
         {{{from("Ann", {"One"}), from("Bob", {"Two"})}, {"<5@y>", "<5@y>"}}},
         {"One"},
         "Stored 1 message, 1 duplicate"},
        {"equal short texts of two senders, in one packet",
         {{{from("Ann", {"Thanks!"}), from("Bob", {"Thanks!"})}, {"", ""}}},
         {"Thanks!", "Thanks!"},
         "Stored 2 messages, 0 duplicates"},
        {"equal short texts of two senders, a night apart",
         {{{from("Ann", {"Thanks!"})}, {""}}, {{from("Bob", {"Thanks!"})}, {""}}},
         {"Thanks!", "Thanks!"},
         "Stored 1 message, 0 duplicates"},
        {"the same sender's text on another day",
         {{{from("Ann", {"Me too"})}, {""}},
          {{from("Ann", {"Me too"}, "Hello", "01-16-95")}, {""}}},
         {"Me too", "Me too"},
         "Stored 1 message, 0 duplicates"},
        {"different messages of one sender",
         {{{from("Ann", {"One"}), from("Ann", {"Two"})}, {"<1@z>", "<2@z>"}}},
         {"One", "Two"},
         "Stored 2 messages, 0 duplicates"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board b;
        b.hub("HUB", "QWKID=MYBBS\n");
        std::string out;
        for (const packet &p : c.packets) {
            std::string headers;
            auto offsets = qwk_header_offsets(p.msgs);
            for (size_t i = 0; i < p.msgs.size(); i++) {
                char name[32];
                snprintf(name, sizeof name, "[%llx]\n", (unsigned long long)offsets[i]);
                headers += name;
                if (!p.ids[i].empty()) headers += "Message-ID: " + p.ids[i] + "\n";
                headers += "\n";
            }
            b.packet("HUB", p.msgs, headers);
            auto r = b.run("HUB", "IMPORT");
            ASSERT_EQ(r.status, 0) << r.out;
            out = r.out;
        }
        EXPECT_EQ(summary(out), c.last_summary) << out;
        std::vector<std::string> firsts;
        for (const auto &m : board_messages(b.kestal, 1))
            firsts.push_back(m.text.substr(0, m.text.find('\0')));
        EXPECT_EQ(firsts, c.stored);
    }
}

// The preview of an import counts the same duplicates, and changes nothing.
TEST(Duplicates, ThePreviewOfAnImportKnowsThemToo) {
    board b;
    b.hub("HUB", "");
    b.packet("HUB", {from("Ann", {"Earlier"})});
    ASSERT_EQ(b.run("HUB", "IMPORT").status, 0);
    b.packet("HUB", {from("Ann", {"Earlier", "---", " \xFE Another tag"}), from("Bob", {"New"}),
                     from("Bob", {"New  "})});
    std::string ids = read_file(b.start("HUB") / "DUPES.IDS");
    auto r = tu::run({bin("lobrax-inspect"), "packet", "--against", "HUB", "HUB.QWK"},
                     b.start("HUB").string(), LOBRAX_BIN_DIR);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("In all: 1 stored, 2 duplicates (by DUPES.CRC and DUPES.IDS as they "
                         "stand), 0 skipped."),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(b.start("HUB") / "DUPES.IDS"), ids);
    auto imp = b.run("HUB", "IMPORT");
    EXPECT_EQ(summary(imp.out), "Stored 1 message, 2 duplicates") << imp.out;
}

// The store is the run's own file beside the ring: made whole when missing,
// written anew when damaged (what it holds whole is kept), and without it the
// ring's rule still holds.
TEST(Duplicates, TheStoreIsMadeWholeAndADamagedOneIsWrittenAnew) {
    constexpr size_t SIZE = 16 + 24 * 8192;
    board b;
    b.hub("HUB", "");
    b.packet("HUB", {from("Ann", {"Thanks!"})});
    ASSERT_EQ(b.run("HUB", "IMPORT").status, 0);
    fs::path ids = b.start("HUB") / "DUPES.IDS";
    ASSERT_EQ(fs::file_size(ids), SIZE);
    std::string whole = read_file(ids);
    EXPECT_EQ(whole.substr(0, 8), std::string("LBXIDS1\x1a", 8));

    // Cut after its first slot: the slot is kept, and the same message again
    // is known by it even under another tagline.
    write_file(ids, whole.substr(0, 16 + 24 + 10));
    b.packet("HUB", {from("Ann", {"Thanks!", "---", " \xFE Other tag"})});
    auto r = b.run("HUB", "IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Warning: DUPES.IDS is damaged; it is written anew with what it holds "
                         "whole.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(summary(r.out), "Stored 0 messages, 1 duplicate");
    EXPECT_EQ(read_file(ids), whole);

    // Not ours at all: started afresh. The ring still knows the text, and
    // with no key to tell the senders apart its rule holds: a duplicate.
    write_file(ids, std::string(SIZE, 'x'));
    b.packet("HUB", {from("Bob", {"Thanks!"})});
    r = b.run("HUB", "IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Warning: DUPES.IDS is damaged; it is written anew, empty"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(summary(r.out), "Stored 0 messages, 1 duplicate");
    EXPECT_EQ(fs::file_size(ids), SIZE);
    EXPECT_EQ(board_messages(b.kestal, 1).size(), 1u);
}

} // namespace
