// lobrax-inspect packet on damaged packets, the usage errors, and the code
// page 437 conversion every view goes through.
#include "gen_board.h"
#include "inspect.h"
#include "test_util.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include "inspect_util.h"
#include <iconv.h>
#include <random>
#include <regex>
#include <set>

namespace fs = std::filesystem;

namespace {

using inspect_test::inspect;

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

// The standard fixes the output of mt19937, so one seed gives the same bytes on every platform and
// a failing case can be repeated.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s) c = char(rng());
    return s;
}

// The first and last messages have no text, so each takes just its header block. With the opening
// block at index 0, "One" sits at index 1, "Two" at index 2, and "Three" after the 21 blocks of
// "Two". The cases below that cut or patch at fixed offsets depend on this layout.
std::vector<qwk_msg> three() {
    std::vector<qwk_msg> v(3);
    v[0].subject = "One";
    v[1].subject = "Two";
    v[1].lines = std::vector<std::string>(40, std::string(60, 't')); // 20 text blocks
    v[2].subject = "Three";
    return v;
}

// One row of the table: make writes the damaged file at the path it is given, and the test then
// looks for err and the listed subjects as substrings of the tool's output.
struct packet_case {
    const char *name;
    const char *file;
    std::function<void(const fs::path &)> make;
    std::string err;                 // part of the complaint on stderr
    std::vector<std::string> listed; // subjects still listed before it
};

const packet_case PACKETS[] = {
    {"RandomBytes",
     "X.QWK",
     [](const fs::path &p) { write_bytes(p, random_bytes(5000, 1)); },
     "is no message header",
     {}},
    {"RandomBytesAfterAZipMagic",
     "X.QWK",
     [](const fs::path &p) { write_bytes(p, "PK\x03\x04" + random_bytes(3000, 2)); },
     "is not a readable zip archive",
     {}},
    {"ZipWithoutMessageFile",
     "X.QWK",
     [](const fs::path &p) {
         // An entry of the right name inside a folder must not count as the message file, so this
         // archive is expected to be refused like an empty one.
         write_zip(p, {{"CONTROL.DAT", "x"}, {"sub/MESSAGES.DAT", "y"}});
     },
     "holds neither MESSAGES.DAT nor an <ID>.MSG",
     {}},
    {"EmptyZip", "X.QWK", [](const fs::path &p) { write_zip(p, {}); }, "holds neither", {}},
    {"EmptyFile",
     "MESSAGES.DAT",
     [](const fs::path &p) { write_bytes(p, ""); },
     "shorter than its opening block",
     {}},
    {"MessageCutShort",
     "MESSAGES.DAT",
     [](const fs::path &p) { write_bytes(p, qwk_messages_dat(three()).substr(0, 128 * 10)); },
     "message at block 3 claims 21 blocks, but only 8 are left",
     {"One", "Two"}},
    {"PartialLastBlock",
     "MESSAGES.DAT",
     [](const fs::path &p) { write_bytes(p, qwk_messages_dat(three()) + "abc"); },
     "is not a whole number of 128-byte blocks",
     {"One", "Two", "Three"}},
    {"ZeroBlockCount",
     "MESSAGES.DAT",
     [](const fs::path &p) {
         std::string d = qwk_messages_dat(three());
         // The six characters at offset 116 of a header are its block count. The replacement has
         // the same length, so the file stays a whole number of blocks and only the count is
         // wrong. Index 2 is reported as block 3, because the complaint counts from 1.
         d.replace(128 * 2 + 116, 6, "0     "); // the second message's header
         write_bytes(p, d);
     },
     "block 3 is no message header",
     {"One"}},
    {"CutZipEntry",
     "X.REP",
     [](const fs::path &p) {
         write_zip(p, {{"X.MSG", qwk_reply_msg(three(), "X")}});
         std::string z = tu::read_file(p);
         // A zip archive without a comment ends in a 22-byte end record, so taking 30 bytes off
         // removes that record and part of the directory before it.
         write_bytes(p, z.substr(0, z.size() - 30));
     },
     "is not a readable zip archive",
     {}},
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of packet_case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const packet_case &c, std::ostream *os) {
    *os << c.name;
}

class DamagedPacket : public ::testing::TestWithParam<packet_case> {};

// Each case runs without and with -t, which goes between the command and the path. Status 1 is
// compared exactly, so neither a usage error (2) nor a sanitizer's exit code can pass for a
// reported problem.
TEST_P(DamagedPacket, IsReportedWithoutACrash) {
    const packet_case &c = GetParam();
    tu::temp_dir tmp;
    c.make(tmp / c.file);
    for (bool text : {false, true}) {
        std::vector<std::string> args = {"packet", (tmp / c.file).string()};
        if (text) args.insert(args.begin() + 1, "-t");
        auto r = inspect(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.err)) << r.err;
        for (const auto &s : c.listed) EXPECT_TRUE(has(r.out, s)) << s << " in\n" << r.out;
    }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedPacket, ::testing::ValuesIn(PACKETS),
                         [](const auto &info) { return std::string(info.param.name); });

// What the packet view must make of a message file of whole blocks: the
// messages it lists and the block whose header it refuses (0 for none),
// walking the headers by their block counts (decimal, blank-filled).
struct walk {
    // The refused block is counted from 1, as in the tool's complaints, while headers holds
    // indexes from 0 that can be multiplied by 128 directly.
    long listed = 0, refused = 0;
    std::vector<size_t> headers; // the blocks of the listed ones
};
walk walk_headers(const std::string &d) {
    walk w;
    const long nblocks = long(d.size() / 128);
    // The whole field must match: optional blanks, at least one digit, then blanks or NULs. A
    // digit after a gap, as in "2 1   ", makes it no count at all.
    static const std::regex count(" *[0-9]+[ \\0]*");
    for (long i = 1; i < nblocks;) {
        std::string field = d.substr(size_t(i) * 128 + 116, 6);
        long blocks = std::regex_match(field, count) ? atol(field.c_str()) : 0;
        if (blocks < 1) {
            w.refused = i + 1;
            break;
        }
        // A message that claims more blocks than are left is still listed before the walk stops.
        // With 10 blocks, index 2 and a count of 21, only 8 are left, so the message is counted
        // and block 3 is refused.
        w.listed++;
        w.headers.push_back(size_t(i));
        if (blocks > nblocks - i) {
            w.refused = i + 1;
            break;
        }
        i += blocks;
    }
    return w;
}

// Random damage, some of it in the block counts: the view lists what the
// walk lists and refuses where it refuses.
TEST(PacketRandom, ListsWhatTheBlockCountsGive) {
    tu::temp_dir tmp;
    std::string good = qwk_messages_dat(three());
    // The header positions come from the undamaged file, because damage to a count would move the
    // walk away from the real headers.
    const std::vector<size_t> headers = walk_headers(good).headers;
    ASSERT_EQ(headers.size(), 3u);
    std::mt19937 rng(437);
    int refusals = 0;
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        std::string d = good;
        // Bytes are overwritten but never added or removed, so each damaged file remains a whole
        // number of blocks, as walk_headers expects.
        for (int k = 0; k < 12; k++) d[rng() % d.size()] = char(rng());
        if (round % 2) // a digit or a blank, or anything, in a count
            d[headers[rng() % 3] * 128 + 116 + rng() % 6] = "7 \xE1"[rng() % 3];
        write_bytes(tmp / "MESSAGES.DAT", d);
        auto r = inspect({"packet", "-t", (tmp / "MESSAGES.DAT").string()});
        walk w = walk_headers(d);
        refusals += w.refused != 0;
        EXPECT_EQ(r.status, w.refused ? 1 : 0) << r.err;
        std::string n = std::to_string(w.listed);
        // The newline in front keeps "3 messages" from being found inside "13 messages".
        EXPECT_TRUE(has(r.out, "\n" + n + (w.listed == 1 ? " message\n" : " messages\n")))
            << "want " << n << " listed:\n"
            << r.out;
        if (w.refused) {
            // The blank after the number keeps block 2 from matching a complaint about block 23.
            EXPECT_TRUE(has(r.err, "block " + std::to_string(w.refused) + " ")) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
    // Guards the test itself: if no round damaged a count, the refusing branch would never have
    // been tried.
    EXPECT_GT(refusals, 0);
}

TEST(Usage, BadArgumentsExitTwo) {
    // Covers missing, surplus and repeated arguments, unknown commands, and message numbers that
    // are zero or not wholly digits. The answer must be the usage text at the very start of
    // stderr, with nothing on stdout.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"bogus"},
        {"confs"},
        {"confs", "a", "b"},
        {"msgs", "dir"},
        {"msgs", "dir", "x"},
        {"msgs", "dir", "0"},
        {"msgs", "dir", "1x"},
        {"text", "dir", "1"},
        {"text", "dir", "1", "n"},
        {"packet"},
        {"packet", "-t"},
        {"packet", "-t", "-t", "f"},
        {"packet", "a", "b"},
        {"check"},
    };
    for (const auto &args : bad) {
        auto r = inspect(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.err.rfind("usage: lobrax-inspect", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cp437, SpotValuesAndControls) {
    using inspect::cp437_to_utf8;
    EXPECT_EQ(cp437_to_utf8("Plain text 123"), "Plain text 123");
    EXPECT_EQ(cp437_to_utf8("\x82"), "\xC3\xA9");     // e acute
    EXPECT_EQ(cp437_to_utf8("\x9E"), "\xE2\x82\xA7"); // peseta
    EXPECT_EQ(cp437_to_utf8("\xB3\xC9"), "\xE2\x94\x82\xE2\x95\x94");
    EXPECT_EQ(cp437_to_utf8("\xE3"), "\xCF\x80");     // pi, the QWK line end
    EXPECT_EQ(cp437_to_utf8("\xFE"), "\xE2\x96\xA0"); // the tagline's square
    EXPECT_EQ(cp437_to_utf8("\xFF"), "\xC2\xA0");     // no-break space
    EXPECT_EQ(cp437_to_utf8("\x7F"), "\xE2\x8C\x82"); // house
    // The length is given because a plain "\0" literal would turn into an empty string.
    EXPECT_EQ(cp437_to_utf8(std::string("\0", 1)), "\xE2\x90\x80");
    EXPECT_EQ(cp437_to_utf8("\x1B[1m"), "\xE2\x90\x9B[1m"); // no escape reaches the terminal
    EXPECT_EQ(cp437_to_utf8("\r\n"), "\xE2\x90\x8D\xE2\x90\x8A");
    EXPECT_EQ(cp437_to_utf8("a\tb"), "a\tb");

    std::set<std::string> seen;
    for (int c = 0; c < 256; c++) seen.insert(cp437_to_utf8(std::string(1, char(c))));
    EXPECT_EQ(seen.size(), 256u); // no two bytes look alike
}

// The upper half against the C library's own code page table.
TEST(Cp437, UpperHalfMatchesTheSystemTable) {
    iconv_t cd = iconv_open("UTF-8", "IBM437");
    if (cd == iconv_t(-1)) GTEST_SKIP() << "no IBM437 converter here";
    for (int c = 0x80; c < 0x100; c++) {
        // iconv moves ip and op forward as it converts, so op - out is the length of the result.
        // Eight bytes are ample, since one UTF-8 character takes at most four.
        char in = char(c), out[8];
        char *ip = &in, *op = out;
        size_t il = 1, ol = sizeof out;
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), size_t(-1)) << c;
        EXPECT_EQ(inspect::cp437_to_utf8(std::string(1, in)), std::string(out, size_t(op - out)))
            << "byte " << std::hex << c;
    }
    iconv_close(cd);
}

} // namespace
