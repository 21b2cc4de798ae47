// Netmail, hub conference 0: stored in the NETMAIL conference as private mail
// to the board's name for its addressee, warned of when NETMAIL= is not set,
// and the netmail conference's private messages sent back in hub conference
// 0, each once; lobrax-inspect shows it. Through the built programs on real
// boards and packets.
#include <gtest/gtest.h>

#include "site_util.h"

namespace {

using namespace tu;

// Board users; record 4 is the local sysop.
const std::vector<std::string> BOARD_USERS = {"John Smith", "Mary Jones", "Bob Brown", "Local Op"};

// A board with "Echo One" (hub conference 10) and "Netmail" (conference 2),
// both marked for the network, beside a hub site whose configuration adds
// lines (NETMAIL=, QWKID=).
struct node {
    site s;
    explicit node(const std::vector<std::string> &lines,
                  const std::vector<gen_msg> &messages = {}) {
        gen_board b;
        b.confs = {{"Echo One", 1}, {"Netmail", 1}};
        for (const auto &u : BOARD_USERS) b.users.push_back({u});
        b.messages = messages;
        write_board(s.kestal, b);
        gen_hub_cfg cfg;
        cfg.kestal = s.kestal.string();
        cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
        cfg.confs = {{1, 10, 0}};
        cfg.extra_lines = lines;
        write_hub_cfg(s.start / "HUB.CFG", cfg);
        write_records(s.start / "HUB.HGH", std::vector<int32_t>(2, 0));
    }
    void packet(const std::vector<qwk_msg> &msgs, const std::string &headers = "") {
        std::vector<std::pair<std::string, std::string>> entries = {
            {"MESSAGES.DAT", qwk_messages_dat(msgs)}};
        if (!headers.empty()) entries.push_back({"HEADERS.DAT", headers});
        write_zip(s.start / "HUB.QWK", entries);
    }
    run_result inspect(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {bin("lobrax-inspect")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_tool(argv, s.start);
    }
};

::testing::AssertionResult says(const std::string &out, const std::string &text) {
    if (out.find(text) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n" << out;
}

std::string name_of(const char *field, size_t n) {
    return std::string(field, strnlen(field, n));
}

std::string field(const char *f, size_t n) {
    std::string v(f, n);
    v.erase(v.find_last_not_of(' ') + 1);
    return v;
}

// One netmail arrival per addressee form: the To field of the header block
// (and, when given, HEADERS.DAT's To), the name stored and the user record
// whose waiting mark rises (0: no user).
struct arrival {
    const char *what, *to, *long_to, *stored;
    int user;
};
const arrival ARRIVALS[] = {
    {"a user, upper case", "MARY JONES", nullptr, "Mary Jones", 2},
    {"SYSOP", "SYSOP", nullptr, "Local Op", 4},
    {"sysop in HEADERS.DAT", "sysop", "sysop", "Local Op", 4},
    {"our QWK ID", "mybbs", nullptr, "Local Op", 4},
    {"the hub's sysop name", "HUB OP", nullptr, "Local Op", 4},
    {"a user at our QWK ID", "BOB BROWN@MYBBS", nullptr, "Bob Brown", 3},
    {"a user as HEADERS.DAT writes it", "JOHN SMITH", "john smith", "John Smith", 1},
    {"no user", "NOBODY HERE", nullptr, "Nobody Here", 0},
    {"no user, long", "X", "Someone Far Away At Another", "Someone Far Away At Another", 0},
};

TEST(NetmailIn, EachAddresseeFormIsStoredPrivateForTheBoardsName) {
    node n({"NETMAIL=2", "QWKID=MYBBS"});
    std::vector<qwk_msg> msgs;
    for (size_t i = 0; i < std::size(ARRIVALS); i++) {
        // '+' from the hub still arrives unread here.
        qwk_msg m(0, i % 2 ? '+' : ' ', ARRIVALS[i].to, "HUB OP", "N" + std::to_string(i),
                  {"Netmail " + std::to_string(i)});
        msgs.push_back(m);
    }
    msgs.push_back(qwk_msg(10, ' ', "All", "Mary Jones", "Echo", {"an echo message"}));
    std::string headers;
    std::vector<uint64_t> at = qwk_header_offsets(msgs);
    for (size_t i = 0; i < std::size(ARRIVALS); i++)
        if (ARRIVALS[i].long_to) {
            char sect[32];
            snprintf(sect, sizeof sect, "[%llx]\r\n", (unsigned long long)at[i]);
            headers += std::string(sect) + "To: " + ARRIVALS[i].long_to + "\r\n\r\n";
        }
    n.packet(msgs, headers);

    run_result r = n.s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(says(r.out, "Stored 10 messages, 0 duplicates, 2 netmail to no user"));
    std::vector<board_message> stored = board_messages(n.s.kestal, 2);
    ASSERT_EQ(stored.size(), std::size(ARRIVALS));
    std::vector<int16_t> marks(BOARD_USERS.size(), 0);
    for (size_t i = 0; i < std::size(ARRIVALS); i++) {
        const arrival &a = ARRIVALS[i];
        const messptr &p = stored[i].ptr;
        EXPECT_EQ(name_of(p.to, sizeof p.to), a.stored) << a.what;
        EXPECT_EQ(p.priv, 1) << a.what;
        EXPECT_EQ(p.received, 0) << a.what;
        EXPECT_EQ(p.echo, 1) << a.what;
        EXPECT_EQ(name_of(p.from, sizeof p.from), "Hub Op") << a.what;
        if (a.user) marks[size_t(a.user - 1)]++;
    }
    EXPECT_EQ(read_records<int16_t>(n.s.mwork() / "M0002.WAT"), marks);
    // The echo message is where it always was, public.
    std::vector<board_message> echo = board_messages(n.s.kestal, 1);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].ptr.priv, 0);
    // The same messages again in a later packet: duplicates, no mark raised twice.
    msgs.push_back(qwk_msg(10, ' ', "All", "Mary Jones", "Later", {"a later message"}));
    n.packet(msgs, headers);
    run_result again = n.s.lobrax("IMPORT");
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(says(again.out, "Stored 1 message, 10 duplicates, in"));
    EXPECT_EQ(read_records<int16_t>(n.s.mwork() / "M0002.WAT"), marks);
    EXPECT_TRUE(problems(n.s.check()).empty()) << n.s.check().out;
}

TEST(NetmailIn, WithoutTheKeyItIsNamedNotSkippedSilently) {
    node n({"QWKID=MYBBS"});
    n.packet({qwk_msg(0, '*', "MARY JONES", "HUB OP", "A"), qwk_msg(10, ' ', "All", "X", "B"),
              qwk_msg(0, '*', "SYSOP", "HUB OP", "C"), qwk_msg(30, ' ', "All", "X", "D")});
    run_result pre = n.inspect({"packet", "--against", "HUB", "HUB.QWK"});
    EXPECT_EQ(pre.status, 0) << pre.err;
    EXPECT_TRUE(
        says(pre.out, "Hub conference 0, netmail: 2 messages not stored (NETMAIL= is not set)"));

    run_result r = n.s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(says(r.out,
                     "Warning: 2 netmail messages (hub conference 0) not stored: set "
                     "NETMAIL=<local conference> in HUB.CFG to receive the network's mail."));
    // Only the unmapped conference is "skipped"; nothing went into the netmail conference.
    EXPECT_TRUE(says(r.out, "Stored 1 message, 0 duplicates, 1 skipped (hub conference 30 not in "
                            "the map)"));
    EXPECT_TRUE(board_messages(n.s.kestal, 2).empty());
}

// The configuration a netmail conference needs, refused through the built run.
TEST(NetmailConfig, WhatCannotWorkIsRefused) {
    struct refusal {
        std::vector<std::string> lines;
        const char *says;
    };
    const refusal CASES[] = {
        {{"NETMAIL=3"}, "NETMAIL=3: the board has conferences 1 to 2"},
        {{"NETMAIL=1"}, "Conference 1 is the NETMAIL conference and CONF=1,10 (HUB.CFG line "},
        {{"NETMAIL=2", "CONF=2,0"}, "NETMAIL=2 and CONF=2,0 (HUB.CFG line "},
        {{"NETMAIL=2,3"}, "NETMAIL=2 is on network 3, which has no LSYSOP3"},
        {{"NETMAIL=two"}, "NETMAIL=TWO: NETMAIL wants a local conference"},
        {{"NETMAIL=2,10"}, "NETMAIL=2,10: NETMAIL wants a local conference"},
    };
    for (const refusal &c : CASES) {
        node n(c.lines);
        n.packet({qwk_msg(10, ' ', "All", "X", "B")});
        run_result r = n.s.lobrax("IMPORT");
        EXPECT_EQ(r.status, 1) << c.lines[0];
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_TRUE(board_messages(n.s.kestal, 1).empty()) << c.lines[0];
    }
    // NETMAIL= with no value is no netmail conference.
    node off({"NETMAIL="});
    off.packet({qwk_msg(0, '*', "MARY JONES", "HUB OP", "A")});
    run_result r = off.s.lobrax("IMPORT");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(says(r.out, "Warning: 1 netmail message (hub conference 0) not stored"));
}

// The headers of a reply packet: conference, status, To field, Subject field.
struct sent_msg {
    int conf;
    char status;
    std::string to, subject;
    uint64_t offset;
};

std::vector<sent_msg> reply_messages(const site &s, const std::string &tag, std::string *headers) {
    fs::path dir = s.root / ("rep-" + tag);
    std::string msg = unpack(s.start / "HUB.REP", dir, "HUB.MSG");
    if (headers) *headers = fs::exists(dir / "HEADERS.DAT") ? read_file(dir / "HEADERS.DAT") : "";
    std::vector<sent_msg> out;
    for (size_t at = 128; at + 128 <= msg.size();) {
        PCB12_Header h;
        memcpy(&h, msg.data() + at, 128);
        out.push_back({int(h.Conf), h.Protected, field(h.To, 25), field(h.Subj, 25), at});
        int blocks = atoi(std::string(h.Blocks, 6).c_str());
        if (blocks < 1) break;
        at += 128 * size_t(blocks);
    }
    return out;
}

const std::string FAR_ADDRESS = "Alexandra Longnames@FARBBS"; // 26: past the header's field

TEST(NetmailOut, PrivateMessagesGoOutOnceInHubConferenceZero) {
    // The netmail conference as its users wrote it: private netmail, a
    // public post, and mail to "Sysop"; an echo message beside it.
    node n({"NETMAIL=2", "QWKID=MYBBS"},
           {{2, 0, "01/15/95 12:00", "John Smith", FAR_ADDRESS, "Far", {"far away"}, 1, 1},
            {2, 0, "01/15/95 12:01", "Mary Jones", "All", "Public", {"for all"}, 1, 0},
            {2, 0, "01/15/95 12:02", "Bob Brown", "Sysop", "Hub op", {"to the hub"}, 1, 1, 1},
            {1, 0, "01/15/95 12:03", "Bob Brown", "All", "Echo", {"echo"}, 1}});
    // Netmail from the hub arrives first: it is never sent back.
    n.packet({qwk_msg(0, '*', "JOHN SMITH", "Far User", "Incoming", {"hello"})});
    run_result in = n.s.lobrax("IMPORT");
    ASSERT_EQ(in.status, 0) << in.out;
    ASSERT_EQ(board_messages(n.s.kestal, 2).size(), 4u);

    run_result pending = n.inspect({"pending", "HUB"});
    EXPECT_EQ(pending.status, 0) << pending.err;
    for (const char *line :
         {"Conference 2 (Netmail), netmail (hub conference 0): pointer 0, highest 4",
          "2 messages to send, 1 to 3", "1  Far  (to Alexandra Longnames@FARBBS)",
          "3  Hub op  (to Sysop)", "1 public message not sent: netmail goes out only private",
          "In all: 3 messages."})
        EXPECT_TRUE(says(pending.out, line));

    run_result out = n.s.lobrax("EXPORT");
    ASSERT_EQ(out.status, 0) << out.out;
    EXPECT_TRUE(says(out.out, "Note: conference 2 (Netmail) is the netmail conference: 1 public "
                              "message in it not sent."));
    std::string headers;
    std::vector<sent_msg> sent = reply_messages(n.s, "1", &headers);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].conf, 10);
    EXPECT_EQ(sent[0].subject, "Echo");
    // Private, in hub conference 0, to the addressee as written.
    EXPECT_EQ(sent[1].conf, 0);
    EXPECT_EQ(sent[1].status, '*');
    EXPECT_EQ(sent[1].to, FAR_ADDRESS.substr(0, 25));
    EXPECT_EQ(sent[2].conf, 0);
    EXPECT_EQ(sent[2].status, '+');
    EXPECT_EQ(sent[2].to, "Sysop");
    char section[32];
    snprintf(section, sizeof section, "[%llx]", (unsigned long long)sent[1].offset);
    size_t sect = headers.find(section);
    ASSERT_NE(sect, std::string::npos) << headers;
    EXPECT_NE(headers.find("To: " + FAR_ADDRESS, sect), std::string::npos) << headers;

    // The pointers are past all of it, the public post too: a second export
    // sends nothing.
    EXPECT_EQ(read_records<int32_t>(n.s.start / "HUB.HGH"), (std::vector<int32_t>{1, 4}));
    fs::rename(n.s.start / "HUB.REP", n.s.root / "first.REP");
    run_result again = n.s.lobrax("EXPORT");
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(says(again.out, "Exported 0 messages"));
    EXPECT_EQ(again.out.find("Note:"), std::string::npos) << again.out;
    EXPECT_FALSE(fs::exists(n.s.start / "HUB.REP"));
}

TEST(NetmailInspect, PacketAgainstCountsNetmailAndItsAddressees) {
    node n({"NETMAIL=2", "QWKID=MYBBS"});
    n.packet({qwk_msg(0, '*', "MARY JONES", "HUB OP", "A"), qwk_msg(0, '*', "NOBODY", "X", "B"),
              qwk_msg(0, '*', "SYSOP", "X", "C"), qwk_msg(10, ' ', "All", "X", "D")});
    run_result r = n.inspect({"packet", "--against", "HUB", "HUB.QWK"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(says(r.out, "Hub conference 0, netmail, to conference 2 (Netmail): 3 messages, 3 "
                            "stored, 0 duplicates, 1 to no user"));
    EXPECT_TRUE(says(r.out, "Hub conference 10 to conference 1 (Echo One): 1 message, 1 stored"));
    // It wrote nothing: the import then stores the same.
    run_result in = n.s.lobrax("IMPORT");
    ASSERT_EQ(in.status, 0) << in.out;
    EXPECT_TRUE(says(in.out, "Stored 4 messages, 0 duplicates, 1 netmail to no user"));
}

} // namespace
