// The fixture builder: what it writes passes the board check, reads back
// through lobrax-inspect, and matches what the board's own readers expect.
#include "gen_board.h"
#include "qwk_blocks.h"
#include "run_context.h"
#include "test_util.h"

#include "crc.h"
#include "umess.h"

#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Puts the path of the built tool in front of the arguments; without a directory the tool runs in
// the current one.
tu::run_result inspect(std::vector<std::string> args, const fs::path &dir = {}) {
    args.insert(args.begin(), std::string(LOBRAX_BIN_DIR) + "/lobrax-inspect");
    return tu::run_tool(args, dir.empty() ? "." : dir);
}

// Blank lines are kept, but the newline that ends the text does not add an empty entry, so the
// sizes tested below are true line counts.
std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Gives 201 lines: one of 300 characters and 200 short ones, 3391 bytes with one line end each.
// The sample board stores it and TextsReadBackLineByLine builds its expected output from it, so
// both sides change together.
std::vector<std::string> long_text() {
    std::vector<std::string> v = {std::string(300, 'W')};
    for (int i = 0; i < 200; i++) v.push_back("Filler line " + std::to_string(i));
    return v;
}

// The tests below depend on these exact values. A message number of 0 lets the builder count on
// from the last one in that conference, so 0, 0, 10, 0 become 1, 2, 10, 11. The four trailing
// values show up as the flags R, P, N and D in that order, while the inspector prints them as P,
// R, D, N.
gen_board sample_board() {
    gen_board b;
    b.confs = {{"General"}, {"Net Chat", 1, "TestNet"}, {"Empty"}};
    b.users = {{"Zed Last"}, {"John Smith"}, {"Mary Jones"}};
    b.messages = {
        {1,
         0,
         "02/01/95 10:00",
         "John Smith",
         "Mary Jones",
         "First",
         {"Line one", "", "caf\x82 \xC9\xCD\xBB"}},
        {1, 0, "02/01/95 10:05", "Mary Jones", "John Smith", "Second", {"Reply"}, 0, 1},
        {1, 10, "02/01/95 10:10", "Zed Last", "Mary Jones", "Numbered", {"x"}, 1, 0, 1},
        {1, 0, "02/01/95 10:15", "Zed Last", "Mary Jones", "Gone", {"y"}, 0, 0, 0, 1},
        {2, 0, "02/02/95 08:00", "Mary Jones", "All", "Long", long_text(), 1},
    };
    return b;
}

struct BoardTest : ::testing::Test {
    tu::temp_dir tmp;
    // Built from tmp, so it must stay declared after it: members are initialised in the order of
    // declaration.
    fs::path kestal = tmp / "KESTAL";
    void SetUp() override { write_board(kestal, sample_board()); }
};

TEST_F(BoardTest, PassesTheBoardCheck) {
    auto r = inspect({"check", kestal.string()});
    // The five messages include the one marked deleted: four in the first conference, one in the
    // second.
    EXPECT_EQ(r.out, "Board OK: 3 conferences, 5 messages, 3 users\n") << r.err;
    EXPECT_EQ(r.status, 0);
}

TEST_F(BoardTest, HeadersReadBackWithNumbersAndFlags) {
    auto r = inspect({"msgs", kestal.string(), "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = lines_of(r.out);
    // One heading row and four messages, which is why message i is looked up in row i + 1 below.
    ASSERT_EQ(rows.size(), 5u);
    struct want {
        long number;
        const char *flags, *from, *to, *subject;
    };
    const want w[] = {{1, "----", "John Smith", "Mary Jones", "First"},
                      {2, "P---", "Mary Jones", "John Smith", "Second"},
                      {10, "-R-N", "Zed Last", "Mary Jones", "Numbered"},
                      {11, "--D-", "Zed Last", "Mary Jones", "Gone"}};
    for (size_t i = 0; i < 4; i++) {
        std::istringstream row(rows[i + 1]);
        long number;
        std::string date, time, flags;
        // Extraction skips the padding between columns, and the date and time count as two fields.
        // The names are searched for instead, since they contain spaces themselves.
        row >> number >> date >> time >> flags;
        EXPECT_EQ(number, w[i].number) << rows[i + 1];
        EXPECT_EQ(flags, w[i].flags) << rows[i + 1];
        EXPECT_NE(rows[i + 1].find(w[i].from), std::string::npos);
        EXPECT_NE(rows[i + 1].find(w[i].to), std::string::npos);
        // The subject ends the row without padding, so it is compared from the end; for "First"
        // that is the last five characters.
        EXPECT_EQ(rows[i + 1].substr(rows[i + 1].size() - strlen(w[i].subject)), w[i].subject);
    }

    auto confs = lines_of(inspect({"confs", kestal.string()}).out);
    ASSERT_EQ(confs.size(), 4u);
    // The highest number, 11, and the message count, 4, differ because the numbering jumps from 2
    // to 10.
    EXPECT_EQ(confs[1], "   1       11         4  no       General");
    EXPECT_EQ(confs[2], "   2        1         1  yes      Net Chat");
    EXPECT_EQ(confs[3], "   3        0         0  no       Empty");
}

TEST_F(BoardTest, TextsReadBackLineByLine) {
    auto r = inspect({"text", kestal.string(), "1", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The empty line is stored as one space; the code page 437 bytes come out as UTF-8.
    EXPECT_EQ(r.out, "Line one\n \ncaf\xC3\xA9 \xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\n");

    r = inspect({"text", kestal.string(), "2", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want;
    // The inspector ends each line with a newline, the last one included, so the expected text
    // does the same.
    for (const auto &l : long_text()) want += l + "\n";
    EXPECT_EQ(r.out, want);
}

// Reads the files as raw records, without the inspector, so a mistake shared by the builder and
// the inspector's output cannot hide. The waiting counts follow the order of the users: Zed gets
// nothing, John has "Second", and Mary has only "First", as "Numbered" is received and "Gone" is
// deleted.
TEST_F(BoardTest, RecordsAreKeptAsTheBoardKeepsThem) {
    auto mc = tu::read_records<messconf>(kestal / "MWORK" / "MCONF.DAT");
    ASSERT_EQ(mc.size(), 3u);
    EXPECT_EQ(int32_t(mc[0].highest), 11);
    EXPECT_EQ(int32_t(mc[1].highest), 1);
    EXPECT_EQ(int16_t(mc[1].netmail), 1);
    EXPECT_STREQ(mc[1].network, "TestNet");

    // Waiting mail: per user record, messages to them neither received nor deleted.
    EXPECT_EQ(tu::read_records<int16_t>(kestal / "MWORK" / "M0001.WAT"),
              (std::vector<int16_t>{0, 1, 1}));
    // A conference without messages still has one count for each user, all zero, though its
    // pointer file is empty.
    EXPECT_EQ(tu::read_records<int16_t>(kestal / "MWORK" / "M0003.WAT"),
              (std::vector<int16_t>{0, 0, 0}));
    EXPECT_EQ(fs::file_size(kestal / "MWORK" / "M0003.PTR"), 0u);

    // The index finds each user's record by the CRC of the name.
    auto users = tu::read_records<usedata>(kestal / "MWORK" / "USERS.DAT");
    auto idx = tu::read_records<userindex>(kestal / "MWORK" / "USERS.IDX");
    ASSERT_EQ(idx.size(), 3u);
    for (size_t i = 0; i < idx.size(); i++) {
        if (i > 0) {
            // Strictly rising also means that no CRC occurs twice. The casts make the comparison
            // unsigned, so values with the top bit set sort last.
            EXPECT_LT(uint32_t(idx[i - 1].crc), uint32_t(idx[i].crc));
        }
        // Both bounds are asserted, not just expected, because the value less one is used as a
        // subscript into users below; a bad one ends the test first.
        ASSERT_GE(int16_t(idx[i].n), 1);
        ASSERT_LE(int16_t(idx[i].n), 3);
        EXPECT_EQ(uint32_t(idx[i].crc), crc32(users[size_t(idx[i].n - 1)].uname));
    }
}

// The given 500 must win over the number of the only message, 100; in the sample board, where none
// is given, the highest comes from the messages.
TEST(GenBoard, ExplicitHighestIsWrittenAsGiven) {
    tu::temp_dir tmp;
    gen_board b;
    b.confs = {{"Purged", 0, "", 0, 500}};
    b.messages = {{1, 100}};
    write_board(tmp.path, b);
    EXPECT_EQ(int32_t(tu::read_records<messconf>(tmp / "MWORK" / "MCONF.DAT")[0].highest), 500);
    EXPECT_EQ(int32_t(tu::read_records<messptr>(tmp / "MWORK" / "M0001.PTR")[0].number), 100);
}

TEST(GenBoard, ValuesThatDoNotFitAreRefused) {
    tu::temp_dir tmp;
    // Starts from a small valid board and applies one change to it, so each refusal below can only
    // come from the value that was changed.
    auto with = [](auto change) {
        gen_board b;
        b.confs = {{"One"}};
        b.users = {{"John Smith"}};
        b.messages = {{1}};
        change(b);
        return b;
    };
    const gen_board bad[] = {
        with([](gen_board &b) { b.confs[0].desc = std::string(41, 'd'); }),
        with([](gen_board &b) { b.users[0].name = std::string(31, 'u'); }),
        with([](gen_board &b) { b.messages[0].from = std::string(31, 'f'); }),
        with([](gen_board &b) { b.messages[0].subject = std::string(41, 's'); }),
        with([](gen_board &b) { b.messages[0].date = "01/15/1995 12:00"; }),
        with([](gen_board &b) { b.messages[0].conf = 2; }),
        with([](gen_board &b) { b.messages[0].lines = {std::string(MAX_TEXT, 'x')}; }),
    };
    for (const auto &b : bad) EXPECT_THROW(write_board(tmp.path, b), std::invalid_argument);
    // The unchanged board must be accepted; otherwise the refusals above would prove nothing about
    // the single values.
    EXPECT_NO_THROW(write_board(tmp.path, with([](gen_board &) {})));
}

// Round trip through the program's own configuration reader.
TEST(GenHubCfg, TheConfigurationReaderTakesItAsWritten) {
    tu::temp_dir tmp;
    gen_hub_cfg c;
    c.kestal = "/srv/board";
    // Entries 1 and 2 are left empty on purpose: entry 3 must keep its own index, and
    // host_sysop[1] must read back as empty.
    c.nets = {
        {"hub sysop", "Hub Tag", "local sysop", "Local Tag"}, {}, {}, {"A B", "t3", "C D", "l3"}};
    c.bulletin = "/srv/report.txt";
    c.noappend = true;
    c.stripnulls = true;
    c.confs = {{1, 101, 0}, {2, 202, 3}};
    write_hub_cfg(tmp / "TEST.CFG", c);
    // The 47 characters are two whole lines of 18 with their newlines, then the first 11 of the
    // third.
    EXPECT_EQ(tu::read_file(tmp / "TEST.CFG").substr(0, 47),
              "KESTAL=/srv/board\nHSYSOP0=hub sysop\nHTAG0=Hub T");

    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    // read_lobrax_cfg() takes no path: it finds TEST.CFG through host_id and the current
    // directory. The old directory is restored before the results are checked.
    ASSERT_EQ(chdir(tmp.str().c_str()), 0);
    strcpy(host_id, "TEST");
    read_lobrax_cfg();
    ASSERT_EQ(chdir(old), 0);
    EXPECT_STREQ(vorpex_dir, "/srv/board");
    // The file has "hub sysop" in lower case, as the check of its text shows; the reader
    // capitalises the words of the name.
    EXPECT_STREQ(host_sysop[0], "Hub Sysop");
    EXPECT_STREQ(host_tag[0], "Hub Tag");
    EXPECT_STREQ(local_sysop[3], "C D");
    EXPECT_STREQ(local_tag[3], "l3");
    EXPECT_STREQ(host_sysop[1], "");
    EXPECT_STREQ(bulletin, "/srv/report.txt");
    EXPECT_EQ(no_append, 1);
    EXPECT_EQ(strip_nulls, 1);
    // Asserted first, as the rows below mean something only if both were read.
    ASSERT_EQ(NCONFS, 2);
    EXPECT_EQ(CONFS[1][0], 2);
    EXPECT_EQ(CONFS[1][1], 202);
    EXPECT_EQ(CONFS[1][2], 3);

    c.kestal = std::string(121, 'k'); // "KESTAL=" makes it 128
    EXPECT_THROW(hub_cfg_text(c), std::invalid_argument);
}

// Checks the packet bytes at fixed offsets, so the layout is pinned without help from any reader.
TEST(GenQwk, BlockLayout) {
    qwk_msg a;
    a.conf = 300;
    a.status = '*';
    a.to = "John Smith";
    a.from = "Hub Sysop";
    a.subject = "Hello";
    a.lines = {"Hello", "", "World"};
    qwk_msg b;
    b.number = 77;
    b.lines = {std::string(130, 'L')};
    std::string d = qwk_messages_dat({a, b}, "HUB");
    // One block for the producer, a header and one text block for the first message, a header and
    // two text blocks for the second: 1 + 2 + 3 = 6.
    ASSERT_EQ(d.size(), 128u * 6);
    EXPECT_EQ(d.substr(0, 128), "HUB" + std::string(125, ' '));

    PCB12_Header h;
    // Copying into a header object avoids reading the string's bytes through a pointer of another
    // type.
    memcpy(&h, d.data() + 128, 128);
    EXPECT_EQ(h.Protected, '*');
    EXPECT_EQ(std::string(h.MsgNumber, 7), "1      ");
    EXPECT_EQ(std::string(h.Date, 8), "01-15-95");
    EXPECT_EQ(std::string(h.Time, 5), "12:00");
    EXPECT_EQ(std::string(h.To, 25), "John Smith" + std::string(15, ' '));
    EXPECT_EQ(std::string(h.Subj, 25), "Hello" + std::string(20, ' '));
    EXPECT_EQ(std::string(h.Password, 12), std::string(12, ' '));
    EXPECT_EQ(std::string(h.Refer, 8), std::string(8, ' '));
    // The count includes the header block, so 13 bytes of text give 2.
    EXPECT_EQ(std::string(h.Blocks, 6), "2     ");
    EXPECT_EQ(int(h.Alive), 0xE1);
    // 300 does not fit in one byte, so this fails if only the low byte of the conference is
    // written.
    EXPECT_EQ(int(h.Conf), 300);
    // Each line ends in the byte E3, so the empty line shows as two in a row. The text is 5 + 1 +
    // 1 + 5 + 1 = 13 bytes, and spaces fill the block.
    EXPECT_EQ(d.substr(256, 128), "Hello\xE3\xE3World\xE3" + std::string(128 - 13, ' '));

    // The second message starts after three blocks, at 3 * 128 = 384, and its text one block
    // later, at 512.
    memcpy(&h, d.data() + 384, 128);
    EXPECT_EQ(std::string(h.MsgNumber, 7), "77     ");
    EXPECT_EQ(std::string(h.Blocks, 6), "3     "); // 131 bytes of text: two blocks
    // The line runs across the block boundary with nothing in between; the 132nd character is the
    // first padding space.
    EXPECT_EQ(d.substr(512, 132), std::string(130, 'L') + "\xE3" + " ");

    qwk_msg too_long;
    // One more than the 25 characters the header's subject field holds; it must be refused, not
    // cut.
    too_long.subject = std::string(26, 's');
    EXPECT_THROW(qwk_messages_dat({too_long}), std::invalid_argument);
}

// The same messages listed from the zip, from its block file, and from a
// reply packet whose .MSG entry is named in lower case.
TEST(GenQwk, PacketsReadBackThroughTheInspector) {
    tu::temp_dir tmp;
    std::vector<qwk_msg> msgs(3);
    msgs[0].conf = 101;
    msgs[0].to = "John Smith";
    msgs[0].subject = "First";
    msgs[0].lines = {"one", "", "caf\x82"};
    msgs[1].conf = 102;
    msgs[1].status = '*';
    msgs[1].subject = "Second";
    msgs[2].conf = 7;
    msgs[2].subject = "Third";
    msgs[2].lines = {std::string(200, 'z')};
    write_qwk(tmp / "HUB.QWK", msgs, "Producer");
    write_bytes(tmp / "MESSAGES.DAT", qwk_messages_dat(msgs, "Producer"));
    // The second entry checks that the inspector picks the message file out of the zip and passes
    // over others.
    write_zip(tmp / "HUB.REP", {{"hub.msg", qwk_reply_msg(msgs, "HUB")}, {"OTHER.TXT", "x"}});

    for (const char *file : {"HUB.QWK", "MESSAGES.DAT", "HUB.REP"}) {
        SCOPED_TRACE(file);
        auto r = inspect({"packet", "-t", (tmp / file).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        auto l = lines_of(r.out);
        // The producer line, a heading, then 1 + 3 rows for the first message, 1 for the second, 1
        // + 2 for the third, and the total make 11.
        ASSERT_EQ(l.size(), 11u) << r.out;
        // Only this line differs between the three files: a reply packet opens with the board's id
        // where the others carry the producer.
        EXPECT_NE(l[0].find(file == std::string("HUB.REP") ? "\"HUB\"" : "\"Producer\""),
                  std::string::npos);
        EXPECT_EQ(l[2].substr(0, 10), " 101      ");
        EXPECT_NE(l[2].find("John Smith"), std::string::npos);
        EXPECT_NE(l[2].find("First"), std::string::npos);
        // The last column is the block count. The first message has 4 + 1 + 5 = 10 bytes of text,
        // so one text block and the header; the third has 201 bytes and so takes 3.
        EXPECT_EQ(l[2].substr(l[2].size() - 6), "     2");
        EXPECT_EQ(l[3], "    one");
        EXPECT_EQ(l[4], "");
        EXPECT_EQ(l[5], "    caf\xC3\xA9");
        EXPECT_EQ(l[6].substr(0, 10), " 102  *   ");
        // The second message has no text, so the third one's row follows it directly.
        EXPECT_EQ(l[7].substr(0, 10), "   7      ");
        EXPECT_EQ(l[7].substr(l[7].size() - 6), "     3");
        // As the import stores it: in pieces of 127.
        EXPECT_EQ(l[8], "    " + std::string(127, 'z'));
        // The rest of the 200 characters: 200 - 127 = 73.
        EXPECT_EQ(l[9], "    " + std::string(73, 'z'));
        EXPECT_EQ(l.back(), "3 messages");
    }
}

} // namespace
