// EXPORT end to end: a real board, the built lobrax, and the real helper
// programs; the reply packet is opened with pkunzip.exe and read byte by byte.
#include <gtest/gtest.h>

#include "storm_oracle.h"
#include "test_util.h"

namespace {

using namespace tu;

const std::string TAG = std::string(" \xFE Lobrax: My BBS");

struct hub {
    temp_dir root;
    fs::path start, kestal;
    explicit hub(const std::string &extra_cfg = "") {
        start = root / "start";
        kestal = root / "kestal";
        fs::create_directories(start);
        make_board(kestal, {"General", "Netmail"});
        write_file(start / "HUB.CFG",
                   "KESTAL=" + kestal.string() +
                       "\nLSYSOP=ann local\nLTAG=My BBS\nHSYSOP=hub op\nHTAG=Hub\n"
                       "HSYSOP2=x\nHTAG2=y\nLSYSOP2=Zed Two\nLTAG2=Net Two\n"
                       "CONF=1,12\nCONF=2,20,2\n" +
                       extra_cfg);
        high({0, 0});
    }
    void high(const std::vector<int32_t> &h) { write_records(start / "HUB.HGH", h); }
    run_result run() {
        return tu::run({bin("lobrax"), "EXPORT", "HUB"}, start.string(), LOBRAX_BIN_DIR);
    }
    // The reply file inside HUB.REP, or "" when there is no packet.
    std::string reply() {
        if (!fs::exists(start / "HUB.REP")) return "";
        static int n = 0;
        return unpack(start / "HUB.REP", root / ("unpacked" + std::to_string(n++)), "HUB.MSG");
    }
};

std::string pad(const std::string &s, size_t w) {
    return (s + std::string(w, ' ')).substr(0, w);
}

std::string qwk_header(char status, const std::string &conf_text, const std::string &to,
                       const std::string &from, const std::string &subj, int blocks, int16_t conf) {
    std::string h;
    h += status;
    h += pad(conf_text, 7);
    h += "03-07-92";
    h += "14:05";
    h += pad(to, 25) + pad(from, 25) + pad(subj, 25);
    h += std::string(12, ' ') + std::string(8, ' ');
    h += pad(std::to_string(blocks), 6);
    h += '\xE1';
    h += std::string(reinterpret_cast<char *>(&conf), 2);
    h += "  *";
    return h;
}

std::string block(int n, const std::string &msg) {
    return msg.substr(size_t(n - 1) * 128, 128);
}

TEST(Export, HelloGivesTwentyEightTextBytesInOneBlock) {
    hub h;
    add_message(h.kestal, 1, local_msg(1, "Bob Smith", "Ann Other", "Greetings"),
                text_entry(stored_text({"Hello"})));
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(
        r.out.find(
            "Scanning General for messages.\n1 messages(s) found.\n\n"),
        std::string::npos)
        << r.out;
    std::string msg = h.reply();
    ASSERT_EQ(msg.size(), 3u * 128);
    EXPECT_EQ(block(1, msg), pad("HUB", 128));
    EXPECT_EQ(block(2, msg), qwk_header(' ', "12", "Ann Other", "Bob Smith", "Greetings", 2, 12));
    std::string text = "Hello\xE3---\xE3" + TAG + "\xE3";
    ASSERT_EQ(text.size(), 28u);
    EXPECT_EQ(block(3, msg), text + std::string(100, ' '));
    // Everything handled is now behind the high pointer: a second run sends nothing.
    EXPECT_EQ(read_records<int32_t>(h.start / "HUB.HGH"), (std::vector<int32_t>{1, 0}));
    EXPECT_TRUE(fs::is_empty(h.start / "WORK"));
}

TEST(Export, SelectionByHighPointerDeletionAndNetworkMark) {
    hub h;
    add_message(h.kestal, 1, local_msg(4, "A", "B", "at pointer"), text_entry(stored_text({"x"})));
    add_message(h.kestal, 1, local_msg(5, "A", "B", "above"), text_entry(stored_text({"y"})));
    messptr del = local_msg(6, "A", "B", "deleted");
    del.deld = 1;
    add_message(h.kestal, 1, del, text_entry(stored_text({"z"})));
    add_message(h.kestal, 1, local_msg(7, "A", "B", "local only", 0),
                text_entry(stored_text({"w"})));
    h.high({4, 0});
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string msg = h.reply();
    ASSERT_EQ(msg.size(), 3u * 128);
    EXPECT_EQ(std::string(block(2, msg), 71, 25), pad("above", 25));
}

TEST(Export, HeaderFieldsStatusAndSysopNames) {
    hub h;
    struct {
        int16_t priv, received;
        const char *from, *to;
        char status;
        const char *sent_from, *sent_to;
    } cases[] = {
        {0, 0, "Sysop", "SYSOP", ' ', "Ann Local", "SYSOP"},
        {1, 0, "Bob", "Sysop", '*', "Bob", "Ann Local"},
        {1, 1, "Bob", "Cy", '+', "Bob", "Cy"},
        {0, 1, "Bob", "Cy", '-', "Bob", "Cy"},
        {2, 0, "Bob", "Cy", ' ', "Bob", "Cy"},
        {2, 1, "Bob", "Cy", '-', "Bob", "Cy"},
    };
    int32_t n = 1;
    for (const auto &c : cases) {
        messptr m = local_msg(n++, c.from, c.to, "A subject longer than twenty-five chars");
        m.priv = c.priv;
        m.received = c.received;
        add_message(h.kestal, 1, m, text_entry(stored_text({"--- already torn"})));
    }
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string msg = h.reply();
    ASSERT_EQ(msg.size(), (1u + 2u * std::size(cases)) * 128);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        EXPECT_EQ(block(int(2 + 2 * i), msg),
                  qwk_header(c.status, "12", c.sent_to, c.sent_from,
                             "A subject longer than twenty-five chars", 2, 12))
            << i;
        // A tear line was there: only the tagline is added.
        EXPECT_EQ(block(int(3 + 2 * i), msg), pad("--- already torn\xE3" + TAG + "\xE3", 128));
    }
}

TEST(Export, TextEndingOnBlockBoundaryAddsNoBlank) {
    // A text that carries a tagline and fills exactly one block.
    hub h2;
    std::string l2(127, 'p');
    add_message(h2.kestal, 1, local_msg(1, "A", "B", "s"),
                text_entry(stored_text({l2.substr(0, 126 - TAG.size()), TAG})));
    ASSERT_EQ(h2.run().status, 0);
    std::string m2 = h2.reply();
    ASSERT_EQ(m2.size(), 3u * 128);
    EXPECT_EQ(block(3, m2), l2.substr(0, 126 - TAG.size()) + "\xE3" + TAG + "\xE3");
    EXPECT_EQ(std::string(block(2, m2), 116, 6), pad("2", 6));
}

TEST(Export, EmptyLinesLongLinesAndNetworkTwoTag) {
    hub h;
    std::string longline(300, 'L');
    add_message(h.kestal, 2, local_msg(1, "Sysop", "Bob", "s"),
                text_entry(stored_text({"first", "", "second", longline})));
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string msg = h.reply();
    std::string body = msg.substr(256);
    std::string want = "first\xE3second\xE3" + longline.substr(0, 255) + "\xE3" +
                       longline.substr(255) + "\xE3---\xE3 \xFE Lobrax: Net Two\xE3";
    EXPECT_EQ(body.substr(0, want.size()), want);
    EXPECT_EQ(body.substr(want.size()), std::string(body.size() - want.size(), ' '));
    EXPECT_EQ(std::string(block(2, msg), 1, 7), pad("20", 7));
    EXPECT_EQ(std::string(block(2, msg), 46, 25), pad("Zed Two", 25));
}

TEST(Export, NothingSelectedAndNoEarlierPacketMakesNoPacket) {
    hub h;
    add_message(h.kestal, 1, local_msg(1, "A", "B", "s", 0), text_entry(stored_text({"x"})));
    auto r = h.run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(h.start / "HUB.REP"));
}

TEST(Export, EarlierPacketIsExtendedUnlessNoAppend) {
    for (bool noappend : {false, true}) {
        hub h(noappend ? "NOAPPEND\n" : "");
        add_message(h.kestal, 1, local_msg(1, "A", "B", "first run"),
                    text_entry(stored_text({"one"})));
        ASSERT_EQ(h.run().status, 0);
        ASSERT_TRUE(fs::exists(h.start / "HUB.REP"));
        // A second run with nothing new.
        auto r = h.run();
        ASSERT_EQ(r.status, 0) << r.out;
        std::string msg = h.reply();
        if (noappend) {
            EXPECT_EQ(msg, "") << "NOAPPEND deletes the earlier packet and makes none";
        } else {
            EXPECT_EQ(msg.size(), 3u * 128);
        }
        // A third run with a new message.
        add_message(h.kestal, 1, local_msg(2, "A", "B", "second run"),
                    text_entry(stored_text({"two"})));
        ASSERT_EQ(h.run().status, 0);
        msg = h.reply();
        ASSERT_EQ(msg.size(), (noappend ? 3u : 5u) * 128) << noappend;
        EXPECT_EQ(std::string(block(int(msg.size() / 128) - 1, msg), 71, 10), "second run");
    }
}

TEST(Export, DamagedEntriesStillSendTheHeaderAMissingTextFileEndsTheRun) {
    hub h;
    add_message(h.kestal, 1, local_msg(1, "A", "B", "damaged"),
                std::string("\x05\x00\x01\x04\xff\xff\xff", 7));
    add_message(h.kestal, 1, local_msg(2, "A", "B", "huge length"), std::string("\xff\xff", 2));
    add_message(h.kestal, 1, local_msg(3, "A", "B", "fine"), text_entry(stored_text({"ok"})));
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string msg = h.reply();
    ASSERT_GE(msg.size(), 7u * 128);
    EXPECT_EQ(std::string(msg.substr(msg.size() - 256, 128), 71, 4), "fine");
    EXPECT_EQ(block(int(msg.size() / 128), msg), pad("ok\xE3---\xE3" + TAG + "\xE3", 128));

    hub h2;
    add_message(h2.kestal, 1, local_msg(1, "A", "B", "no text file"),
                text_entry(stored_text({"x"})));
    fs::remove(h2.kestal / "MWORK" / "M0001.TXT");
    std::string high = read_file(h2.start / "HUB.HGH");
    // Sent without its text, the message would be marked handled and lost.
    r = h2.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nUnable to open: Conference TXT file\n\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(h2.start / "HUB.REP"));
    EXPECT_EQ(read_file(h2.start / "HUB.HGH"), high);
}

// Entries the board's own library writes: made here by an independent
// implementation of the format.
TEST(Export, EntriesWrittenByAnotherImplementationAreExpanded) {
    hub h;
    std::string text = stored_text({"Line one of a board message", "Line two, and more text here",
                                    "--- Editor 1.0", " * Origin: Some Board (1:2/3)"});
    std::string stream = oracle::compress(text);
    uint16_t len = uint16_t(stream.size());
    add_message(h.kestal, 1, local_msg(1, "A", "B", "s"),
                std::string(reinterpret_cast<char *>(&len), 2) + stream);
    ASSERT_EQ(h.run().status, 0);
    std::string msg = h.reply();
    EXPECT_EQ(msg.substr(256), pad("Line one of a board message\xE3Line two, and more text here\xE3"
                                   "--- Editor 1.0\xE3 * Origin: Some Board (1:2/3)\xE3",
                                   128));
}

} // namespace

namespace {

TEST(Export, TheClosingLineSaysWhatWasSent) {
    hub h;
    add_message(h.kestal, 1, local_msg(1, "A", "B", "one"), text_entry(stored_text({"x"})));
    add_message(h.kestal, 1, local_msg(2, "A", "B", "two"), text_entry(stored_text({"y"})));
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nExported 2 messages from 1 conference into HUB.REP, in "),
              std::string::npos)
        << r.out;
    fs::remove(h.start / "HUB.REP");
    r = h.run(); // the pointers have moved past both
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nExported 0 messages, in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" s: no reply packet to make\n"), std::string::npos) << r.out;
}

} // namespace
