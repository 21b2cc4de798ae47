// EXPORT end to end: a real board, the built lobrax, and the real helper
// programs; the reply packet is opened with pkunzip.exe and read byte by byte.
#include <gtest/gtest.h>

#include "reply_util.h"
#include "storm_oracle.h"
#include "test_util.h"

#include <functional>
#include <map>

namespace {

using namespace tu;

const std::string TAG = std::string(" \xFE Lobrax: My BBS");

// One test's world in its own temporary directory: a board with two conferences and a hub set up
// beside it. Tests add messages to the board, call run() and read the packet with reply(). A
// second run() on the same object meets the packet and high pointers the first one left, and the
// append tests depend on that.
struct hub {
    temp_dir root;
    fs::path start, kestal;
    // The extra lines come last in HUB.CFG, after the defaults. A test can therefore give a key a
    // second time, as the one with the long LSYSOP2 does, and expects its own value to hold.
    explicit hub(const std::string &extra_cfg = "") {
        start = root / "start";
        kestal = root / "kestal";
        fs::create_directories(start);
        make_board(kestal, {"General", "Netmail"});
        // Local conference 1 goes out as hub conference 12 under the first pair of names, and
        // conference 2 as 20 under the second pair, chosen by the third CONF value. The sysop name
        // is in lower case here, while the header tests expect it sent as "Ann Local".
        write_file(start / "HUB.CFG",
                   "KESTAL=" + kestal.string() +
                       "\nLSYSOP=ann local\nLTAG=My BBS\nHSYSOP=hub op\nHTAG=Hub\n"
                       "HSYSOP2=x\nHTAG2=y\nLSYSOP2=Zed Two\nLTAG2=Net Two\n"
                       "CONF=1,12\nCONF=2,20,2\n" +
                       extra_cfg);
        // With both pointers at 0, any message numbered from 1 up counts as new unless a test sets
        // them higher.
        high({0, 0});
    }
    // Writes one 32-bit number for each conference, in conference order: {4, 0} means that
    // conference 1 is handled up to message 4 and conference 2 not at all.
    void high(const std::vector<int32_t> &h) { write_records(start / "HUB.HGH", h); }
    // The namespace has to be spelled out in the body, because this method's own name hides the
    // free function there.
    run_result run() {
        return tu::run({bin("lobrax"), "EXPORT", "HUB"}, start.string(), LOBRAX_BIN_DIR);
    }
    // The reply file inside HUB.REP, or "" when there is no packet.
    std::string reply() {
        if (!fs::exists(start / "HUB.REP")) return "";
        // The counter is shared by all hub objects and goes up with each unpacking, so a directory
        // is not used twice and a file of an earlier packet cannot pass for one of the current
        // packet.
        static int n = 0;
        return unpack(start / "HUB.REP", root / ("unpacked" + std::to_string(n++)), "HUB.MSG");
    }
};

// Fills with blanks or cuts, whichever the width asks for: w blanks are appended and the first w
// characters kept. A 39-character subject comes out as its first 25, just as a header field holds
// it.
std::string pad(const std::string &s, size_t w) {
    return (s + std::string(w, ' ')).substr(0, w);
}

// Builds the 128 bytes a message header block should have. The fields start at 0 status, 1 number,
// 8 date, 16 time, 21 to, 46 from, 71 subject, 96 and 108 blanks, 116 block count, 122 the 0xE1
// byte, 123 binary conference and 125 the last three bytes. Other tests cut fields out at these
// offsets. Date and time are fixed, so it fits only messages stored with that same moment.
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
    // Copies the two bytes in the order of the machine, which is low byte first on the
    // little-endian platforms this runs on: 12 gives 0C 00.
    h += std::string(reinterpret_cast<char *>(&conf), 2);
    h += "  *";
    return h;
}

// Blocks count from 1: block 1 opens the file with the hub's name and block 2 is the first message
// header. A block past the end makes substr throw, so callers assert the size of the file first.
std::string block(int n, const std::string &msg) {
    return msg.substr(size_t(n - 1) * 128, 128);
}

// The smallest whole packet, checked byte by byte: one opening block, one header and one text
// block. The 2 in the header counts the header block itself. The text is 5 + 1 for the line, 3 + 1
// for the added tear line and 17 + 1 for the tagline, 28 bytes, and 100 blanks fill the block.
TEST(Export, HelloGivesTwentyEightTextBytesInOneBlock) {
    hub h;
    add_message(h.kestal, 1, local_msg(1, "Bob Smith", "Ann Other", "Greetings"),
                text_entry(stored_text({"Hello"})));
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Scanning General for messages.\n1 messages(s) found.\n\n"),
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
    // The run must clear away its own working files when it succeeds.
    EXPECT_TRUE(fs::is_empty(h.start / "WORK"));
}

// Four messages, each on one side of a selection rule: 4 equals the pointer and stays, 5 is above
// it and goes, 6 is above but deleted, and 7 is above but has network mark 0. Three blocks in all
// prove that exactly one message went.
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

// The index beside the headers as an import cut between a header and its
// index record leaves it once a node has posted: the export goes by the
// headers' numbers, so the first message above the pointer is found, each
// message goes once, the disagreeing records are said, and a second export
// sends nothing again.
TEST(Export, AnIndexThatDisagreesWithItsHeadersIsNotFollowed) {
    // Both kinds of damage start at the third index record. Zeroing it leaves one record that
    // disagrees with its header. Erasing it moves 4, 5 and 6 into places 3, 4 and 5, so three
    // records disagree, and the index is one record shorter than the headers.
    struct {
        const char *name;
        std::function<void(std::vector<messidx> &)> damage;
        const char *said;
    } cases[] = {
        {"a record of zeros", [](auto &v) { v[2] = messidx{}; },
         "M0001.IDX has 1 record (the first record 3) whose number is not its header's"},
        {"shifted by one", [](auto &v) { v.erase(v.begin() + 2); },
         "M0001.IDX has 3 records (the first record 3) whose number is not its header's"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub h;
        for (int n = 1; n <= 6; n++)
            add_message(h.kestal, 1, local_msg(n, "A", "B", ("M" + std::to_string(n)).c_str()),
                        text_entry(stored_text({"text " + std::to_string(n)})));
        fs::path idx = h.kestal / "MWORK" / "M0001.IDX";
        auto v = read_records<messidx>(idx);
        c.damage(v);
        write_records(idx, v);
        // Pointer 2 makes message 3 the first to send, and its index record is the damaged one. A
        // search that trusted the index would start in the wrong place.
        h.high({2, 0});
        const std::map<std::string, int> want = {{"M3", 1}, {"M4", 1}, {"M5", 1}, {"M6", 1}};
        // Counts the messages in the packet by subject, stepping from header to header by the
        // block count in each. A message sent twice shows as 2 in the map, which a plain list of
        // subjects might hide.
        auto sent = [&] {
            std::map<std::string, int> out;
            std::string msg = h.reply();
            for (size_t at = 128; at + 128 <= msg.size();) {
                std::string subj = msg.substr(at + 71, 25);
                out[subj.erase(subj.find_last_not_of(' ') + 1)]++;
                int blocks = atoi(msg.substr(at + 116, 6).c_str());
                // A count below 1, or one that atoi cannot read and returns as 0, would leave the
                // position where it is and loop for ever.
                if (blocks < 1) break;
                at += 128 * size_t(blocks);
            }
            return out;
        };
        auto r = h.run();
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_EQ(sent(), want);
        // The earlier packet is kept and extended, so the same map is expected after the second
        // run. Any message sent again would raise its count to 2.
        r = h.run();
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(sent(), want);
    }
}

// Covers how the private and received marks combine into the status character, and where "Sysop"
// gives way to the configured name. Only priv 1 counts as private: a value of 2 gives the same
// characters as 0. In the To field "Sysop" is replaced, but "SYSOP" in capitals is expected to
// stay.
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
        // The text already opens a line with "---", so the export must add its tagline without a
        // second tear line.
        add_message(h.kestal, 1, m, text_entry(stored_text({"--- already torn"})));
    }
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string msg = h.reply();
    // Six messages of one header and one text block each, plus the opening block, make 13 blocks.
    // Message i, counted from 0, therefore has its header in block 2 + 2i and its text in block 3
    // + 2i.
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
    // Only the first 109 characters are used (126 less the 17 of the tagline). With a line end
    // after them, the tagline and its own line end, the text is 109 + 1 + 17 + 1 = 128 bytes,
    // exactly one block.
    std::string l2(127, 'p');
    add_message(h2.kestal, 1, local_msg(1, "A", "B", "s"),
                text_entry(stored_text({l2.substr(0, 126 - TAG.size()), TAG})));
    ASSERT_EQ(h2.run().status, 0);
    std::string m2 = h2.reply();
    ASSERT_EQ(m2.size(), 3u * 128);
    EXPECT_EQ(block(3, m2), l2.substr(0, 126 - TAG.size()) + "\xE3" + TAG + "\xE3");
    // The count stays at 2, header and one text block. Rounding up carelessly would give 3 and
    // send a block of blanks.
    EXPECT_EQ(std::string(block(2, m2), 116, 6), pad("2", 6));
}

// Conference 2 uses the second network, so the Zed Two and Net Two names must appear. The empty
// line between "first" and "second" is dropped, and the 300-character line is split into 255 and
// 45.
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
    // Whatever follows the expected text up to the end of the last block has to be blanks. The
    // text is 338 bytes here, so 46 blanks fill its third block.
    EXPECT_EQ(body.substr(want.size()), std::string(body.size() - want.size(), ' '));
    EXPECT_EQ(std::string(block(2, msg), 1, 7), pad("20", 7));
    EXPECT_EQ(std::string(block(2, msg), 46, 25), pad("Zed Two", 25));
}

// The only message has network mark 0. An export with nothing to send is still a success, and it
// must not leave an empty packet for the hub.
TEST(Export, NothingSelectedAndNoEarlierPacketMakesNoPacket) {
    hub h;
    add_message(h.kestal, 1, local_msg(1, "A", "B", "s", 0), text_entry(stored_text({"x"})));
    auto r = h.run();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(h.start / "HUB.REP"));
}

// Three runs on one board: one message, nothing new, then a second message. By default the packet
// is carried along and grows from 3 to 5 blocks. With NOAPPEND the idle run removes it, and the
// third run starts again at 3.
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
        // Each message here has a single text block, so the last header is the block before the
        // last one: block 4 of 5, or block 2 of 3.
        EXPECT_EQ(std::string(block(int(msg.size() / 128) - 1, msg), 71, 10), "second run");
    }
}

TEST(Export, DamagedEntriesStillSendTheHeaderAMissingTextFileEndsTheRun) {
    hub h;
    // The length has to be passed because the entry contains a zero byte, at which a plain C
    // string would end. An entry is a 16-bit length, low byte first, followed by its stream: here
    // 5 and five bytes.
    add_message(h.kestal, 1, local_msg(1, "A", "B", "damaged"),
                std::string("\x05\x00\x01\x04\xff\xff\xff", 7));
    // This entry claims 65535 bytes and has none of its own.
    add_message(h.kestal, 1, local_msg(2, "A", "B", "huge length"), std::string("\xff\xff", 2));
    add_message(h.kestal, 1, local_msg(3, "A", "B", "fine"), text_entry(stored_text({"ok"})));
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string msg = h.reply();
    // Only a lower limit, since how much text the damaged entries yield is left open. The good
    // message is therefore looked up from the end of the file, where its header and one text block
    // must stand intact.
    ASSERT_GE(msg.size(), 7u * 128);
    EXPECT_EQ(std::string(msg.substr(msg.size() - 256, 128), 71, 4), "fine");
    EXPECT_EQ(block(int(msg.size() / 128), msg), pad("ok\xE3---\xE3" + TAG + "\xE3", 128));

    // The other half of the rule: if the whole text file is gone, the run must fail and leave no
    // trace. There is no packet, and the pointer file is the same byte for byte, so the message is
    // still due once the file is back.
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
    // The text already has a tear line and an origin line, so nothing is added to it. Compare a
    // text with only a tear line, which still gets the tagline.
    hub h;
    std::string text = stored_text({"Line one of a board message", "Line two, and more text here",
                                    "--- Editor 1.0", " * Origin: Some Board (1:2/3)"});
    std::string stream = oracle::compress(text);
    // The entry is put together by hand, the 16-bit length and then the stream, so that the export
    // has to expand data its own code did not compress.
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
    // The match stops at "in " because the time that follows differs from run to run.
    EXPECT_NE(r.out.find("\nExported 2 messages from 1 conference into HUB.REP, in "),
              std::string::npos)
        << r.out;
    // With the packet gone there is nothing to extend, and with the pointers moved on there is
    // nothing to send, so the closing line has to say that no packet is made.
    fs::remove(h.start / "HUB.REP");
    r = h.run(); // the pointers have moved past both
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nExported 0 messages, in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" s: no reply packet to make\n"), std::string::npos) << r.out;
}

} // namespace

// Long names and subjects: the header fields keep their first 25
// characters, the whole values go in HEADERS.DAT (and, with QWKE=YES, in
// lines at the top of the text).
namespace {

// These constants lie around the 25-character limit of a header field: S25 just fits, S26 is the
// first length that does not, and the 30- and 40-character ones are clearly over. The digits in
// the names are the lengths, and a wrong length would quietly test the wrong side.
const std::string S40 = "A subject of forty characters, all there";
const std::string S26 = "Twenty-six characters long";
const std::string S25 = "Twenty-five characters ok";
const std::string F30 = "Bartholomew Maximilian Smithee";
const std::string T30 = "Wilhelmina Cornelia Vanderbilt";
const std::string SYSOP2 = "Zebediah Twofold Of The Long Name"; // LSYSOP2, 33 characters

// The files of the reply packet, unpacked.
struct reply_files {
    std::string msg, headers;
    // Kept apart from the contents, so that an empty HEADERS.DAT is not taken for a missing one.
    bool has_headers = false;
    std::set<std::string> names;
};

// Needs a packet to be there, unlike hub::reply(), which returns an empty string without one. The
// names of all unpacked files are collected so that a test can notice a file that should not have
// been sent.
reply_files unpacked(hub &h) {
    static int n = 0;
    fs::path dir = h.root / ("files" + std::to_string(n++));
    reply_files r;
    r.msg = unpack(h.start / "HUB.REP", dir, "HUB.MSG");
    for (const auto &e : fs::directory_iterator(dir)) r.names.insert(e.path().filename().string());
    r.has_headers = fs::exists(dir / "HEADERS.DAT");
    if (r.has_headers) r.headers = read_file(dir / "HEADERS.DAT");
    return r;
}

// Each section is named by the lower-case hex offset of a header block, and
// each header block has one, in the order of the file; their bodies.
std::vector<std::string> section_bodies(const reply_files &r) {
    std::vector<std::string> names, bodies;
    for (const auto &[name, body] : headers_sections(r.headers)) {
        names.push_back(name);
        bodies.push_back(body);
    }
    // A mismatch is recorded without stopping, so the bodies are still returned; callers assert
    // their number before they index into them where it could differ.
    EXPECT_EQ(names, header_block_names(r.msg));
    return bodies;
}

// The body expected for a message with at least one long value. All three values are written
// whole, even the short ones, and a blank line closes the section.
std::string values(const std::string &subj, const std::string &to, const std::string &from) {
    return "Subject: " + subj + "\r\nTo: " + to + "\r\nSender: " + from + "\r\n\r\n";
}
// A section without keys is just its closing blank line. It still has to be there, to keep one
// section for each header block.
const std::string EMPTY = "\r\n";

TEST(ExportLong, WholeValuesTravelInHeadersDatAndTheFieldsKeepTheirStart) {
    // One message a row. A single value over 25 characters is enough to fill the section, and the
    // length that counts is that of the value as sent: after "Sysop" has been replaced and with
    // the blanks at the end removed.
    struct {
        int conf;
        const char *from, *to;
        std::string subj;
        std::string sent_from, sent_to; // whole, as sent
        bool in_headers;
    } cases[] = {
        {1, "Bob Smith", "Ann Other", S40, "Bob Smith", "Ann Other", true},
        {1, F30.c_str(), "Ann Other", "Short", F30, "Ann Other", true},
        {1, "Bob", T30.c_str(), "Short", "Bob", T30, true},
        {1, "Sysop", "Ann Other", S26, "Ann Local", "Ann Other", true},
        {1, "Bob", "Cy", S25, "Bob", "Cy", false},
        // Blanks at the end are no part of the value: it fits.
        {1, "Bob", "Cy", S25 + "   ", "Bob", "Cy", false},
        {1, "Bob", "Cy", "Short", "Bob", "Cy", false},
        // The local sysop name put in for "Sysop" leaves whole as well.
        {2, "Sysop", "Cy", "Short", SYSOP2, "Cy", true},
    };
    ASSERT_EQ(S40.size(), 40u);
    ASSERT_EQ(F30.size(), 30u);
    ASSERT_EQ(T30.size(), 30u);
    hub h("LSYSOP2=" + SYSOP2 + "\n");
    // Numbers run on across both conferences. The rows for conference 1 come before the one for
    // conference 2, which is also the order of the packet, so row i can be compared with message
    // i.
    int32_t n = 1;
    for (const auto &c : cases)
        add_message(h.kestal, c.conf, local_msg(n++, c.from, c.to, c.subj.c_str()),
                    text_entry(stored_text({"Hello"})));
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    reply_files f = unpacked(h);
    ASSERT_TRUE(f.has_headers);
    EXPECT_EQ(f.names, (std::set<std::string>{"HUB.MSG", "HEADERS.DAT"}));
    std::vector<std::string> bodies = section_bodies(f);
    ASSERT_EQ(bodies.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        // Takes off the blanks at the end, as the export should: S25 and three blanks count as 25
        // characters and fit.
        std::string subj = c.subj.substr(0, c.subj.find_last_not_of(' ') + 1);
        EXPECT_EQ(block(int(2 + 2 * i), f.msg),
                  qwk_header(' ', c.conf == 1 ? "12" : "20", c.sent_to.substr(0, 25),
                             c.sent_from.substr(0, 25), c.subj.substr(0, 25), 2,
                             c.conf == 1 ? 12 : 20))
            << i;
        EXPECT_EQ(bodies[i], c.in_headers ? values(subj, c.sent_to, c.sent_from) : EMPTY) << i;
    }
    // The file itself, as the hub reads it: CR LF line ends, a blank line after each section.
    std::string start =
        "[80]\r\nSubject: " + S40 + "\r\nTo: Ann Other\r\nSender: Bob Smith\r\n\r\n[180]\r\n";
    // Section names are hex offsets. The first header follows the opening 128-byte block, so it is
    // at 80. Each message takes two blocks, 256 bytes, which puts the second at 180.
    EXPECT_EQ(f.headers.substr(0, start.size()), start);
}

// As long as all values fit, no switch may change a byte of the reply. The subject is exactly 25
// characters, the longest that fits, and the reply under the first configuration is the reference
// for the others.
TEST(ExportLong, ShortValuesGiveTheReplyOfBeforeWhateverTheSwitches) {
    std::string first;
    for (const char *cfg : {"", "QWKE=YES\n", "HEADERS=NO\n", "HEADERS=YES\nQWKE=NO\n"}) {
        hub h(cfg);
        add_message(h.kestal, 1, local_msg(1, "Bob Smith", "Ann Other", S25.c_str()),
                    text_entry(stored_text({"Hello"})));
        add_message(h.kestal, 2, local_msg(2, "Sysop", "Cy", "Greetings"),
                    text_entry(stored_text({"Hi"})));
        auto r = h.run();
        ASSERT_EQ(r.status, 0) << r.out;
        reply_files f = unpacked(h);
        EXPECT_EQ(f.names, std::set<std::string>{"HUB.MSG"}) << cfg;
        ASSERT_EQ(f.msg.size(), 5u * 128) << cfg;
        EXPECT_EQ(block(2, f.msg), qwk_header(' ', "12", "Ann Other", "Bob Smith", S25, 2, 12));
        EXPECT_EQ(block(3, f.msg), pad("Hello\xE3---\xE3" + TAG + "\xE3", 128));
        if (first.empty()) first = f.msg;
        EXPECT_EQ(f.msg, first) << cfg;
    }
}

// An export added to an earlier reply: once the packet has a HEADERS.DAT,
// the earlier messages have their sections in it too.
TEST(ExportLong, AnAppendedReplyHasASectionForEveryMessage) {
    // Each row is an earlier export and a later one on the same packet. The file appears as soon
    // as either message is long, and then the short one needs an empty section too. If both are
    // short it stays away.
    struct {
        const char *name;
        bool first_long;
        int second; // 0: nothing new, 1: a short message, 2: a long one
        bool headers;
    } cases[] = {
        {"earlier short, now long", false, 2, true},   {"earlier long, now short", true, 1, true},
        {"earlier long, now long", true, 2, true},     {"earlier long, nothing new", true, 0, true},
        {"earlier short, now short", false, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub h;
        add_message(h.kestal, 1, local_msg(1, "Bob", "Cy", c.first_long ? S40.c_str() : "One"),
                    text_entry(stored_text({"one"})));
        ASSERT_EQ(h.run().status, 0);
        reply_files earlier = unpacked(h);
        ASSERT_EQ(earlier.has_headers, c.first_long);
        if (c.second)
            add_message(h.kestal, 1, local_msg(2, "Bob", c.second == 2 ? T30.c_str() : "Cy", "Two"),
                        text_entry(stored_text({"two"})));
        auto r = h.run();
        ASSERT_EQ(r.status, 0) << r.out;
        reply_files f = unpacked(h);
        ASSERT_EQ(f.msg.size(), (c.second ? 5u : 3u) * 128);
        ASSERT_EQ(f.has_headers, c.headers);
        if (!c.headers) continue;
        if (!c.second) {
            // With nothing new the file must come back byte for byte, not be built again from the
            // messages.
            EXPECT_EQ(f.headers, earlier.headers);
            continue;
        }
        std::vector<std::string> bodies = section_bodies(f);
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(bodies[0], c.first_long ? values(S40, "Cy", "Bob") : EMPTY);
        EXPECT_EQ(bodies[1], c.second == 2 ? values("Two", T30, "Bob") : EMPTY);
    }
}

// An earlier HEADERS.DAT is kept as it was for its messages, whoever wrote it:
// other keys, LF line ends, a message without a section, and a section that
// names no message of the earlier reply (never taken for a new one).
TEST(ExportLong, AnEarlierHeadersDatKeepsItsSectionsAndGainsTheMissingOnes) {
    // Two short messages fill 5 blocks, with headers at 80 and 180 hex, and the next header will
    // land at 280. The planted file has a section for the first, none for the second and a stale
    // one at 280. The first must survive, the second gain an empty section, and the third get its
    // own values in place of the stale ones.
    hub h;
    add_message(h.kestal, 1, local_msg(1, "Bob", "Cy", "One"), text_entry(stored_text({"one"})));
    add_message(h.kestal, 1, local_msg(2, "Bob", "Cy", "Two"), text_entry(stored_text({"two"})));
    ASSERT_EQ(h.run().status, 0);
    const std::string kept = "Subject: Kept as it was\nWhenWritten: 20260701024415+0000  1000\n";
    temp_dir repl;
    write_file(repl / "HEADERS.DAT",
               "; written elsewhere\n[80]\n" + kept + "[280]\nSubject: stale\n");
    // Adds the planted file to the existing packet by running the packer in the directory that
    // holds nothing else.
    ASSERT_EQ(run({bin("pkzip.exe"), (h.start / "HUB.REP").string(), "*.*"}, repl.str()).status, 0);
    add_message(h.kestal, 1, local_msg(3, "Bob", "Cy", S40.c_str()),
                text_entry(stored_text({"three"})));
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    reply_files f = unpacked(h);
    ASSERT_TRUE(f.has_headers);
    std::vector<std::string> bodies = section_bodies(f);
    EXPECT_EQ(bodies, (std::vector<std::string>{kept, EMPTY, values(S40, "Cy", "Bob")}));
}

// QWKE=YES: the lines of the long fields (To, From, Subject) and a blank line
// open the text, and count in its blocks.
TEST(ExportLong, QwkeLinesOpenTheTextOfAMessageWithLongValues) {
    // The 0xE3 in the value would end the line early, so it goes out as a blank in the QWKE line:
    // "Pi", three blanks, "day". HEADERS.DAT has ordinary line ends and keeps the byte as it is.
    const std::string PI = "Pi \xE3 day, and a subject that goes on"; // 0xE3 ends a QWK line
    // The lines field is the exact text put in front of the message. Its last two 0xE3 bytes are
    // the end of the last line and the blank line that separates it from the text. The two
    // switches work independently, which the rows without HEADERS.DAT and without QWKE show.
    struct {
        const char *name;
        std::string cfg;
        const char *from, *to;
        std::string subj;
        std::string lines;
        bool headers;
    } cases[] = {
        {"from and subject", "QWKE=YES\n", F30.c_str(), "Cy", S40,
         "From: " + F30 + "\xE3Subject: " + S40 + "\xE3\xE3", true},
        {"to only", "qwke = yes\n", "Bob", T30.c_str(), "Short", "To: " + T30 + "\xE3\xE3", true},
        {"all three", "QWKE=YES\n", F30.c_str(), T30.c_str(), S40,
         "To: " + T30 + "\xE3" + "From: " + F30 + "\xE3Subject: " + S40 + "\xE3\xE3", true},
        {"a line end in the value", "QWKE=YES\n", "Bob", "Cy", PI,
         "Subject: Pi   day, and a subject that goes on\xE3\xE3", true},
        {"without HEADERS.DAT", "QWKE=YES\nHEADERS=NO\n", "Bob", "Cy", S40,
         "Subject: " + S40 + "\xE3\xE3", false},
        {"short values", "QWKE=YES\n", "Bob", "Cy", "Short", "", false},
        {"no QWKE", "", "Bob", "Cy", S40, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub h(c.cfg);
        add_message(h.kestal, 1, local_msg(1, c.from, c.to, c.subj.c_str()),
                    text_entry(stored_text({"Hello"})));
        auto r = h.run();
        ASSERT_EQ(r.status, 0) << r.out;
        reply_files f = unpacked(h);
        std::string text = c.lines + "Hello\xE3---\xE3" + TAG + "\xE3";
        // One header block plus the text rounded up to whole blocks. With all three lines the text
        // is 123 + 28 = 151 bytes, which takes two blocks, so the header must say 3.
        size_t blocks = 1 + (text.size() + 127) / 128;
        ASSERT_EQ(f.msg.size(), (1 + blocks) * 128);
        EXPECT_EQ(std::string(block(2, f.msg), 116, 6), pad(std::to_string(blocks), 6));
        EXPECT_EQ(f.msg.substr(256), pad(text, (blocks - 1) * 128));
        ASSERT_EQ(f.has_headers, c.headers);
        if (c.headers) {
            EXPECT_EQ(section_bodies(f), std::vector<std::string>{values(c.subj, c.to, c.from)});
        }
    }
}

// Ctrl-A codes a board keeps (CTRLA=KEEP, or a user's own) never leave raw:
// not in the text, the header fields, the QWKE lines or HEADERS.DAT. The
// hub's tagline is known with its codes: no tagline of ours follows it.
TEST(ExportLong, NoRawCtrlALeaves) {
    // A code is the 0x01 byte and the character after it, and both must go. A lone 0x01 at the end
    // of a line goes as well. Without its codes the subject still has 31 characters, so it stays a
    // long value and gets both a QWKE line and a section.
    hub h("QWKE=YES\n");
    const std::string subj = "A \x01hcoloured\x01n subject that is long";
    add_message(h.kestal, 1, local_msg(1, "Bob\x01y Smith", "Cy", subj.c_str()),
                text_entry(stored_text({"\x01" "cHello\x01n there", "end\x01", "---",
                                        " \xFE \x01gSynchronet\x01n \xFE Elsewhere"})));
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    reply_files f = unpacked(h);
    const std::string plain_subj = "A coloured subject that is long";
    // The literal is broken before "end" because e is a hex digit and would be read as part of the
    // \xE3 escape.
    std::string text = "Subject: " + plain_subj + "\xE3\xE3" + "Hello there\xE3" + "end\xE3---\xE3" +
                       " \xFE Synchronet \xFE Elsewhere\xE3";
    // Padding to the size found accepts any number of blocks, but everything after the text must
    // be blank, so a tagline added after the hub's own would fail here.
    EXPECT_EQ(f.msg.substr(256), pad(text, (f.msg.size() - 256)));
    EXPECT_EQ(block(2, f.msg), qwk_header(' ', "12", "Cy", "Bob Smith", plain_subj.substr(0, 25),
                                          int(f.msg.size() / 128 - 1), 12));
    EXPECT_EQ(f.msg.find('\x01'), std::string::npos);
    ASSERT_TRUE(f.has_headers);
    EXPECT_EQ(section_bodies(f), std::vector<std::string>{values(plain_subj, "Cy", "Bob Smith")});
}

// HEADERS=NO: no HEADERS.DAT. One that an earlier reply left in the packet
// stays there (the packer adds to the packet, it takes nothing out), so it
// still names every message: the new ones get empty sections.
TEST(ExportLong, HeadersNoWritesNoHeadersDatButKeepsAnEarlierOneWhole) {
    // With the switch off and no earlier file, the long values are simply cut to 25 characters and
    // the packet holds HUB.MSG alone.
    hub h("HEADERS=NO\n");
    add_message(h.kestal, 1, local_msg(1, F30.c_str(), "Cy", S40.c_str()),
                text_entry(stored_text({"Hello"})));
    auto r = h.run();
    ASSERT_EQ(r.status, 0) << r.out;
    reply_files f = unpacked(h);
    EXPECT_EQ(f.names, std::set<std::string>{"HUB.MSG"});
    EXPECT_EQ(block(2, f.msg),
              qwk_header(' ', "12", "Cy", F30.substr(0, 25), S40.substr(0, 25), 2, 12));

    hub h2;
    add_message(h2.kestal, 1, local_msg(1, "Bob", "Cy", S40.c_str()),
                text_entry(stored_text({"one"})));
    ASSERT_EQ(h2.run().status, 0);
    // The first run used the defaults and left a HEADERS.DAT in the packet. The switch is turned
    // off only now, between the two runs, written in lower case with blanks around the sign, which
    // must be accepted too.
    std::string cfg = read_file(h2.start / "HUB.CFG");
    write_file(h2.start / "HUB.CFG", cfg + "headers = no\n");
    // The long To value would normally fill a section. With the switch off the section is there,
    // but empty.
    add_message(h2.kestal, 1, local_msg(2, "Bob", T30.c_str(), "Two"),
                text_entry(stored_text({"two"})));
    r = h2.run();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The earlier HUB.REP holds a HEADERS.DAT: it stays, with an empty "
                         "section for each new message (HEADERS=NO)"),
              std::string::npos)
        << r.out;
    f = unpacked(h2);
    ASSERT_TRUE(f.has_headers);
    EXPECT_EQ(section_bodies(f), (std::vector<std::string>{values(S40, "Cy", "Bob"), EMPTY}));
}

// Any value other than yes or no must stop the run with status 1 before a packet is made, and the
// message repeats the value that was given.
TEST(ExportLong, TheSwitchesTakeYesOrNo) {
    for (const char *line : {"HEADERS=MAYBE", "QWKE = 1"}) {
        hub h(std::string(line) + "\n");
        add_message(h.kestal, 1, local_msg(1, "Bob", "Cy", "One"),
                    text_entry(stored_text({"one"})));
        auto r = h.run();
        EXPECT_EQ(r.status, 1) << line;
        // The first letter of the line tells the two rows apart. The line ends around the expected
        // text make sure that it stands on a line of its own.
        std::string key = line[0] == 'H' ? "HEADERS must be YES or NO, not MAYBE!"
                                         : "QWKE must be YES or NO, not 1!";
        EXPECT_NE(r.out.find("\n" + key + "\n"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(h.start / "HUB.REP"));
    }
}

} // namespace
