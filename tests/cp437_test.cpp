// Code page 437 and the UTF-8 it is made from, against a table of its own:
// glibc's iconv for the code page, literal lists for the rest.
#include <gtest/gtest.h>

#include "cp437.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

// s converted by iconv from one character set to another; "" when iconv
// cannot (the test then fails on what it compares).
std::string iconv_convert(const char *from, const char *to, const std::string &s) {
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << from << " to " << to << ": "
                      << strerror(errno);
        return "";
    }
    std::string in = s, out(s.size() * 8 + 8, '\0');
    char *ip = in.data(), *op = out.data();
    size_t il = in.size(), ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    EXPECT_NE(r, size_t(-1)) << from << " to " << to << ": " << strerror(errno);
    out.resize(out.size() - ol);
    return out;
}

// The Unicode character iconv gives for byte b of code page 437.
uint32_t iconv_cp437(int b) {
    std::string u = iconv_convert("CP437", "UTF-32LE", std::string(1, char(b)));
    if (u.size() != 4) return 0xFFFFFFFF;
    uint32_t cp = 0;
    for (int i = 3; i >= 0; i--) cp = cp << 8 | uint8_t(u[size_t(i)]);
    return cp;
}

std::string utf8_of(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | cp >> 6);
        s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += char(0xE0 | cp >> 12);
        s += char(0x80 | (cp >> 6 & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xF0 | cp >> 18);
        s += char(0x80 | (cp >> 12 & 0x3F));
        s += char(0x80 | (cp >> 6 & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
    return s;
}

// A named input and what it should become.
struct text_case {
    const char *name;
    std::string in, want;
};

TEST(Cp437, TheUpperHalfIsIconvs) {
    for (int b = 0x80; b < 0x100; b++)
        EXPECT_EQ(uint32_t(CP437_HIGH[b - 0x80]), iconv_cp437(b)) << std::hex << "byte " << b;
}

// Each character of the upper half, in iconv's UTF-8, comes back to its byte;
// but pi, whose byte 0xE3 is the QWK line end, and the no-break space (0xFF),
// which becomes a blank. The lower half stays what it is, control bytes too.
TEST(Cp437, EveryCharacterComesBackToItsByte) {
    std::string all, want;
    for (int b = 0; b < 0x100; b++) {
        std::string utf8 = iconv_convert("CP437", "UTF-8", std::string(1, char(b)));
        std::string byte = b == 0xE3 ? "?" : b == 0xFF ? " " : std::string(1, char(b));
        if (b < 0x80) {
            // glibc's CP437 has the lower half as ASCII, controls included.
            ASSERT_EQ(utf8, std::string(1, char(b)));
            std::string one;
            cp437_put(one, uint32_t(b));
            EXPECT_EQ(one, byte) << "code point " << b;
            continue;
        }
        EXPECT_EQ(utf8_to_cp437(utf8), byte) << std::hex << "byte " << b;
        all += utf8;
        want += byte;
    }
    // The whole upper half at once, and a byte at a time: a character split
    // between two pieces is held over.
    EXPECT_EQ(utf8_to_cp437(all), want);
    utf8_decoder d;
    std::string got;
    for (char c : all) utf8_decode(d, &c, 1, got);
    utf8_flush(d, got);
    EXPECT_EQ(got, want);
}

// What a character the code page lacks becomes, by class.
TEST(Cp437, CharactersItLacksBecomeTheirFallback) {
    const struct {
        uint32_t first, last;
        const char *want;
    } rows[] = {
        {0x2018, 0x201B, "'"}, {0x2032, 0x2032, "'"}, {0x02BC, 0x02BC, "'"},
        {0x00B4, 0x00B4, "'"}, {0x201C, 0x201F, "\""}, {0x2033, 0x2033, "\""},
        {0x2010, 0x2015, "-"}, {0x2212, 0x2212, "-"}, {0x2026, 0x2026, "..."},
        {0x00A0, 0x00A0, " "}, {0x2000, 0x200A, " "}, {0x202F, 0x202F, " "},
        {0x205F, 0x205F, " "}, {0x3000, 0x3000, " "}, {0x2022, 0x2023, "\xF9"},
        {0x2043, 0x2043, "\xF9"}, {0x25E6, 0x25E6, "\xF9"}, {0x00C0, 0x00C3, "A"},
        {0x00C8, 0x00C8, "E"}, {0x00CA, 0x00CB, "E"}, {0x00CC, 0x00CF, "I"},
        {0x00D0, 0x00D0, "D"}, {0x00D2, 0x00D5, "O"}, {0x00D8, 0x00D8, "O"},
        {0x00D9, 0x00DB, "U"}, {0x00DD, 0x00DD, "Y"}, {0x00E3, 0x00E3, "a"},
        {0x00F0, 0x00F0, "d"}, {0x00F5, 0x00F5, "o"}, {0x00F8, 0x00F8, "o"},
        {0x00FD, 0x00FD, "y"}, {0x00D7, 0x00D7, "x"}, {0x00A9, 0x00A9, "(c)"},
        {0x00AE, 0x00AE, "(R)"}, {0x2122, 0x2122, "TM"}, {0x0152, 0x0152, "OE"},
        {0x0153, 0x0153, "oe"}, {0x0160, 0x0160, "S"}, {0x0161, 0x0161, "s"},
        {0x0178, 0x0178, "Y"}, {0x017D, 0x017D, "Z"}, {0x017E, 0x017E, "z"},
        {0x20AC, 0x20AC, "EUR"}, {0x2039, 0x2039, "<"}, {0x203A, 0x203A, ">"},
        // Dropped: soft hyphen, zero-width characters, the word joiner, the
        // byte order mark, combining accents, variation selectors.
        {0x00AD, 0x00AD, ""}, {0x200B, 0x200D, ""}, {0x2060, 0x2060, ""},
        {0xFEFF, 0xFEFF, ""}, {0x0300, 0x036F, ""}, {0xFE00, 0xFE0F, ""},
        // Anything else.
        {0x0100, 0x0101, "?"}, {0x03C0, 0x03C0, "?"}, {0x4E2D, 0x4E2D, "?"},
        {0x1F600, 0x1F600, "?"}, {0x10FFFF, 0x10FFFF, "?"}, {0x00A4, 0x00A4, "?"},
    };
    for (const auto &r : rows)
        for (uint32_t cp = r.first; cp <= r.last; cp++) {
            std::string out;
            cp437_put(out, cp);
            EXPECT_EQ(out, r.want) << std::hex << "U+" << cp;
            EXPECT_EQ(utf8_to_cp437("a" + utf8_of(cp) + "b"), "a" + std::string(r.want) + "b")
                << std::hex << "U+" << cp;
        }
}

// A byte that begins no well-formed sequence is kept as it is, and decoding
// goes on with the byte after it.
TEST(Cp437, MalformedUtf8IsKeptByteForByte) {
    const text_case cases[] = {
        {"stray continuation", "a\x80z", "a\x80z"},
        {"overlong two bytes", "\xC0\xAF", "\xC0\xAF"},
        {"overlong three bytes", "\xE0\x80\xAF", "\xE0\x80\xAF"},
        {"surrogate", "\xED\xA0\x80", "\xED\xA0\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},
        {"cut by the next character", "\xC3(", "\xC3("},
        {"cut by the end", "x\xE2\x82", "x\xE2\x82"},
        {"cut, then a whole one", "\xE2\x82\xC3\xA9", "\xE2\x82\x82"},
        {"lead byte no sequence has", "\xFF\xF5", "\xFF\xF5"},
        {"four bytes, whole", "\xF0\x9F\x98\x80!", "?!"},
    };
    for (const auto &c : cases) EXPECT_EQ(utf8_to_cp437(c.in), c.want) << c.name;
}

TEST(Cp437, Utf8CheckTellsTextFromCodePageBytes) {
    const struct {
        const char *name;
        std::vector<std::string> pieces;
        bool lines;
        bool done;
        long sequences, box_pairs;
    } cases[] = {
        {"plain ASCII", {"Hello, world\r\n"}, false, true, 0, 0},
        {"a letter", {"Caf\xC3\xA9"}, false, true, 1, 0},
        {"a letter split between pieces", {"Caf\xC3", "\xA9!"}, false, true, 1, 0},
        {"a four-byte character", {"\xF0\x9F\x98\x80"}, false, true, 1, 0},
        {"code page box bytes that are UTF-8", {"\xC4\xBF\xCD\xBB"}, false, true, 2, 2},
        {"0xC3 pairs are Latin-1 letters", {"\xC3\xB3"}, false, true, 1, 0},
        {"a box in UTF-8 is three bytes", {"\xE2\x94\x80\xE2\x94\x90"}, false, true, 2, 0},
        {"code page text", {"Caf\x82 \x81" "ber"}, false, false, 0, 0},
        {"overlong", {"\xC0\x80"}, false, false, 0, 0},
        {"surrogate", {"\xED\xA0\x80"}, false, false, 0, 0},
        {"C1 control", {"\xC2\x85"}, false, false, 0, 0},
        {"private use", {"\xEE\x80\x80"}, false, false, 0, 0},
        {"noncharacter FFFE", {"\xEF\xBF\xBE"}, false, false, 0, 0},
        {"noncharacter FDD0", {"\xEF\xB7\x90"}, false, false, 0, 0},
        {"cut at the end", {"ab\xE2\x82"}, false, false, 0, 0},
        {"QWK line ends", {"one\xE3two\xE3"}, true, true, 0, 0},
        {"QWK line end split from the next piece", {"one\xE3", "two"}, true, true, 0, 0},
        {"0xE3 is no line end outside QWK lines", {"one\xE3two"}, false, false, 0, 0},
        {"0xE3 at the end outside QWK lines", {"one\xE3"}, false, false, 0, 0},
        // Past runs of ASCII longer than a word, a byte at each place in one.
        {"a letter across two words of ASCII", {"abcdefg\xC3\xA9" "hijklmnopqrstuv"}, false, true,
         1, 0},
        {"a letter at a word's start", {"abcdefgh\xC3\xA9" "ijklmnop"}, false, true, 1, 0},
        {"a code page byte after two words", {"0123456789abcdef\x82"}, false, false, 0, 0},
        {"a code page byte deep in a word", {"0123456789ab\x82" "cdefghijklmnop"}, false, false, 0,
         0},
        {"long QWK lines", {"0123456789abcdef\xE3" "0123456789abcdefg\xE3"}, true, true, 0, 0},
        {"a letter split after a long run", {"0123456789abcde\xC3", "\xA9" "0123456789abcdef"},
         false, true, 1, 0},
        {"a character cut by ASCII after a long run", {"0123456789abcdef\xE2\x82" "0123456789"},
         false, false, 0, 0},
        {"a real three-byte character beside line ends",
         {"\xE3\x81\x82\xE3"},
         true,
         true,
         1,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        utf8_check chk;
        for (const auto &p : c.pieces) utf8_check_feed(chk, p.data(), p.size(), c.lines);
        EXPECT_EQ(utf8_check_done(chk, c.lines), c.done);
        if (c.done) {
            EXPECT_EQ(chk.sequences, c.sequences);
            EXPECT_EQ(chk.box_pairs, c.box_pairs);
        }
    }
}

TEST(Cp437, CtrlACodesAreRemoved) {
    const text_case cases[] = {
        {"colour codes", "\x01gHello\x01n world", "Hello world"},
        {"two in a row", "\x01\x01x", "x"},
        {"at the end", "end\x01", "end"},
        {"before CR", "a\x01\rb", "a\rb"},
        {"before LF", "a\x01\nb", "a\nb"},
        {"before a QWK line end", "a\x01\xE3" "b", "a\xE3" "b"},
        {"before a NUL", std::string("a\x01\0b", 4), std::string("a\0b", 3)},
        {"none", "plain", "plain"},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        s.resize(strip_ctrl_a(s.data(), s.size()));
        EXPECT_EQ(s, c.want) << c.name;
    }
}

} // namespace
