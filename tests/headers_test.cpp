// HEADERS.DAT as the import reads it: headers_parse over the packet's header
// blocks, then headers_find by a header block's offset.
#include <gtest/gtest.h>

#include "qwk_ext.h"

#include <string>
#include <vector>

namespace {

// Header blocks 1, 2, 5 and 21 (offsets 0x80, 0x100, 0x280, 0xA80); the
// others are text.
const std::vector<bool> BLOCKS = [] {
    // An entry's index is its block number and its offset is that times 128, so index 21 stands
    // for 0xA80 (21 * 128 = 2688). With 22 entries that block is the last of the packet.
    std::vector<bool> b(22, false);
    for (int i : {1, 2, 5, 21}) b[size_t(i)] = true;
    return b;
}();

// The values found for offset, as one line ("-" for no section).
std::string found(uint64_t offset) {
    // headers_find takes only the offset and answers from what the latest headers_parse kept, so a
    // parse must come first. Null means no usable section, and it has to be tested before a field
    // is read.
    const headers_section *s = headers_find(offset);
    if (!s) return "-";
    return "subject=" + s->subject + "|to=" + s->to + "|sender=" + s->sender +
           "|from=" + s->from + "|conf=" + s->conference + "|id=" + s->message_id +
           (s->utf8 ? "|utf8" : "");
}

// Builds the line found() gives for a section without sender, from, conference or ID, so the order
// of the fields must match there. The rest goes right behind "id=", which is how "|utf8" gets its
// place.
std::string vals(const std::string &subject, const std::string &to = "",
                 const std::string &rest = "") {
    return "subject=" + subject + "|to=" + to + "|sender=|from=|conf=|id=" + rest;
}

// Each row parses its own text and looks up one offset. The offset need not be the one the section
// names: "[81]" is parsed and 0x80 looked up, to show that an odd name is not rounded down to its
// block.
TEST(Headers, SectionsAreFoundByTheirHeaderBlock) {
    const std::string LONG_SUBJECT = "A subject far longer than the header's 25 characters";
    const struct {
        const char *name;
        std::string file;
        uint64_t offset;
        std::string want;
    } cases[] = {
        {"CR LF lines", "[80]\r\nSubject: " + LONG_SUBJECT + "\r\nTo: Somebody Else\r\n", 0x80,
         vals(LONG_SUBJECT, "Somebody Else")},
        {"LF lines, no end on the last", "[100]\nSubject: two\nTo: x", 0x100, vals("two", "x")},
        {"'=' as the separator, blanks dropped", "[80]\n  Subject =  spaced out \t\n", 0x80,
         vals("spaced out")},
        {"keys in any case", "[80]\nSUBJECT: a\nto: b\n", 0x80, vals("a", "b")},
        {"the first separator splits", "[80]\nSubject: a: b = c\nTo = d:e\n", 0x80,
         vals("a: b = c", "d:e")},
        {"every field",
         "[280]\nSender: Long Sender Name\nFrom: from@net\nConference: 12\n"
         "Message-ID: <1@hub>\nUtf8: yes\n",
         0x280, "subject=|to=|sender=Long Sender Name|from=from@net|conf=12|id=<1@hub>|utf8"},
        {"upper-case hex, blanks around the name", "[ A80 ]\nSubject: upper\n", 0xA80,
         vals("upper")},
        {"lower-case hex", "[a80]\nSubject: lower\n", 0xA80, vals("lower")},
        {"leading zeros", "[0000000000000a80]\nSubject: zeros\n", 0xA80, vals("zeros")},
        {"comments and blank lines", "; a comment\n\n[80]\n; Subject: not this\n\nSubject: this\n",
         0x80, vals("this")},
        {"lines before the first section", "Subject: none\n[80]\nTo: t\n", 0x80, vals("", "t")},
        {"a key given twice keeps the first", "[80]\nSubject: first\nSubject: second\n", 0x80,
         vals("first")},
        {"a section given twice keeps the first", "[80]\nSubject: first\n[80]\nSubject: again\n",
         0x80, vals("first")},
        {"Utf8 true", "[80]\nUtf8 = True\n", 0x80, vals("", "", "|utf8")},
        {"Utf8 1", "[80]\nUtf8: 1\n", 0x80, vals("", "", "|utf8")},
        {"Utf8 false is no mark, and the section gives nothing", "[80]\nUtf8: false\n", 0x80, "-"},
        {"unknown keys only", "[80]\nWhenWritten: 20270104\n", 0x80, "-"},
        {"an empty value", "[80]\nSubject:\n", 0x80, "-"},
        {"a text block", "[180]\nSubject: text\n", 0x180, "-"},
        {"past the packet", "[300]\nSubject: beyond\n", 0x300, "-"},
        {"not on a block's start", "[81]\nSubject: odd\n", 0x80, "-"},
        {"looked for off a block's start", "[80]\nSubject: s\n", 0x81, "-"},
        {"looked for far past the packet", "[80]\nSubject: s\n", uint64_t(1) << 50, "-"},
        {"block 0 (the packet's first block)", "[0]\nSubject: zero\n", 0, "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new one for each row, so no count can come from the row before.
        headers_trouble trouble;
        // Each parse replaces the sections of the last one. Rows that want "-" at 0x80 rely on it,
        // as rows before them did find a section there.
        headers_parse(c.file, BLOCKS, &trouble);
        EXPECT_EQ(found(c.offset), c.want);
        // What these rows leave out is passed over silently: unknown keys, lines before the first
        // section and sections of no header block do not count as trouble.
        EXPECT_EQ(trouble.lines, 0) << trouble.first_what;
    }
}

// Sections of several messages, out of order, each found; one that is not
// there is not, and an empty file gives none.
TEST(Headers, EachMessageHasItsOwnSection) {
    // A null trouble is allowed when the caller wants no count.
    headers_parse("[280]\nSubject: five\n[80]\nSubject: one\n[100]\nTo: two\n", BLOCKS, nullptr);
    EXPECT_EQ(found(0x80), vals("one"));
    EXPECT_EQ(found(0x100), vals("", "two"));
    EXPECT_EQ(found(0x280), vals("five"));
    EXPECT_EQ(found(0x180), "-");
    // 0x80 was found just above, so "-" after this shows that an empty file clears the old
    // sections too.
    headers_parse("", BLOCKS, nullptr);
    EXPECT_EQ(found(0x80), "-");
}

// Lines that cannot be used are counted, the first named, and the rest used.
TEST(Headers, TroubleIsCountedAndTheRestUsed) {
    const struct {
        const char *name;
        std::string file;
        int lines;
        long first_line;
        std::string first_what;
        std::string at_80;
    } cases[] = {
        {"a name that is no hex offset", "[xyz]\nSubject: lost\n[80]\nSubject: kept\n", 1, 1,
         "a section name that is no hex offset", vals("kept")},
        {"a name too long for an offset", "[80]\nTo: t\n[00000000000000080]\nSubject: s\n", 1, 3,
         "a section name that is no hex offset", vals("", "t")},
        {"an unclosed name", "[80\nSubject: lost\n", 1, 1,
         "a section name that is no hex offset", "-"},
        {"a line with neither separator", "[80]\nSubject: s\njust words\nTo: t\n", 1, 3,
         "a line with neither ':' nor '='", vals("s", "t")},
        {"two, the first named", "\n\nnonsense\n[80]\n[zz]\nSubject: s\n", 2, 3,
         "a line with neither ':' nor '='", "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        headers_trouble trouble;
        headers_parse(c.file, BLOCKS, &trouble);
        EXPECT_EQ(trouble.lines, c.lines);
        EXPECT_EQ(trouble.first_line, c.first_line);
        EXPECT_EQ(trouble.first_what, c.first_what);
        EXPECT_EQ(found(0x80), c.at_80);
    }
}

// Of a line only its first 4096 bytes are read, of a value its first 1024.
TEST(Headers, LongLinesAndValuesAreCut) {
    // The whole line is 1509 bytes, within the line's limit, so here only the value's limit cuts:
    // 1500 becomes 1024.
    const std::string value(1500, 'v');
    headers_parse("[80]\nSubject: " + value + "\nTo: t\n", BLOCKS, nullptr);
    EXPECT_EQ(found(0x80), vals(std::string(1024, 'v'), "t"));
    // A line past 4096 bytes: its end is read as part of nothing.
    const std::string pad(5000, 'x');
    // The cut at 4096 falls among the x's, after "To: " and 4092 of them, and the value is then
    // cut to 1024. Were the remainder read as a new line, "inside" could become the subject, and
    // as the first one given it would win over "s".
    headers_parse("[80]\nTo: " + pad + " Subject: inside\nSubject: s\n", BLOCKS, nullptr);
    EXPECT_EQ(found(0x80), vals("s", std::string(1024, 'x')));
}

// The value is text, the header block's number 16 bits, so they are compared as 16 bits: "65535"
// agrees with -1, and "40000" with 40000 - 65536 = -25536. Text that is no such number ("12a",
// "+5", "1234567") is a tag, which cannot contradict the block and so agrees. An empty value
// agrees too but is no tag.
TEST(Headers, TheConferenceAgreesWithTheHeaderBlock) {
    const struct {
        const char *value;
        int16_t conf;
        bool agrees, tag;
    } cases[] = {
        {"", 5, true, false},          {"5", 5, true, false},
        {"7", 5, false, false},        {"65535", -1, true, false},
        {"-1", -1, true, false},       {"40000", int16_t(-25536), true, false},
        {"0", 0, true, false},         {"GENERAL", 5, true, true},
        {"1234567", 5, true, true},    {"-", 5, true, true},
        {"12a", 12, true, true},       {"+5", 5, true, true},
    };
    for (const auto &c : cases) {
        // Both functions work on the section they are given, so no parse is needed here.
        headers_section s;
        s.conference = c.value;
        EXPECT_EQ(headers_conference_agrees(s, c.conf), c.agrees) << c.value << " " << c.conf;
        EXPECT_EQ(headers_conference_tag(s), c.tag) << c.value;
    }
}

} // namespace
