// The bundled demo as lobrax-demo-gen writes it: a clean board, a usable hub
// configuration and a packet with the cases an import has to handle.
#include "gen_board.h"
#include "test_util.h"

#include <algorithm>
#include <regex>
#include <set>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string bin(const char *name) {
    return std::string(LOBRAX_BIN_DIR) + "/" + name;
}

// std::getline splits at LF only: a blank line stays as an empty string, a CR stays on its line,
// and a final LF adds no extra entry. "a\n\nb\n" gives "a", "", "b", so back() is the last line
// printed.
std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// Each test gets a fresh temporary directory and a demo generated anew, so the import in one test
// cannot be seen by another. demo is built from tmp and must stay declared after it. A failed
// ASSERT in SetUp keeps the test body from running.
struct DemoTest : ::testing::Test {
    tu::temp_dir tmp;
    fs::path demo = tmp / "demo";
    void SetUp() override {
        auto r = tu::run_tool({bin("lobrax-demo-gen"), demo.string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // args is taken by value because the program's path is put in front of it.
    tu::run_result inspect(std::vector<std::string> args) {
        args.insert(args.begin(), bin("lobrax-inspect"));
        return tu::run_tool(args);
    }
};

TEST_F(DemoTest, BoardIsCleanWithOneNetmailConferenceAndEchoMarkedMessages) {
    fs::path kestal = demo / "KESTAL";
    auto r = inspect({"check", kestal.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Board OK: 3 conferences"));

    auto confs = lines_of(inspect({"confs", kestal.string()}).out);
    // A heading and one row for each of the three conferences.
    ASSERT_EQ(confs.size(), 4u);
    EXPECT_EQ(std::count_if(confs.begin(), confs.end(),
                            [](const std::string &l) { return has(l, " yes "); }),
              1);

    int privates = 0, messages = 0;
    for (const char *c : {"1", "2", "3"}) {
        auto rows = lines_of(inspect({"msgs", kestal.string(), c}).out);
        // Row 0 is the heading. "-N " is also the tail of " P--N ", so a private message passes
        // the check of its network mark and is counted in privates as well.
        for (size_t i = 1; i < rows.size(); i++) {
            messages++;
            EXPECT_TRUE(has(rows[i], "-N ")) << rows[i]; // marked for the network
            if (has(rows[i], " P--N ")) privates++;
        }
    }
    EXPECT_GE(messages, 3);
    EXPECT_EQ(privates, 1);
    // Two bytes for each user of demo_board(): five users would make each file 10 bytes long.
    for (const char *wat : {"M0001.WAT", "M0002.WAT", "M0003.WAT"})
        EXPECT_EQ(fs::file_size(kestal / "MWORK" / wat), 2 * demo_board().users.size());
}

TEST_F(DemoTest, ConfigurationMapsTheThreeConferences) {
    std::string cfg = tu::read_file(demo / "DEMO.CFG");
    // The configuration holds absolute, normalized paths, so the expected ones are built in the
    // same form. The "\n" after each pins the end of the value.
    fs::path abs = fs::absolute(demo).lexically_normal();
    EXPECT_TRUE(has(cfg, "KESTAL=" + (abs / "KESTAL").string() + "\n"));
    EXPECT_TRUE(has(cfg, "BULLETIN=" + (abs / "DEMO.RPT").string() + "\n"));
    for (const char *key : {"HSYSOP", "HTAG", "LSYSOP", "LTAG"})
        for (const char *n : {"0=", "1="}) EXPECT_TRUE(has(cfg, std::string(key) + n)) << key << n;
    int confs = 0;
    // rfind at position 0 is a prefix test, so a CONF= further along a line does not count; the
    // bool adds 0 or 1.
    for (const auto &l : lines_of(cfg)) confs += l.rfind("CONF=", 0) == 0;
    EXPECT_EQ(confs, 3);
}

TEST_F(DemoTest, PacketListsTheExpectedMessages) {
    auto r = inspect({"packet", "-t", (demo / "DEMO.QWK").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto want = demo_packet();
    ASSERT_GE(want.size(), 24u);

    // Header rows start with the conference number; text lines are indented.
    std::vector<std::string> rows;
    std::vector<std::vector<std::string>> texts;
    auto l = lines_of(r.out);
    // The first two lines are headings and the last is the total. Written as i + 1 < size(), the
    // bound also holds for empty output, where size() - 1 would wrap.
    for (size_t i = 2; i + 1 < l.size(); i++) {
        if (l[i].rfind("    ", 0) == 0 || l[i].empty()) {
            // A text line belongs to the header row seen last, so one that comes before any header
            // ends the test here.
            ASSERT_FALSE(texts.empty());
            texts.back().push_back(l[i].empty() ? "" : l[i].substr(4));
        } else {
            rows.push_back(l[i]);
            texts.emplace_back();
        }
    }
    ASSERT_EQ(rows.size(), want.size());
    EXPECT_EQ(l.back(), std::to_string(want.size()) + " messages");

    // Each flag gathers, over the whole packet, whether its case turned up at least once; which
    // message carries it is left open.
    bool unmapped = false, private_to_user = false, long_one = false, foreign = false;
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i]);
        std::istringstream row(rows[i]);
        int conf;
        row >> conf;
        EXPECT_EQ(conf, want[i].conf);
        EXPECT_TRUE(has(rows[i], want[i].to));
        EXPECT_TRUE(has(rows[i], want[i].from));
        EXPECT_TRUE(has(rows[i], want[i].subject));
        // Shown as the import stores it: a line longer than 127 characters in pieces.
        size_t stored_lines = 0;
        // Comes to size / 127 + 1 pieces: 126 characters give 1, 128 give 2, and exactly 127 give
        // 1 + 1 = 2, since a full last piece is followed by one more row. An empty line is one
        // row.
        for (const auto &line : want[i].lines)
            stored_lines += line.empty() ? 1 : (line.size() + 126) / 127 + (line.size() % 127 == 0);
        EXPECT_EQ(texts[i].size(), stored_lines);
        unmapped |= conf == 999;
        if (want[i].status == '*') {
            EXPECT_EQ(rows[i].substr(4, 4), "  * ");
            private_to_user |= has(rows[i], "John Smith");
        }
        long blocks = std::stol(rows[i].substr(rows[i].find_last_of(' ') + 1));
        bool wide = std::any_of(texts[i].begin(), texts[i].end(),
                                [](const std::string &t) { return t.size() == 127; });
        // More than 4096 bytes means at least 33 blocks, as 32 * 128 is exactly 4096. The same
        // message must also have a piece of the full 127 characters.
        long_one |= blocks * 128 > 4096 && wide;
        foreign |= std::find(texts[i].begin(), texts[i].end(), " * Origin: Some Board (1:2/3)") !=
                   texts[i].end();
    }
    EXPECT_TRUE(unmapped);
    EXPECT_TRUE(private_to_user);
    EXPECT_TRUE(long_one);
    EXPECT_TRUE(foreign);
}

// A QWK reader opens a packet by its CONTROL.DAT: CR LF lines, the packet's
// ID on line 5, the count of messages, the count of conferences less one and
// each conference's number and name (every conference the packet uses), then
// the welcome, news and goodbye files.
TEST_F(DemoTest, PacketHasTheControlFileAQwkReaderOpensItBy) {
    std::string control = tu::unpack(demo / "DEMO.QWK", tmp / "unpacked", "CONTROL.DAT");
    ASSERT_FALSE(control.empty());
    ASSERT_EQ(control.substr(control.size() - 2), "\r\n");
    std::vector<std::string> l;
    // Because the text is known to end in CR LF, each find succeeds and at comes to rest exactly
    // on size().
    for (size_t at = 0; at < control.size();) {
        size_t end = control.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        l.push_back(control.substr(at, end - at));
        at = end + 2;
    }
    // Eleven fixed lines and the three file names at the end; reading l[4] to l[10] below depends
    // on it.
    ASSERT_GE(l.size(), 14u);
    EXPECT_EQ(l[4], "0,DEMO");
    EXPECT_TRUE(std::regex_match(l[5], std::regex(R"(\d\d-\d\d-\d{4},\d\d:\d\d:\d\d)"))) << l[5];
    EXPECT_EQ(l[7], "");
    const auto packet = demo_packet();
    EXPECT_EQ(l[9], std::to_string(packet.size()));
    size_t confs = std::stoul(l[10]) + 1;
    // A 2 in l[10] means 3 conferences and 11 + 6 + 3 = 20 lines. The exact size keeps the pairs
    // read below in range: numbers at 11, 13, 15 and names at 12, 14, 16.
    ASSERT_EQ(l.size(), 11 + 2 * confs + 3);
    std::set<int> listed;
    for (size_t i = 0; i < confs; i++) {
        listed.insert(std::stoi(l[11 + 2 * i]));
        EXPECT_FALSE(l[12 + 2 * i].empty());
    }
    // Checked in one direction only: a conference may be listed though no message uses it.
    for (const auto &m : packet) EXPECT_TRUE(listed.count(m.conf)) << m.conf;
    EXPECT_EQ(std::vector<std::string>(l.end() - 3, l.end()),
              (std::vector<std::string>{"HELLO", "NEWS", "GOODBYE"}));
}

// The check must agree with the real import: what it writes is clean.
TEST_F(DemoTest, ImportedBoardPassesTheCheck) {
    auto before = inspect({"check", (demo / "KESTAL").string()});
    tu::write_script(tmp / "run.sh", "PATH=" + std::string(LOBRAX_BIN_DIR) +
                                         ":/usr/bin:/bin exec " + bin("lobrax") + " IMPORT DEMO");
    auto r = tu::run_tool({(tmp / "run.sh").string()}, demo);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto after = inspect({"check", (demo / "KESTAL").string()});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    // Without this, an import that stored nothing would leave the board clean and pass.
    EXPECT_NE(after.out, before.out); // the messages arrived
}

} // namespace
