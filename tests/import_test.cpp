// IMPORT end to end: real zipped packets made with pkzip.exe, the built
// lobrax and pkunzip.exe, on temp boards; what was stored is read back.
#include <gtest/gtest.h>

#include "storm_oracle.h"
#include "test_util.h"

#include <regex>

namespace {

using namespace tu;

// Both fills and cuts: w blanks are appended before the first w bytes are taken, so the result is
// exactly w bytes long. pad("1", 7) gives the digit and six blanks, while a 30-character name
// padded to 25 loses its last five characters. The fixed offsets in header_block rest on this.
std::string pad(const std::string &s, size_t w) {
    return (s + std::string(w, ' ')).substr(0, w);
}

// One QWK message: header fields and the raw text bytes (0xE3 ends a line).
struct qmsg {
    // Copied into the header as its two raw bytes, so it goes out in the byte order of the machine
    // that runs the test.
    int16_t conf;
    std::string text;
    // Odd capitals on purpose: the import is expected to store "John Q. Public", "All" and "Re:
    // Hello World", so the defaults alone already exercise the case conversion.
    std::string from = "JOHN q. PUBLIC";
    std::string to = "ALL";
    std::string subj = "RE: HELLO WORLD";
    char status = ' ';
    std::string date = "12-31-92", time = "23:59";
};

// The fields add up to one block: 1 + 7 + 8 + 5 + 3 * 25 + 20 + 6 + 1 + 2 + 3 = 128 bytes. A
// change to one width shifts all that follows it, and with_blocks relies on the count starting at
// offset 116. The blocks argument includes the header itself.
std::string header_block(const qmsg &m, int blocks) {
    std::string h;
    h += m.status;
    h += pad("1", 7) + pad(m.date, 8) + pad(m.time, 5);
    h += pad(m.to, 25) + pad(m.from, 25) + pad(m.subj, 25);
    h += std::string(20, ' ') + pad(std::to_string(blocks), 6) + '\xE1';
    h += std::string(reinterpret_cast<const char *>(&m.conf), 2);
    h += std::string(3, ' ');
    return h;
}

// Lays out the packet as an opening block followed by each message's header and text blocks. Tests
// that build a packet by hand append to this string, or cut off its first 128 bytes to get the
// messages alone.
std::string messages_dat(const std::vector<qmsg> &msgs) {
    std::string d = pad("Produced by a test hub", 128);
    for (const auto &m : msgs) {
        // Rounds up to whole blocks: 129 bytes of text take 2 blocks and the header then says 3.
        // Empty text takes none, so its header says 1 and the next header follows at once.
        size_t nb = (m.text.size() + 127) / 128;
        d += header_block(m, int(nb + 1));
        d += m.text + std::string(nb * 128 - m.text.size(), ' ');
    }
    return d;
}

// The end byte follows the last line too, so a line of 127 characters fills a block exactly. Tests
// that want a text without its final line end append the tail themselves.
std::string lines(const std::vector<std::string> &ls) {
    std::string t;
    for (const auto &l : ls) t += l + "\xE3";
    return t;
}

// One message as the board holds it: the records at the same position in the .PTR and .IDX files,
// with the text found through ptr.offset in the .TXT file.
struct stored {
    messptr ptr;
    messidx idx;
    std::string text; // expanded
};

// A board and a hub directory under a temp root of their own, so tests share no files. The usual
// order is packet(), run_import(), then the readers; these open the files again at each call, so
// they show the state after the latest import.
struct hub {
    temp_dir root;
    fs::path start, kestal, mwork;
    // The extra lines land after the three CONF rows, which matters where row order decides. A row
    // gives the board conference, then the hub's number, then optionally a network: CONF=5,50
    // sends hub conference 50 to board conference 5, and CONF=7,70,3 also picks the names and tags
    // ending in 3.
    explicit hub(const std::string &extra = "", int nconfs = 7) {
        start = root / "start";
        kestal = root / "kestal";
        mwork = kestal / "MWORK";
        fs::create_directories(start);
        std::vector<std::string> names;
        for (int i = 1; i <= nconfs; i++) names.push_back("Conference number " + std::to_string(i));
        make_board(kestal, names);
        std::string cfg = "KESTAL=" + kestal.string() +
                          "\nHSYSOP=hub op\nHTAG=Hub\nLSYSOP=Local Op\nLTAG=Here\n"
                          "HSYSOP3=ann hub\nHTAG3=Hub Net\nLSYSOP3=L\nLTAG3=T\n"
                          "BULLETIN=" +
                          (root / "REPORT.TXT").string() + "\nCONF=5,50\nCONF=7,70,3\nCONF=1,10\n" +
                          extra;
        write_file(start / "HUB.CFG", cfg);
        // One 32-bit high pointer per conference, all starting at zero. Conference 5 is therefore
        // the fifth number when the file is read back.
        write_records(start / "HUB.HGH", std::vector<int32_t>(size_t(nconfs), 0));
    }
    // Replaces the packet of an earlier call. The pack directory is emptied and the old HUB.QWK
    // removed first, since pkzip would otherwise add to the existing archive. A failed ASSERT here
    // leaves only this function, not the test that called it.
    void packet(const std::string &dat) {
        fs::path tmp = root / "pack";
        fs::remove_all(tmp);
        write_file(tmp / "MESSAGES.DAT", dat);
        fs::remove(start / "HUB.QWK");
        run_result r = run({bin("pkzip.exe"), (start / "HUB.QWK").string(), "*.*"}, tmp.string());
        ASSERT_EQ(r.status, 0) << r.out;
    }
    run_result run_import() {
        return tu::run({bin("lobrax"), "IMPORT", "HUB"}, start.string(), LOBRAX_BIN_DIR);
    }
    // Pairs pointer and index records by position and expands each text. A short index file gives
    // an empty record in place of a read past the end, and a text that can't be expanded becomes a
    // marker string, so the test fails on a comparison and not by crashing.
    std::vector<stored> messages(int conf) {
        char name[16];
        snprintf(name, sizeof name, "M%04d", conf);
        auto ptr = read_records<messptr>(mwork / (std::string(name) + ".PTR"));
        auto idx = read_records<messidx>(mwork / (std::string(name) + ".IDX"));
        EXPECT_EQ(ptr.size(), idx.size());
        std::vector<stored> out;
        ensure_text_buffers();
        FILE *f = fopen((mwork / (std::string(name) + ".TXT")).c_str(), "rb");
        for (size_t i = 0; i < ptr.size(); i++) {
            stored s{ptr[i], i < idx.size() ? idx[i] : messidx{}, ""};
            // expand_text leaves its result in the shared outbuffer and olength, so the text must
            // be copied out before the next message is expanded.
            if (f && expand_text(f, ptr[i].offset))
                s.text.assign(outbuffer, size_t(olength));
            else
                s.text = "<undecodable>";
            out.push_back(s);
        }
        if (f) fclose(f);
        return out;
    }
    // Conference numbers start at 1 and records at 0, so conf(5) reads the record at index 4.
    // There is no range check: n must be a conference the board was made with.
    messconf conf(int n) { return read_records<messconf>(mwork / "MCONF.DAT")[size_t(n - 1)]; }
    std::string report() { return read_file(root / "REPORT.TXT"); }
};

// The length 14 counts the leading blank, the 0xFE byte and the rest, without a closing NUL;
// stored_text is given it as a line like the others. "Hub" is the HTAG value in the configuration,
// so the two must change together.
const std::string HUBTAG = std::string(" \xFE Lobrax: Hub", 14);

// The order 50, 70, 99, 50, 50 makes three runs: one message for conference 5, one for 7, then two
// more for 5. The unmapped 99 gets no run of its own, and the message counter starts again at 1
// with each run.
TEST(Import, ConferenceRunsReportAndCounters) {
    hub h;
    h.packet(messages_dat({{50, lines({"first for five"})},
                           {70, lines({"one for seven"})},
                           {99, lines({"unmapped, skipped", "with its text"})},
                           {50, lines({"second for five"})},
                           {50, lines({"third for five"})}}));
    auto r = h.run_import();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(
        r.out.find("Messages found for Conference number 5.\nProcessing message: 1.  Dupes: 0\n\n"
                   "Messages found for Conference number 7.\nProcessing message: 1.  Dupes: 0\n\n"
                   "Messages found for Conference number 5.\nProcessing message: 2.  Dupes: 0\n\n"),
        std::string::npos)
        << r.out;
    auto five = h.messages(5);
    ASSERT_EQ(five.size(), 3u);
    EXPECT_EQ(h.messages(7).size(), 1u);
    EXPECT_EQ(+h.conf(5).highest, 3);
    EXPECT_EQ(+h.conf(7).highest, 1);
    EXPECT_EQ(five[0].text, stored_text({"first for five", "---", HUBTAG}));
    EXPECT_EQ(five[2].text, stored_text({"third for five", "---", HUBTAG}));
    // An entry in the text file is a two-byte length followed by that many bytes. Each offset must
    // equal the previous one plus 2 plus that length, which shows that entries lie end to end with
    // no gap or overlap.
    std::string txt = read_file(h.mwork / "M0005.TXT");
    for (size_t i = 1; i < five.size(); i++) {
        uint16_t len;
        memcpy(&len, txt.data() + five[i - 1].ptr.offset, 2);
        EXPECT_EQ(+five[i].ptr.offset, five[i - 1].ptr.offset + 2 + len);
    }
    for (int i = 0; i < 3; i++) EXPECT_EQ(+five[size_t(i)].ptr.number, i + 1);
    EXPECT_STREQ(five[0].ptr.from, "John Q. Public");
    EXPECT_STREQ(five[0].ptr.subject, "Re: Hello World");
    EXPECT_STREQ(five[0].ptr.date, "12/31/92 23:59");
    // The index holds checksums of the names as converted, not as spelled in the packet: "JOHN q.
    // PUBLIC" is looked up as "John Q. Public".
    EXPECT_EQ(+five[0].idx.fromcrc, crc32("John Q. Public"));
    EXPECT_EQ(+five[0].idx.tocrc, crc32("All"));
    auto sys = read_records<systemdata1>(h.kestal / "SYSDAT1.DAT");
    // Three messages for conference 5 and one for 7; the unmapped one is not counted.
    EXPECT_EQ(+sys[0].mtoday, 4);
    // The high pointers are brought up to date by reset.exe at the end.
    EXPECT_EQ(read_records<int32_t>(h.start / "HUB.HGH"),
              (std::vector<int32_t>{0, 0, 0, 0, 3, 0, 1}));

    // The start and end times differ on every run, so they are replaced by a pattern of the same
    // 14 characters. The column widths stay as they were and the whole report can be compared byte
    // for byte.
    std::string rep = h.report();
    std::regex time_re("\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d");
    rep = std::regex_replace(rep, time_re, "MM/DD/YY HH:MM");
    const std::string m(14, ' '), V = "\xB3", dash(49, '\xC4');
    // A row is 14 blanks, a border, the 40 and 6 character columns with their blanks, a border and
    // the line end: 67 bytes, the same as the frame lines.
    auto row = [&](const std::string &desc, const std::string &n) {
        return m + V + " " + pad(desc, 40) + " " + pad(n, 6) + " " + V + "\r\n";
    };
    std::string want = m + "\xDA" + dash + "\xBF\r\n" + m + V +
                       " Lobrax Insertion Started At: MM/DD/YY HH:MM     " + V + "\r\n" + m + V +
                       std::string(49, ' ') + V + "\r\n" + m + V + " Hub: HUB     " +
                       std::string(35, ' ') + V + "\r\n" + m + V + std::string(49, ' ') + V +
                       "\r\n" + row("Conference", "Msgs.") + row("Conference number 5", "1") +
                       row("Conference number 7", "1") + row("Conference number 5", "2") + m + V +
                       std::string(49, ' ') + V + "\r\n" + m + V +
                       " Lobrax Insertion Ended At: MM/DD/YY HH:MM       " + V + "\r\n" + m +
                       "\xC0" + dash + "\xD9\r\n";
    EXPECT_EQ(rep, want);
}

// The three messages have equal headers and differ only in text, so "other" being stored beside
// "same" shows that the text takes part in the duplicate key. In the second import the report
// still counts all 3 messages met, while the conference's highest number and the day's count stay
// at 2.
TEST(Import, SamePacketTwiceStoresNothingTheSecondTime) {
    hub h;
    std::string dat =
        messages_dat({{50, lines({"same"})}, {50, lines({"same"})}, {50, lines({"other"})}});
    h.packet(dat);
    ASSERT_EQ(h.run_import().status, 0);
    // Twice in one packet: the second copy is known by its key already.
    ASSERT_EQ(h.messages(5).size(), 2u);
    // Taken between the two imports, so that the later comparison shows the text file was not even
    // appended to.
    std::string txt = read_file(h.mwork / "M0005.TXT");
    h.packet(dat);
    // With the record of imported packets gone, the ring alone knows them.
    fs::remove(h.start / "HUB.PKT");
    auto r = h.run_import();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nProcessing message: 3.  Dupes: 3\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(h.messages(5).size(), 2u);
    EXPECT_EQ(+h.conf(5).highest, 2);
    EXPECT_EQ(read_file(h.mwork / "M0005.TXT"), txt);
    EXPECT_NE(h.report().find(pad("Conference number 5", 40) + " 3      "), std::string::npos);
    auto sys = read_records<systemdata1>(h.kestal / "SYSDAT1.DAT");
    EXPECT_EQ(+sys[0].mtoday, 2);
}

// The added row CONF=1,70 competes with the earlier CONF=7,70,3. All three messages must land in
// conference 7, and conference 1 must stay empty.
TEST(Import, FirstMapRowWinsAndHeaderConversion) {
    hub h("CONF=1,70\nSTRIPNULLS\n");
    qmsg sysop{70, lines({"x"})};
    // Leading blanks and the bare name SYSOP give way to the hub sysop of network 3, "ann hub",
    // stored as "Ann Hub". The addressee "sysop jim" only contains the word, so just its capitals
    // change.
    sysop.from = "  SYSOP";
    sysop.to = "sysop jim";
    // The three status bytes cover the flags: '+' is stored as private and received, '*' as
    // private but not received, and '-' as not private.
    sysop.status = '+';
    qmsg priv{70, lines({"y"})};
    priv.to = std::string(25, ' ');
    priv.status = '*';
    qmsg minus{70, lines({"z"})};
    minus.status = '-';
    h.packet(messages_dat({sysop, priv, minus}));
    ASSERT_EQ(h.run_import().status, 0);
    EXPECT_EQ(h.messages(1).size(), 0u);
    auto seven = h.messages(7);
    ASSERT_EQ(seven.size(), 3u);
    EXPECT_STREQ(seven[0].ptr.from, "Ann Hub");
    EXPECT_STREQ(seven[0].ptr.to, "Sysop Jim");
    EXPECT_EQ(+seven[0].ptr.priv, 1);
    EXPECT_EQ(+seven[0].ptr.received, 1);
    EXPECT_EQ(+seven[0].ptr.echo, 1);
    EXPECT_STREQ(seven[1].ptr.to, "");
    // A blank name gets the checksum 0 in the index.
    EXPECT_EQ(+seven[1].idx.tocrc, 0u);
    EXPECT_EQ(+seven[1].ptr.priv, 1);
    EXPECT_EQ(+seven[1].ptr.received, 0);
    EXPECT_EQ(+seven[2].ptr.priv, 0);
    // Network 3 uses its own hub tag.
    EXPECT_EQ(seven[0].text, stored_text({"x", "---", " \xFE Lobrax: Hub Net"}));
}

// Stored lines end in NUL, an empty line is kept as one blank, and lines are cut at 127
// characters: 300 become 127, 127 and 46. With exactly 127 the cut comes first, so the line end
// after it closes an empty line and a blank line is stored. A text that already has its own tear
// and origin lines gets no hub tag, while a message with no text still gets one.
TEST(Import, TextAssembly) {
    struct {
        const char *name;
        std::string raw;
        // Decides the fate of a block with a NUL amid its text. Without it the whole 128-byte
        // block is left out; with it only the NUL goes, so 100 and 26 characters join into a line
        // of 126.
        bool stripnulls;
        std::string want; // stored text
    } cases[] = {
        {"Hi", lines({"Hi"}), false, std::string("Hi\0---\0 \xFE Lobrax: Hub\0", 22)},
        {"EmptyLineAndTail",
         "Hello\xE3\xE3"
         "Bye\xE3"
         "tail without end",
         false, stored_text({"Hello", " ", "Bye", "tail without end", "---", HUBTAG})},
        {"LongLine", lines({std::string(300, 'a')}), false,
         stored_text(
             {std::string(127, 'a'), std::string(127, 'a'), std::string(46, 'a'), "---", HUBTAG})},
        {"Exactly127", lines({std::string(127, 'b')}), false,
         stored_text({std::string(127, 'b'), " ", "---", HUBTAG})},
        {"AcrossBlocks", std::string(120, ' ') + "run on" + "\xE3", false,
         stored_text({std::string(120, ' ') + "run on", "---", HUBTAG})},
        {"NulBlockIgnored",
         std::string(100, 'c') + '\0' + std::string(26, 'c') + "\xE3" + lines({"next"}), false,
         stored_text({"next", "---", HUBTAG})},
        {"NulDropped",
         std::string(100, 'c') + '\0' + std::string(26, 'c') + "\xE3" + lines({"next"}), true,
         stored_text({std::string(126, 'c'), "next", "---", HUBTAG})},
        {"Tagged", lines({"body", "--- Ed", " * Origin: Far Away (1:2/3)"}), false,
         stored_text({"body", "--- Ed", " * Origin: Far Away (1:2/3)"})},
        {"NoText", "", false, stored_text({"---", HUBTAG})},
    };
    for (const auto &c : cases) {
        // A new board for each case: the message is then the only one in conference 1, and no
        // earlier case can make it a duplicate.
        hub h(c.stripnulls ? "STRIPNULLS\n" : "");
        h.packet(messages_dat({{10, c.raw}}));
        auto r = h.run_import();
        ASSERT_EQ(r.status, 0) << c.name << r.out;
        auto one = h.messages(1);
        ASSERT_EQ(one.size(), 1u) << c.name;
        EXPECT_EQ(one[0].text, c.want) << c.name;
    }
}

// The walk must step over a block that is no header and still find the next one. The final header
// has no text block behind it, yet counts as a message and is stored with the tag lines alone.
TEST(Import, LastBlockHeaderAndGarbageBlocks) {
    hub h;
    std::string dat = messages_dat({{10, lines({"one"})}});
    dat += std::string(128, 'G');         // a block that is no header: passed over
    dat += header_block({10, ""}, 1);     // a header as the very last block
    h.packet(dat + std::string(60, 'P')); // and a partial block, not counted
    auto r = h.run_import();
    ASSERT_EQ(r.status, 0) << r.out;
    auto one = h.messages(1);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[1].text, stored_text({"---", HUBTAG}));
}

TEST(Import, OversizedMessageIsStoredShortenedWithItsTagline) {
    hub h;
    // Empty QWK lines double in the stored form: a text of 40000 line ends
    // would need 80000 bytes.
    std::string raw = lines({"start"}) + std::string(40000, '\xE3') + lines({"end"});
    // And bytes that compress badly.
    std::string noisy;
    // A generator with a fixed seed, so the bytes are the same on every run. The OR with 0x80
    // keeps them all at 0x80 or above, which rules out NULs and blanks; a 0xE3 may still turn up
    // and end a line early.
    uint32_t x = 1;
    for (int i = 0; i < 30000; i++) {
        x = x * 1103515245u + 12345u;
        noisy += char(0x80 | (x >> 24));
        if (i % 100 == 99) noisy += '\xE3';
    }
    h.packet(messages_dat({{10, raw}, {10, noisy + "\xE3"}, {10, lines({"after"})}}));
    auto r = h.run_import();
    ASSERT_EQ(r.status, 0) << r.out;
    auto one = h.messages(1);
    ASSERT_EQ(one.size(), 3u);
    for (int i = 0; i < 2; i++) {
        const std::string &t = one[size_t(i)].text;
        ASSERT_NE(t, "<undecodable>");
        EXPECT_LT(t.size(), 32768u);
        // The last 19 bytes are "---" with its NUL (4), the tag (14) and its NUL (1). Shortening
        // must therefore take from the message's own text and leave the closing lines whole.
        EXPECT_EQ(t.substr(t.size() - 19), std::string("---\0", 4) + HUBTAG + std::string(1, '\0'))
            << i;
    }
    EXPECT_EQ(one[0].text.substr(0, 8), std::string("start\0 \0", 8));
    // The message after the two shortened ones must come out untouched.
    EXPECT_EQ(one[2].text, stored_text({"after", "---", HUBTAG}));
}

TEST(Import, MoreThan32767BlocksAreWalkedWhole) {
    hub h;
    std::vector<qmsg> msgs;
    msgs.push_back({10, lines({"first"})});
    // With 33000 text blocks the header says 33001, more than a signed 16-bit number holds. A walk
    // that counted or positioned in 16 bits would not reach the third message. Hub conference 99
    // is not in the map, so the bulk is only passed over.
    msgs.push_back({99, std::string(33000 * 128, 'x')}); // one huge unmapped message
    msgs.push_back({10, lines({"beyond the 16-bit count"})});
    h.packet(messages_dat(msgs));
    ASSERT_EQ(h.run_import().status, 0);
    auto one = h.messages(1);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[1].text.substr(0, 24), std::string("beyond the 16-bit count\0", 24));
}

// Goes through three states on one board: no packet, a packet without messages, and a file that is
// no archive. The first and last must fail with status 1 and keep the report that was there; the
// middle one succeeds and writes a new report.
TEST(Import, MissingPacketAndEmptyMessagesFile) {
    hub h;
    write_file(h.root / "REPORT.TXT", "old report");
    auto r = h.run_import();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Unable to find " + (h.start / "HUB.QWK").string() + "!\n\n"),
              std::string::npos)
        << r.out;
    // A failed import leaves the previous report as it was.
    EXPECT_EQ(read_file(h.root / "REPORT.TXT"), "old report");

    h.packet(pad("only the opening block", 128));
    r = h.run_import();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string rep = h.report();
    // With no conference rows only the frame is left: two borders, the start, hub, heading and end
    // lines, and three blank ones, each 67 bytes with its line end.
    EXPECT_EQ(std::count(rep.begin(), rep.end(), '\n'), 9);
    EXPECT_EQ(rep.size(), 9u * 67);

    write_file(h.start / "HUB.QWK", "not a zip");
    r = h.run_import();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error unZIPping " + (h.start / "HUB.QWK").string() + "!\n\n"),
              std::string::npos);
    EXPECT_EQ(h.report(), rep);
}

TEST(Import, WaitingMailAndSenderCounts) {
    hub h;
    std::vector<usedata> users(3);
    const char *names[] = {"John Q. Public", "Ann Local", "Bo Third"};
    std::vector<userindex> idx;
    for (int i = 0; i < 3; i++) {
        users[size_t(i)] = usedata{};
        strcpy(users[size_t(i)].uname, names[i]);
        // The record number starts at 1. It has to be kept in the entry because sorting by
        // checksum below separates the index order from the order of USERS.DAT.
        idx.push_back({crc32(names[i]), int16_t(i + 1)});
    }
    std::sort(idx.begin(), idx.end(), [](auto &a, auto &b) { return a.crc < b.crc; });
    write_records(h.mwork / "USERS.DAT", users);
    write_records(h.mwork / "USERS.IDX", idx);
    // Six bytes are three 16-bit marks, one for each user.
    write_file(h.mwork / "M0001.WAT", std::string(6, '\0'));
    qmsg m{10, lines({"to ann"})};
    // Two spellings of the same user; both must be matched to "Ann Local".
    m.to = "ANN LOCAL";
    qmsg m2{10, lines({"to ann again"})};
    m2.to = "ann local";
    h.packet(messages_dat({m, m2}));
    ASSERT_EQ(h.run_import().status, 0);
    auto u = read_records<usedata>(h.mwork / "USERS.DAT");
    // Both messages come from the default sender, the first user, whose count goes up to 2. Ann
    // only receives, so hers stays 0 and her slot, the second in the waiting-mail file, is the one
    // that changes.
    EXPECT_EQ(+u[0].messages, 2);
    EXPECT_EQ(+u[1].messages, 0);
    EXPECT_EQ(read_records<int16_t>(h.mwork / "M0001.WAT"), (std::vector<int16_t>{0, 2, 0}));
}

// What we store is read exactly by an independent implementation of the format.
TEST(Import, StoredEntriesAreReadByAnotherImplementation) {
    // The texts come back through two decoders: messages() uses expand_text, and the oracle
    // expands the same bytes on its own. The oracle gets the bare stream, without the two-byte
    // length in front. The run of 2000 equal characters adds a text that compresses very well.
    hub h;
    h.packet(messages_dat({{10, lines({"A stored message", "", "with three lines"})},
                           {10, lines({std::string(2000, 'r') + "long"})}}));
    ASSERT_EQ(h.run_import().status, 0);
    std::string txt = read_file(h.mwork / "M0001.TXT");
    auto one = h.messages(1);
    ASSERT_EQ(one.size(), 2u);
    for (const auto &m : one) {
        uint16_t len;
        memcpy(&len, txt.data() + m.ptr.offset, 2);
        std::string stream = txt.substr(size_t(m.ptr.offset) + 2, len);
        EXPECT_EQ(stream.substr(0, 2), std::string("\x01\x04", 2));
        EXPECT_EQ(oracle::expand(stream), m.text);
    }
}

} // namespace

namespace {

// A message's text as whole blocks: each part filled to 128 bytes with fill.
std::string blocks_of(const std::vector<std::string> &parts, char fill = ' ') {
    std::string t;
    // The outer remainder keeps a part that already fills its blocks from getting another: 128
    // bytes add 0, 130 bytes add 126. Each part thus starts on a block boundary.
    for (const auto &p : parts) t += p + std::string((128 - p.size() % 128) % 128, fill);
    return t;
}

// The closing summary line of an import's output.
std::string summary(const std::string &out) {
    // Returns an empty string when there is no summary, so the comparisons in the tests fail
    // cleanly. If the line has no newline, the length becomes huge and substr takes the rest of
    // the output.
    size_t at = out.find("Stored ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// NULs after the final line end of the last block are filler: the text is the same with and
// without STRIPNULLS. A NUL inside a line, or in an earlier block, still costs the whole block
// unless STRIPNULLS is set.
TEST(Import, NulPaddingOfTheLastBlockIsNotText) {
    const std::string NUL(1, '\0');
    struct {
        const char *name;
        std::vector<std::string> raws; // one message each, whole blocks
        std::vector<std::string> want, want_stripped;
        bool no_text; // without STRIPNULLS every text block is left out
    } cases[] = {
        {"NulsAfterTheFinalLineEnd",
         {blocks_of({lines({"Hello there", "second line"})}, '\0'),
          blocks_of({lines({"Another short one"})}, '\0')},
         {stored_text({"Hello there", "second line", "---", HUBTAG}),
          stored_text({"Another short one", "---", HUBTAG})},
         {stored_text({"Hello there", "second line", "---", HUBTAG}),
          stored_text({"Another short one", "---", HUBTAG})},
         false},
        {"NulsThenBlanks",
         {blocks_of({lines({"Hi"}) + std::string(10, '\0')})},
         {stored_text({"Hi", "---", HUBTAG})},
         {stored_text({"Hi", "---", HUBTAG})},
         false},
        {"NulInsideALineOfTheLastBlock",
         {blocks_of({"ab" + NUL + "cd\xE3"})},
         {stored_text({"---", HUBTAG})},
         {stored_text({"abcd", "---", HUBTAG})},
         true},
        {"NulInAMiddleBlock",
         {blocks_of({std::string(60, 'x') + NUL + std::string(66, 'x') + "\xE3", lines({"last"})},
                    '\0')},
         {stored_text({"last", "---", HUBTAG})},
         {stored_text({std::string(126, 'x'), "last", "---", HUBTAG})},
         false},
    };
    for (const auto &c : cases) {
        for (bool strip : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (strip ? ", STRIPNULLS" : ""));
            hub h(strip ? "STRIPNULLS\n" : "");
            std::vector<qmsg> msgs;
            for (const auto &raw : c.raws) msgs.push_back({10, raw});
            h.packet(messages_dat(msgs));
            auto r = h.run_import();
            ASSERT_EQ(r.status, 0) << r.out;
            auto got = h.messages(1);
            const auto &want = strip ? c.want_stripped : c.want;
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i].text, want[i]) << i;
            std::string said = ", 1 with no text left (set STRIPNULLS)";
            // Compares two truth values, so it also fails when the hint appears without cause. In
            // the middle-block case a block is lost, but "last" remains, so no hint is expected.
            EXPECT_EQ(summary(r.out).find(said) != std::string::npos, c.no_text && !strip)
                << summary(r.out);
        }
    }
}

// A header whose Blocks count is given as text.
std::string with_blocks(std::string header, const std::string &blocks) {
    // Offset 116 is where header_block puts the count (1 + 7 + 8 + 5 + 75 + 20). Six bytes replace
    // six, so the header stays 128 bytes long.
    header.replace(116, 6, pad(blocks, 6));
    return header;
}

// The question line has '-' at 10 and ':' at 18, just where a header's date 12-31-92 and time
// 23:59 have them. When the block count is right, such a block stays text wherever it stands. When
// the count is broken, the header test decides, and the false header ends the message: only A and
// B remain.
TEST(Import, ATextLineThatLooksLikeAHeaderStaysText) {
    const std::string Q = "Question e-mail me: pat@board.example";
    // Whole blocks that end with a line end, so that the next one starts a line.
    const std::string A(60, 'a'), B(66, 'b'), C(89, 'c'), D(123, 'd');
    const std::string X = lines({A, B}), QB = lines({Q, C}), Z = lines({"bye", D});
    const std::string Y = blocks_of({lines({"bye"})});
    ASSERT_TRUE(X.size() == 128 && QB.size() == 128 && Z.size() == 128);
    ASSERT_TRUE(QB[10] == '-' && QB[18] == ':');
    struct {
        const char *name;
        std::string text;
        std::string blocks; // the header's count; "" for the true one
        std::vector<std::string> want;
    } cases[] = {
        {"InTheFirstBlock", QB + X + Y, "", {Q, C, A, B, "bye"}},
        {"InAMiddleBlock", X + QB + Y, "", {A, B, Q, C, "bye"}},
        {"InTheLastBlock", X + Z + QB, "", {A, B, "bye", D, Q, C}},
        // A count that cannot be right: the walk goes by the header test.
        {"CountTooLarge", X + Y, "99", {A, B, "bye"}},
        {"CountTooSmall", X + Y, "2", {A, B, "bye"}},
        {"CountZero", X + Y, "0", {A, B, "bye"}},
        {"CountNotANumber", X + Y, "3x", {A, B, "bye"}},
        {"BrokenCountFalseHeaderCuts", X + QB + Y, "0", {A, B}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hub h;
        qmsg m{10, c.text};
        std::string dat = pad("Produced by a test hub", 128);
        // The true count: X + Y is two text blocks, so 3 with the header. Of the false ones, 99
        // points past the end of the packet and 2 points at Y, which is no header.
        std::string head = header_block(m, int(c.text.size() / 128 + 1));
        dat += (c.blocks.empty() ? head : with_blocks(head, c.blocks)) + c.text;
        // Drops the second opening block, so that only the header and text of "after" are
        // appended.
        dat += messages_dat({{10, lines({"after"})}}).substr(128);
        h.packet(dat);
        auto r = h.run_import();
        ASSERT_EQ(r.status, 0) << r.out;
        auto got = h.messages(1);
        ASSERT_EQ(got.size(), 2u);
        std::vector<std::string> want = c.want;
        want.push_back("---");
        want.push_back(HUBTAG);
        EXPECT_EQ(got[0].text, stored_text(want));
        // Finding this message whole shows that the walk picked up again at the right block after
        // each kind of count.
        EXPECT_EQ(got[1].text, stored_text({"after", "---", HUBTAG}));
    }
}

// Three messages are skipped but only two conferences named: 999 occurs twice and is listed once,
// before 102, in the order they are met.
TEST(Import, TheSummarySaysWhatWasStoredAndWhatWasLeftOut) {
    hub h;
    h.packet(messages_dat({{10, lines({"one"})},
                           {999, lines({"for a conference not in the map"})},
                           {102, lines({"another"})},
                           {999, lines({"and again"})},
                           {50, lines({"two"})}}));
    const char *left_out = ", 3 skipped (hub conferences 999, 102 not in the map)";
    auto r = h.run_import();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string s = summary(r.out);
    // Cut before ", in " because the time and rate that follow differ from run to run.
    EXPECT_EQ(s.substr(0, s.find(", in ")),
              std::string("Stored 2 messages, 0 duplicates") + left_out);
    EXPECT_NE(s.find(" msg/s)"), std::string::npos) << s;
    // The output of the walk comes before it.
    EXPECT_LT(r.out.find("Processing message"), r.out.find(s));
    fs::remove(h.start / "HUB.PKT"); // the ring alone drops them now
    r = h.run_import();
    s = summary(r.out);
    // On the second import the two stored messages count as duplicates, while the unmapped ones
    // are again reported as skipped.
    EXPECT_EQ(s.substr(0, s.find(", in ")),
              std::string("Stored 0 messages, 2 duplicates") + left_out);
}

} // namespace
