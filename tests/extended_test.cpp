// IMPORT of what today's hubs send: a last line without its line end,
// padding, HEADERS.DAT, QWKE lines, UTF-8 texts marked or not, the network's
// @ control lines at any line end and the loop guard, Ctrl-A codes, taglines,
// votes and the packet's other files; through the built lobrax on zipped
// packets and real boards.
#include <gtest/gtest.h>

#include "compress.h"
#include "cp437.h"
#include "inspect_util.h"
#include "site_util.h"

#include <random>
#include <regex>

namespace {

using namespace tu;

// The length 14 counts the bytes by hand: blank, 0xFE, blank, the seven of "Lobrax:", blank, and
// the three of "Hub". A longer tag text needs the number changed with it, or the constant is cut
// short and each comparison through tagged() fails.
const std::string HUBTAG = std::string(" \xFE Lobrax: Hub", 14);

// The build whose lobrax runs: this one, or another one's build directory
// given as LOBRAX_OTHER_BUILD (to see which rows an older build fails, or to
// take the digests below from it).
std::string build_dir() {
    // An unset variable gives a null pointer, which selects this build's own directory. A variable
    // set to an empty text is not null, so it is used as it stands and the program is then looked
    // for as "/lobrax".
    const char *other = getenv("LOBRAX_OTHER_BUILD");
    return other ? other : LOBRAX_BIN_DIR;
}

// A board of two conferences beside a hub site mapping hub conferences 10
// and 20 to them.
struct node {
    // The site holds both halves of a test: the board's files under s.kestal, and the hub's
    // configuration and packets under s.start, where lobrax is run.
    site s;
    explicit node(const std::vector<std::string> &cfg_lines = {}) {
        gen_board b;
        b.confs = {{"Echo One", 1}, {"Echo Two", 1}};
        for (const auto &u : USERS) b.users.push_back({u});
        write_board(s.kestal, b);
        gen_hub_cfg cfg;
        cfg.kestal = s.kestal.string();
        cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
        // Board conference 1 takes hub conference 10 and board conference 2 takes hub conference
        // 20. The tests rely on this pairing: a message built with conf 10 is read back with
        // messages(1), one built with conf 20 with messages(2).
        cfg.confs = {{1, 10, 0}, {2, 20, 0}};
        cfg.extra_lines = cfg_lines;
        write_hub_cfg(s.start / "HUB.CFG", cfg);
        // Two zero records, as many as the conferences mapped above.
        write_records(s.start / "HUB.HGH", std::vector<int32_t>(2, 0));
    }
    // The packet: MESSAGES.DAT of msgs, and HEADERS.DAT when headers is given.
    void packet(const std::vector<qwk_msg> &msgs, const std::string *headers = nullptr) {
        // MESSAGES.DAT goes in first. A null headers means a packet without HEADERS.DAT, while a
        // pointer to an empty text still adds the file with no bytes in it; the "Empty" case of
        // the HeadersDat test depends on that difference.
        std::vector<std::pair<std::string, std::string>> entries = {
            {"MESSAGES.DAT", qwk_messages_dat(msgs)}};
        if (headers) entries.push_back({"HEADERS.DAT", *headers});
        // The packet has the same name each time, so a second call on one node replaces the first
        // packet. Tests that import twice call packet() again before the second import().
        write_zip(s.start / "HUB.QWK", entries);
    }
    run_result import() const {
        return run({build_dir() + "/lobrax", "IMPORT", "HUB"}, s.start.string(), build_dir());
    }
    // Reads the board's own files rather than the program's output, so a test compares what was
    // really stored. The default is the conference that raw_msg() texts end up in.
    std::vector<board_message> messages(int conf = 1) const {
        return board_messages(s.kestal, conf);
    }
};

// A message of hub conference 10 with the given text bytes.
qwk_msg raw_msg(const std::string &raw, char fill = ' ') {
    // Only the conference, the text bytes and the fill are set here; the names and subject stay at
    // the defaults of qwk_msg, which the tests below expect to find stored as "Test", "All" and
    // "Hub Sysop". The raw bytes carry their own line ends, so a text can also lack its last one.
    qwk_msg m(10);
    m.raw = raw;
    m.fill = fill;
    return m;
}

// The stored text of lines, with the tear line and tagline the import adds.
std::string tagged(std::vector<std::string> lines) {
    // The lines are taken by value, so the caller's table of expected lines stays unchanged. Tests
    // whose text already ends in a known tagline call stored_text() directly instead, because no
    // tear line or tag is expected there.
    lines.push_back("---");
    lines.push_back(HUBTAG);
    return tu::stored_text(lines);
}

std::string summary(const std::string &out) {
    // Cuts the line that starts at "Stored " and drops what follows ", in ", so that the
    // comparison does not depend on the rest of that line. Without ", in " the whole line is
    // returned, and without "Stored " an empty text, which then fails the comparison in the
    // calling test.
    size_t at = out.find("Stored ");
    if (at == std::string::npos) return "";
    std::string s = out.substr(at, out.find('\n', at) - at);
    return s.substr(0, s.find(", in "));
}

std::string field(const char *p, size_t n) {
    // A value that fills its array completely has no NUL after it, so the length is bounded by the
    // array size n. A 40-character subject is read whole this way without running into the next
    // field.
    return std::string(p, strnlen(p, n));
}

// The section name HEADERS.DAT gives message i of msgs.
std::string section(const std::vector<qwk_msg> &msgs, size_t i) {
    // The name is the offset of the message's header in lower-case hex between brackets. Sixteen
    // hex digits, two brackets and the NUL need 19 bytes at most, so 32 is enough.
    char name[32];
    snprintf(name, sizeof name, "[%llx]", (unsigned long long)qwk_header_offsets(msgs)[i]);
    return name;
}

// Imports one message of text raw (its last block filled with fill), with a
// HEADERS.DAT section of the given lines when there are any, on a fresh node
// of the given configuration lines; the message as stored.
board_message import_one(const std::string &raw, const std::string &section_lines = "",
                         const std::vector<std::string> &cfg = {}, char fill = ' ') {
    // A node of its own for each call, so neither the board nor the duplicate ring knows anything
    // from an earlier case, and cases with the same text cannot turn into duplicates of each
    // other.
    node n(cfg);
    std::vector<qwk_msg> msgs = {raw_msg(raw, fill)};
    std::string headers = section(msgs, 0) + "\n" + section_lines;
    // The section name is built in any case, but the file is sent only when there are lines to put
    // under it. With empty section_lines the import sees a packet that has no HEADERS.DAT.
    n.packet(msgs, section_lines.empty() ? nullptr : &headers);
    auto r = n.import();
    // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
    // function that returns a message. A failed import therefore goes on to the lines below.
    EXPECT_EQ(r.status, 0) << r.out;
    auto got = n.messages();
    EXPECT_EQ(got.size(), 1u);
    // When nothing was stored an empty message is returned, so the caller's comparison fails
    // normally instead of reading past the end of the list.
    return got.empty() ? board_message{} : got[0];
}

TEST(LastLine, TextAfterTheLastLineEndIsStoredAndItsPaddingIsNot) {
    // Two cases turn on block and line sizes. In RunsIntoTheLastBlock "A", its line end and 126
    // 'b' fill the first 128 bytes, so "cc" opens the last block; the line is 128 long and is cut
    // after 127, leaving "c" on its own. In LongerThanALine 200 bytes become 127 and 73. The fill
    // after the text must not show up in either.
    struct {
        const char *name;
        std::string raw;
        char fill;
        std::vector<std::string> want;
    } cases[] = {
        {"AfterALineEnd", "Welcome.\xE3See you.", ' ', {"Welcome.", "See you."}},
        {"AloneInItsBlock", "Hi!", ' ', {"Hi!"}},
        {"NulPadding", "Hi!", '\0', {"Hi!"}},
        {"BlanksBeforeThePadding", "Bye now   ", ' ', {"Bye now"}},
        {"RunsIntoTheLastBlock",
         "A\xE3" + std::string(126, 'b') + "cc",
         ' ',
         {"A", std::string(126, 'b') + "c", "c"}},
        {"LongerThanALine",
         std::string(200, 'x'),
         ' ',
         {std::string(127, 'x'), std::string(73, 'x')}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import_one(c.raw, "", {}, c.fill).text, tagged(c.want));
    }
}

// ---- A packet without extensions stores what it always stored ----------------------

// Classic messages, each ending with its line end: long, empty, exactly 127
// and trailing-blank lines, code page 437 and unmarked UTF-8 bytes, CRs, NUL
// padding and NUL blocks, a block of blanks after the last line end, one line
// end opening the last block, taglines, duplicates within the packet.
std::vector<qwk_msg> plain_packet() {
    // The fixed seed makes the packet the same on each run, and the digests in GOLDEN depend on
    // it. Adding, dropping or reordering a single draw changes the messages after it, so the
    // digests would have to be taken again. Draws are reduced with %, since the standard fixes the
    // engine's numbers but not those of its distribution classes.
    std::mt19937 rng(1994);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz ABCDEFG.,!?0123456789\x82\x84\xB3\xC4";
    // A line starts from "Line" and grows one drawn character at a time until it has len bytes. A
    // length below four still gives the four letters: word_line(1) returns "Line".
    auto word_line = [&](size_t len) {
        std::string l = "Line";
        while (l.size() < len) l += letters[rng() % letters.size()];
        return l;
    };
    std::vector<qwk_msg> msgs;
    for (int i = 0; i < 48; i++) {
        // Of the 48 messages, those with i % 3 == 2 go to hub conference 20, which makes 16, and
        // the other 32 to conference 10, so both conferences of the board get files to compare.
        qwk_msg m(int16_t(i % 3 == 2 ? 20 : 10));
        m.from = i % 5 == 0 ? "SYSOP" : "JOHN q. PUBLIC " + std::to_string(i);
        m.to = i % 4 == 0 ? "all" : "MARY JONES";
        m.subject = "RE: TOPIC NUMBER " + std::to_string(i);
        m.status = i % 7 == 0 ? '*' : ' ';
        size_t nlines = 1 + rng() % 12;
        for (size_t l = 0; l < nlines; l++) {
            // Values 5, 6 and 7 fall to the default, so three draws in eight give an ordinary line
            // and each special kind gets one in eight.
            switch (rng() % 8) {
            case 0:
                m.lines.push_back("");
                break;
            case 1:
                m.lines.push_back(word_line(127));
                break;
            case 2:
                // Between 130 and 329 bytes, always above the 127 that a stored line can hold, so
                // the import has to cut it into two or three pieces.
                m.lines.push_back(word_line(130 + rng() % 200));
                break;
            case 3:
                m.lines.push_back(word_line(10) + "   ");
                break;
            case 4:
                m.lines.push_back("caf\xC3\xA9 \r with a CR");
                break;
            default:
                m.lines.push_back(word_line(1 + rng() % 90));
            }
        }
        // These eight messages already end in a tear line and an origin line, the form that the
        // Taglines test expects to be left without a tagline of ours.
        if (i % 6 == 0) m.lines.insert(m.lines.end(), {"--- Ed", " * Origin: Far (1:2/3)"});
        if (i % 4 == 1) m.fill = '\0';
        msgs.push_back(m);
    }
    msgs.push_back(msgs[3]); // known again by its key: stored once
    msgs.push_back(raw_msg(std::string(127, 'a') + "b\xE3"));         // 0xE3 opens the last block
    msgs.push_back(raw_msg("Last line\xE3" + std::string(128, ' '))); // a block of blanks
    // 60 letters, a NUL and 67 letters fill exactly one block of 128, so the NUL stands in the
    // middle of text and not in padding. The second block starts with the line end.
    msgs.push_back(raw_msg(std::string(60, 'n') + '\0' + std::string(67, 'n') + "\xE3ok\xE3"));
    msgs.push_back(raw_msg("Hi\xE3" + std::string(10, '\0'), '\0'));
    return msgs;
}

// Digests of the board's files and the ring after importing plain_packet(),
// as the import stored them before it knew any extension, but for the copy
// of msgs[3] (an earlier build stored it again), and recorded again when padding
// stopped making a line of 127 blanks and unmarked UTF-8 texts were read as
// UTF-8 (the two that changed on purpose).
const std::map<std::string, uint64_t> GOLDEN[2] = {
    {
        {"DUPES.CRC", 0x8bfce4f3c2bd8943ull},
        {"MWORK/M0001.IDX", 0x8304ed0610257d11ull},
        {"MWORK/M0001.PTR", 0xa2ecd5e15dc08d61ull},
        {"MWORK/M0001.TXT", 0x08da0236a046095cull},
        {"MWORK/M0001.WAT", 0xd7ba5d3cdb4b55c5ull},
        {"MWORK/M0002.IDX", 0x8c7948d3aca9a408ull},
        {"MWORK/M0002.PTR", 0xbf1ff0104a4a5daaull},
        {"MWORK/M0002.TXT", 0xc4b1bb5d14023ca5ull},
        {"MWORK/M0002.WAT", 0x5824ec961f189a71ull},
        {"MWORK/MCONF.DAT", 0x1c5fec646140670bull},
        {"MWORK/USERS.DAT", 0x009173f4cb034a24ull},
        {"MWORK/USERS.IDX", 0xc6d36ecac0bcf35dull},
        {"SYSDAT1.DAT", 0xcbde9f2225f6b994ull},
    },
    {
        {"DUPES.CRC", 0x4562cb532bbdcce0ull},
        {"MWORK/M0001.IDX", 0x8304ed0610257d11ull},
        {"MWORK/M0001.PTR", 0xde6fed68047d9025ull},
        {"MWORK/M0001.TXT", 0x537d2f6f64aaaceaull},
        {"MWORK/M0001.WAT", 0xd7ba5d3cdb4b55c5ull},
        {"MWORK/M0002.IDX", 0x8c7948d3aca9a408ull},
        {"MWORK/M0002.PTR", 0xbf1ff0104a4a5daaull},
        {"MWORK/M0002.TXT", 0xc4b1bb5d14023ca5ull},
        {"MWORK/M0002.WAT", 0x5824ec961f189a71ull},
        {"MWORK/MCONF.DAT", 0x1c5fec646140670bull},
        {"MWORK/USERS.DAT", 0x009173f4cb034a24ull},
        {"MWORK/USERS.IDX", 0xc6d36ecac0bcf35dull},
        {"SYSDAT1.DAT", 0xcbde9f2225f6b994ull},
    },
};

// The same packet is imported without and with STRIPNULLS, and the loop variable also picks the
// set of digests. The two sets differ in three files only: DUPES.CRC, M0001.PTR and M0001.TXT. A
// change that alters any other digest between the two runs has touched more than the NULs of
// conference 1.
TEST(Plain, PacketsWithoutExtensionsGiveTheBoardTheSameBytes) {
    for (int strip = 0; strip < 2; strip++) {
        SCOPED_TRACE(strip ? "STRIPNULLS" : "without STRIPNULLS");
        node n(strip ? std::vector<std::string>{"STRIPNULLS"} : std::vector<std::string>{});
        n.packet(plain_packet());
        auto r = n.import();
        ASSERT_EQ(r.status, 0) << r.out;
        // DUPES.CRC lies beside the hub's files and not in the board, so it is named as an extra
        // file to take a digest of. On a mismatch the listing prints the digests found.
        digests got = site_digests(n.s, {"DUPES.CRC"});
        EXPECT_EQ(got, GOLDEN[strip]) << digest_listing(got);
    }
}

// ---- HEADERS.DAT ------------------------------------------------------------------

const std::string SUBJ = "Re: The quarterly meeting of all the regional coordinators";
// The lengths are chosen to pass both limits. TO has 33 characters and FROM 32, above the 25 of a
// classic field and the 30 of a stored name. SUBJ has 58, above 25 and the stored subject's 40;
// its first 40 end in "the reg".
const std::string TO = "Bartholomew Fitzgerald-Smythe III";
const std::string FROM = "Maximiliana Featherstonehaugh-Ng";
const std::string TO30 = "Bartholomew Fitzgerald-Smythe"; // cut to 30, then the blank dropped

// Two classic messages: the first with its long values cut to 25 characters
// and upper-cased, as the classic fields carry them; the second plain.
std::vector<qwk_msg> two_classic() {
    // The cast matters because toupper() is undefined for negative values, which a plain char can
    // hold for bytes above 0x7F. The cut to 25 comes last and gives, for SUBJ, "RE: THE QUARTERLY
    // MEETING".
    auto upper = [](std::string v) {
        for (char &c : v) c = char(toupper(static_cast<unsigned char>(c)));
        return v.substr(0, 25);
    };
    qwk_msg a(10, ' ', upper(TO), upper(FROM), upper(SUBJ), {"First text"});
    qwk_msg b(10, ' ', "ALL", "SYSOP", "HELLO", {"Second text"});
    return {a, b};
}

// The three values are compared together, so a failing case shows at once whether a value landed
// in the wrong field.
struct fields {
    std::string subject, to, from;
    bool operator==(const fields &) const = default;
};
// GoogleTest finds this function by its name and argument type and uses it to print both sides of
// a failed comparison; without it the structure would be shown as raw bytes.
void PrintTo(const fields &f, std::ostream *os) {
    *os << "{" << f.subject << " | " << f.to << " | " << f.from << "}";
}

fields fields_of(const board_message &m) {
    return {field(m.ptr.subject, sizeof m.ptr.subject), field(m.ptr.to, sizeof m.ptr.to),
            field(m.ptr.from, sizeof m.ptr.from)};
}

// What the import makes of the upper-cased 25-character values when nothing better is given. Each
// word gets a capital and the rest goes to lower case, but a hyphen starts no new word:
// "FITZGERALD-SM" becomes "Fitzgerald-sm".
const fields CLASSIC_A = {"Re: The Quarterly Meeting", "Bartholomew Fitzgerald-sm",
                          "Maximiliana Featherstoneh"};
// The sender SYSOP is stored as "Hub Op", the first name in the node's nets entry. The same
// replacement is expected for a value of exactly "sysop" in HEADERS.DAT, but not for "Sysop Jim".
const fields CLASSIC_B = {"Hello", "All", "Hub Op"};

TEST(HeadersDat, SectionsGiveTheLongValues) {
    const auto msgs = two_classic();
    const std::string A = section(msgs, 0), B = section(msgs, 1);
    // The second section's name in upper-case hex, used in one case to show that a section is
    // found whatever the case of its digits.
    std::string b_upper = B;
    for (char &c : b_upper) c = char(toupper(static_cast<unsigned char>(c)));
    // 16 << 20 is 16777216 semicolons, so the filler alone is already one byte larger than the
    // limit that the warning names. It follows the useful section, whose subject must still be
    // applied although the end of the file is not read.
    const std::string filler = std::string(16 << 20, ';') + "\n";
    // Each case gives HEADERS.DAT for the same two messages. A key that is absent, or a message
    // without a section, falls back to the classic value. In the oversized case the 11 in the sum
    // is the line end after the section name, the nine bytes of "Subject: " and the line end after
    // the value.
    struct {
        const char *name;
        std::string headers;
        fields want_a, want_b;
        std::string warning; // a part of the output, "" for none
    } cases[] = {
        {"LongSubjectToSender",
         A + "\nMessage-ID: <4.1@hub>\nSubject: " + SUBJ + "\nTo: " + TO + "\nSender: " + FROM +
             "\nWhenWritten: 20260701024415+0000  1000\n",
         {SUBJ.substr(0, 40), TO30, FROM.substr(0, 30)},
         CLASSIC_B,
         ""},
        {"KeyEqualsValueCrLfAndFrom",
         A + "\r\nSubject = " + SUBJ + "\r\nFrom =   " + FROM + "  \r\n" + b_upper +
             "\r\nto: Everybody On The List\r\n",
         {SUBJ.substr(0, 40), CLASSIC_A.to, FROM.substr(0, 30)},
         {"Hello", "Everybody On The List", "Hub Op"},
         ""},
        {"TheSysopRuleForNames",
         A + "\nSender:   sysop  \nTo: SYSOP\nSubject: sysop\n" + B + "\nSender: Sysop Jim\n",
         {"sysop", "Hub Op", "Hub Op"},
         {"Hello", "All", "Sysop Jim"},
         ""},
        {"NoSectionOrNoKnownKey", B + "\nMessage-ID: <7@hub>\nX-FTN-PID: x\n", CLASSIC_A, CLASSIC_B,
         ""},
        {"ConferenceThatDisagrees",
         A + "\nConference: 2001\nSubject: " + SUBJ + "\n" + B + "\nConference: 10\n",
         {SUBJ.substr(0, 40), CLASSIC_A.to, CLASSIC_A.from},
         CLASSIC_B,
         "\nWarning: HEADERS.DAT gives message 1 of the packet (section " + A +
             ") conference 2001, its header block 10: the header block's is used.\n"},
        {"Malformed",
         "a stray line\n[zz]\nSubject: not used\n" + A + "\nSubject: " + SUBJ + "\nno separator\n",
         {SUBJ.substr(0, 40), CLASSIC_A.to, CLASSIC_A.from},
         CLASSIC_B,
         "Warning: HEADERS.DAT: 3 lines not understood (line 1: a line with neither ':' nor "
         "'='); the rest is used.\n"},
        {"LargerThanAnyPacketsFile",
         A + "\nSubject: " + SUBJ + "\n" + filler,
         {SUBJ.substr(0, 40), CLASSIC_A.to, CLASSIC_A.from},
         CLASSIC_B,
         "Warning: HEADERS.DAT holds " +
             std::to_string(A.size() + SUBJ.size() + 11 + filler.size()) +
             " bytes; only its first 16777216 are read.\n"},
        {"Empty", "", CLASSIC_A, CLASSIC_B, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        node n;
        n.packet(msgs, &c.headers);
        auto r = n.import();
        ASSERT_EQ(r.status, 0) << r.out;
        auto got = n.messages();
        ASSERT_EQ(got.size(), 2u); // never a message lost
        EXPECT_EQ(fields_of(got[0]), c.want_a);
        EXPECT_EQ(fields_of(got[1]), c.want_b);
        EXPECT_EQ(got[0].text, tagged({"First text"}));
        // A case without a warning text demands that the word does not occur in the output at all,
        // so an unexpected warning fails the test too.
        if (c.warning.empty())
            EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
        else
            EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
        // The index follows the names as stored.
        auto idx = read_records<messidx>(n.s.mwork() / "M0001.IDX");
        ASSERT_EQ(idx.size(), 2u);
        // The CRC must be that of the name read back from the pointer record, so in the cases with
        // long values it covers the long name and not the classic one. The unary + hands EXPECT_EQ
        // a plain value instead of a reference to the record's field.
        EXPECT_EQ(+idx[0].fromcrc, crc32(got[0].ptr.from));
        EXPECT_EQ(+idx[0].tocrc, crc32(got[0].ptr.to));
    }
}

// ---- QWKE lines -----------------------------------------------------------------------

TEST(Qwke, TopLinesGiveTheLongValuesAndLeaveTheText) {
    // OneBlankLineIsTheirs has three line ends after the subject: the first ends the QWKE line,
    // the second is the one blank line that goes with it, and the third is a blank line of the
    // text, stored as one blank. In HeadersDatWins only the subject is overruled; the To line
    // still counts, as the section has no such key.
    struct {
        const char *name;
        std::string raw;
        std::string headers; // the first message's section, "" for no HEADERS.DAT
        std::vector<std::string> want;
        fields want_fields;
    } cases[] = {
        {"Alone",
         "To: " + TO + "\xE3Subject: " + SUBJ + "\xE3Hello there\xE3",
         "",
         {"Hello there"},
         {SUBJ.substr(0, 40), TO30, "Hub Sysop"}},
        {"WithTheBlankLineAfter",
         "Subject: " + SUBJ + "\xE3" + "From: " + FROM + "\xE3\xE3Hello\xE3",
         "",
         {"Hello"},
         {SUBJ.substr(0, 40), "All", FROM.substr(0, 30)}},
        {"EndedByCr",
         "To: " + TO + "\rSubject: " + SUBJ + "\r\xE3Hello\xE3",
         "",
         {"Hello"},
         {SUBJ.substr(0, 40), TO30, "Hub Sysop"}},
        {"OneBlankLineIsTheirs",
         "Subject: " + SUBJ + "\xE3\xE3\xE3" + "Body",
         "",
         {" ", "Body"},
         {SUBJ.substr(0, 40), "All", "Hub Sysop"}},
        {"HeadersDatWins",
         "Subject: From the QWKE line, which loses\xE3To: " + TO + "\xE3\xE3" + "Body\xE3",
         "Subject: " + SUBJ + "\n",
         {"Body"},
         {SUBJ.substr(0, 40), TO30, "Hub Sysop"}},
        {"NotAtTheTop",
         "Hello\xE3To: Someone else\xE3",
         "",
         {"Hello", "To: Someone else"},
         {"Test", "All", "Hub Sysop"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board_message got = import_one(c.raw, c.headers);
        // The text is compared as well as the fields, because a QWKE line that is used must also
        // be gone from the stored text, and one further down must stay there without touching the
        // fields.
        EXPECT_EQ(got.text, tagged(c.want));
        EXPECT_EQ(fields_of(got), c.want_fields);
    }
}

// ---- UTF-8 ------------------------------------------------------------------------------

TEST(Utf8, MarkedTextsAndValuesArriveInCodePage437) {
    // In a marked text only the newline ends a line, since 0xE3 is also the first byte of many
    // UTF-8 characters. The Japanese letter in EmojiCjkAndPi begins with it and must not split the
    // line. The Greek pi sits at 0xE3 in code page 437, where it would be taken for a line end, so
    // it becomes '?'.
    struct {
        const char *name;
        std::string raw;
        // Chooses between "Utf8 = true" and "Utf8 = false". Both are section lines, so these cases
        // all send a HEADERS.DAT. With false the text may still be recognized as UTF-8 by its
        // bytes, as the last case shows.
        bool marked;
        std::string keys; // more lines of the section
        std::vector<std::string> want;
        // The limits count converted characters, not UTF-8 bytes. After 39 letters the two-byte é
        // still fits as the single byte 0x82 in position 40, and "tail" is cut off. After 29
        // letters the three-byte euro sign leaves no part of itself in the To field.
        fields want_fields;
    } cases[] = {
        {"AccentedLetters",
         "Café crème à la française\n",
         true,
         "",
         {"Caf\x82 cr\x8Ame \x85 la fran\x87"
          "aise"},
         {"Test", "All", "Hub Sysop"}},
        {"BoxDrawing",
         "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x90\n"
         "\xE2\x94\x82ok\xE2\x94\x82\n"
         "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80\xE2\x94\x98\n",
         true,
         "",
         {"\xDA\xC4\xC4\xBF", "\xB3ok\xB3", "\xC0\xC4\xC4\xD9"},
         {"Test", "All", "Hub Sysop"}},
        {"Punctuation",
         "“Quoted” it’s – done… • item\xC2\xA0"
         "end\n",
         true,
         "",
         {"\"Quoted\" it's - done... \xF9 item end"},
         {"Test", "All", "Hub Sysop"}},
        {"EmojiCjkAndPi",
         "Smile 😀 あ π\n",
         true,
         "",
         {"Smile ? ? ?"},
         {"Test", "All", "Hub Sysop"}},
        {"InvalidSequencesKept",
         "bad \xC3\x28 x \xFF \xE2\x82 end\n",
         true,
         "",
         {"bad \xC3( x \xFF \xE2\x82 end"},
         {"Test", "All", "Hub Sysop"}},
        {"CrLfAndLfLineEnds",
         "one\r\ntwo\r\n\r\nthree",
         true,
         "",
         {"one", "two", " ", "three"},
         {"Test", "All", "Hub Sysop"}},
        {"FieldsCutAtWholeCharacters",
         "Body\n",
         true,
         "Subject: " + std::string(39, 'x') + "étail\nTo: " + std::string(29, 'y') +
             "€\nSender: José Müller\n",
         {"Body"},
         {std::string(39, 'x') + "\x82", std::string(29, 'y'), "Jos\x82 M\x81ller"}},
        {"QwkeLineInUtf8",
         "Subject: Ünïcödé subject of some length\n\nBody\n",
         true,
         "",
         {"Body"},
         {"\x9An\x8B"
          "c\x94"
          "d\x82 subject of some length",
          "All", "Hub Sysop"}},
        {"FalseIsNoMarkAndTheTextIsTakenForUtf8",
         "Café\nx\xE3",
         false,
         "",
         {"Caf\x82", "x"},
         {"Test", "All", "Hub Sysop"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board_message got =
            import_one(c.raw, (c.marked ? "Utf8 = true\n" : "Utf8 = false\n") + c.keys);
        EXPECT_EQ(got.text, tagged(c.want));
        EXPECT_EQ(fields_of(got), c.want_fields);
    }
}

// ---- The network's @ lines and the loop guard --------------------------------------------

TEST(Kludges, RemovedFromTheTopOrKept) {
    // The five kinds of @ line, each closed by 0xE3 and standing at the top of the text, where
    // they are looked for.
    const std::string ALL =
        "@MSGID: <1@hub>\xE3@VIA: HUB/ORIG\xE3@TZ: 412c\xE3@REPLY: <0@hub>\xE3@REPLYTO: a@b\xE3";
    // A QWKE line between two @ lines, then a blank line. The blank line is dropped because a QWKE
    // line came before it; after @ lines alone it belongs to the text, as BlankLineAfterThemStays
    // expects. With keep set, the two @ lines remain but the subject line still leaves the text.
    const std::string MIXED = "@VIA: HUB\xE3Subject: " + SUBJ + "\xE3@MSGID: <2@hub>\xE3\xE3";
    struct {
        const char *name;
        bool keep;
        std::string raw;
        std::vector<std::string> want;
    } cases[] = {
        {"Removed", false, ALL + "Body\xE3", {"Body"}},
        {"Kept",
         true,
         ALL + "Body\xE3",
         {"@MSGID: <1@hub>", "@VIA: HUB/ORIG", "@TZ: 412c", "@REPLY: <0@hub>", "@REPLYTO: a@b",
          "Body"}},
        {"MixedWithQwkeLines", false, MIXED + "Body\xE3", {"Body"}},
        {"MixedAndKept", true, MIXED + "Body\xE3", {"@VIA: HUB", "@MSGID: <2@hub>", "Body"}},
        {"BlankLineAfterThemStays",
         false,
         "@MSGID: <3@hub>\xE3\xE3"
         "Body\xE3",
         {" ", "Body"}},
        {"NotAtTheTop", false, "Body\xE3@VIA: HUB\xE3", {"Body", "@VIA: HUB"}},
        {"PrefixCaseMatters",
         false,
         "@via: hub\xE3"
         "Body\xE3",
         {"@via: hub", "Body"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written with blanks and small letters, while a later test uses "KLUDGES=KEEP"; both
        // forms have to work.
        auto cfg = c.keep ? std::vector<std::string>{"Kludges = Keep"} : std::vector<std::string>{};
        EXPECT_EQ(import_one(c.raw, "", cfg).text, tagged(c.want));
    }
}

TEST(Kludges, TheDuplicateCheckIsOverTheTextAsStored) {
    node n;
    n.packet({raw_msg("@MSGID: <1@a>\xE3@VIA: A\xE3Same body\xE3")});
    ASSERT_EQ(n.import().status, 0);
    // The same body under different @ lines. As these are removed before the text is stored, both
    // messages store the same text, and the second has to count as a duplicate. If the check ran
    // over the text as it arrived, it would be stored again.
    n.packet({raw_msg("@MSGID: <9@b>\xE3@VIA: B/A\xE3@TZ: 412c\xE3Same body\xE3")});
    auto r = n.import();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out), "Stored 0 messages, 1 duplicate");
    EXPECT_EQ(n.messages().size(), 1u);
}

// The board's text entry of conference 1's only message, coded again as a
// stream of another type and dictionary: bytes today's IMPLODE does not write
// for it, as an older build may have stored them.
void recode_only_entry(const fs::path &kestal) {
    // The two callbacks below are passed as plain functions and so cannot capture anything. The
    // input, its position and the output are static, which lets the lambdas reach them, and for
    // the same reason they are reset on each call.
    static std::string in, out;
    static size_t at;
    const fs::path txt = kestal / "MWORK" / "M0001.TXT";
    // The whole file is taken as a single entry, a two-byte length followed by the compressed
    // stream. This holds only while the conference has one message; with more, writing the file
    // back below would lose the others.
    const std::string entry = read_file(txt);
    in = std::string(board_messages(kestal, 1).at(0).text);
    at = 0;
    out.clear();
    static char work[KIT_WORK_SIZE];
    uint16_t type = CMP_BINARY, dsize = 4096;
    auto rd = [](char *b, uint16_t *size) {
        // Hands out at most *size bytes of what is left and moves on. Once the text is used up it
        // returns 0, which tells IMPLODE that the input has ended.
        const size_t n = std::min<size_t>(*size, in.size() - at);
        memcpy(b, in.data() + at, n);
        at += n;
        return uint16_t(n);
    };
    auto wr = [](char *b, uint16_t *size) { out.append(b, *size); };
    ASSERT_EQ(IMPLODE(rd, wr, work, &type, &dsize), CMP_NO_ERROR);
    // Leaves out the two length bytes and makes sure that the new stream really differs. If it
    // were equal, the cases with another stream would test nothing more than the plain one.
    ASSERT_NE(out, entry.substr(2));
    const uint16_t len = uint16_t(out.size());
    write_file(txt, std::string(reinterpret_cast<const char *>(&len), 2) + out);
}

// Whether a message arriving again is a duplicate is decided on its text,
// never on the bytes its stored copy was compressed to: also when the stored
// copy is all there is to know it by (its run ended before the ring took its
// CRC, so the next run reads the base's last text), and when that copy is a
// stream another build wrote.
TEST(Dupes, AMessageStoredBeforeIsADuplicateWhateverStreamHoldsIt) {
    // The two flags are independent, which gives four combinations: recode replaces the stored
    // stream, forget empties the record of known messages. In the case with both, only unpacking
    // the stored text can show that the message is known.
    const struct {
        const char *name;
        bool recode, forget;
    } cases[] = {
        {"AsStored", false, false},
        {"OtherStream", true, false},
        {"OtherStreamAndTheRingLostIt", true, true},
        {"TheRingLostIt", false, true},
    };
    const std::vector<qwk_msg> msgs = {raw_msg(
        "Hello all,\xE3the meeting is on Friday at eight, the meeting room as before.\xE3"
        "See you there, and bring the minutes of the last meeting.\xE3")};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        node n;
        n.packet(msgs);
        auto r = n.import();
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(summary(r.out), "Stored 1 message, 0 duplicates");
        const std::string text = n.messages().at(0).text;
        if (c.recode) recode_only_entry(n.s.kestal);
        if (c.forget) {
            // Both files are dealt with, the ring overwritten with zeros and DUPES.IDS removed, so
            // that neither can recognize the message. fs::remove() does not fail when the file is
            // not there.
            write_file(n.s.start / "DUPES.CRC", std::string(20004, '\0'));
            fs::remove(n.s.start / "DUPES.IDS");
        }
        // Checks that the replaced stream still unpacks to the same text before the second import.
        // Otherwise a missed duplicate could come from a damaged entry instead of from the
        // duplicate check.
        ASSERT_EQ(n.messages().at(0).text, text);
        fs::remove(n.s.start / "HUB.PKT"); // not taken for a repeated packet
        n.packet(msgs);
        r = n.import();
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(summary(r.out), "Stored 0 messages, 1 duplicate");
        EXPECT_EQ(n.messages().size(), 1u);
    }
}

TEST(Loop, AMessageWhosePathNamesThisBoardIsNotStored) {
    // The board's ID is MyBBS. The first path holds " mybbs " between slashes, so case and
    // surrounding blanks must not matter. MYBBSX only begins like the ID and must not match,
    // because whole path elements are compared. The last message has no path.
    const std::vector<qwk_msg> msgs = {raw_msg("@VIA: HUB1/ mybbs /ORIG\xE3"
                                               "Came back\xE3"),
                                       raw_msg("@VIA: HUB1/ORIG\xE3"
                                               "Fine\xE3"),
                                       raw_msg("@VIA: MYBBSX/ORIG\xE3"
                                               "Also fine\xE3"),
                                       raw_msg("No path\xE3")};
    temp_dir report;
    node n({"QWKID=MyBBS", "BULLETIN=" + (report / "REPORT.TXT").string()});
    n.packet(msgs);
    auto r = n.import();
    ASSERT_EQ(r.status, 0) << r.out;
    // The loop is listed apart from the duplicates in the summary, while the progress line checked
    // next counts it under "Dupes". In both the report and the progress line the number of
    // messages is 4, the looped one included.
    EXPECT_EQ(summary(r.out), "Stored 3 messages, 0 duplicates, 1 loop (QWKID in the @VIA: path)");
    EXPECT_NE(r.out.find("Processing message: 4.  Dupes: 1"), std::string::npos) << r.out;
    // "Echo One" has eight characters, and 32 blanks fill its column to 40; the count follows
    // after one more blank.
    EXPECT_NE(read_file(report / "REPORT.TXT").find("Echo One" + std::string(32, ' ') + " 4 "),
              std::string::npos);
    auto got = n.messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, tagged({"Fine"}));
    // Not in the ring: without QWKID the same packet stores it, and only it
    // (once the record of imported packets no longer names it).
    fs::remove(n.s.start / "HUB.PKT");
    // Takes the QWKID line out of the written configuration, with its line end, so that the second
    // run has no loop check. The pattern has to match the line exactly as the node was given it.
    write_file(n.s.start / "HUB.CFG", std::regex_replace(read_file(n.s.start / "HUB.CFG"),
                                                         std::regex("QWKID=MyBBS\n"), ""));
    n.packet(msgs);
    r = n.import();
    ASSERT_EQ(r.status, 0) << r.out;
    // The three messages stored before are known again, but the looped one is new: had the first
    // run entered its text in the ring, this would say 0 messages and 4 duplicates.
    EXPECT_EQ(summary(r.out), "Stored 1 message, 3 duplicates");
    EXPECT_EQ(n.messages().back().text, tagged({"Came back"}));
}

// Each case has a sound packet beside one bad configuration line, so the line alone is the reason
// for the refusal. Exit status 1, the exact message and an empty conference together show that the
// program stops before it stores anything.
TEST(Config, NewKeysRefuseWhatCannotWork) {
    struct {
        const char *line;
        std::string said;
    } cases[] = {
        {"QWKID=MY/BBS", "QWKID=MY/BBS can never match a path: a QWK ID has no '/' or blank!"},
        {"KLUDGES=SOMETIMES", "KLUDGES must be KEEP or REMOVE, not SOMETIMES!"},
        {"CTRLA=EXPAND", "CTRLA must be KEEP or STRIP, not EXPAND!"},
        {"UTF8=YES", "UTF8 must be AUTO or NO, not YES!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        node n({c.line});
        n.packet({raw_msg("Body\xE3")});
        auto r = n.import();
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_TRUE(n.messages().empty());
    }
}

// ---- Control lines end at any line end ----------------------------------------------------

// A text's lines of up to 127 bytes, as the import cuts a longer one.
std::vector<std::string> pieces(const std::string &line) {
    std::vector<std::string> out;
    // An exact multiple of 127 gives no empty piece at the end, and an empty line gives no pieces
    // at all.
    for (size_t at = 0; at < line.size(); at += 127) out.push_back(line.substr(at, 127));
    return out;
}

TEST(ControlLines, EndAtTheLineEndsOfMarkedAndUnmarkedTextsAndNeverTakeTheText) {
    // The two lines lie beyond what is accepted as a control line. LONG_VIA has 6 + 1100 = 1106
    // bytes and is stored as eight pieces of 127 and one of 90. ENDLESS has 8 + 2000 = 2008 bytes
    // and no line end, which makes fifteen pieces and one of 103.
    const std::string LONG_VIA = "@VIA: " + std::string(1100, 'x');
    const std::string ENDLESS = "@MSGID: " + std::string(2000, 'y');
    std::vector<std::string> long_via = pieces(LONG_VIA), endless = pieces(ENDLESS);
    long_via.push_back("Body");
    // In an unmarked text a newline ends the control lines at the top but not the lines of the
    // body, so "Hello\nthere" stays one stored line with the newline inside. "@MS" starts like a
    // control line and then breaks off; the bytes already looked at, the newline among them, must
    // come back as text.
    struct {
        const char *name;
        std::string raw;
        std::string headers; // the section's lines, "" for no HEADERS.DAT
        std::vector<std::string> cfg;
        std::vector<std::string> want;
        fields want_fields;
    } cases[] = {
        {"UnmarkedLf",
         "@MSGID: <1@hub>\n@TZ: 412c\nHello there\xE3",
         "",
         {},
         {"Hello there"},
         {"Test", "All", "Hub Sysop"}},
        {"UnmarkedLfAndNoLineEndAtAll",
         "@MSGID: <1@hub>\n@VIA: HUB\nHello\nthere",
         "",
         {},
         {"Hello\nthere"},
         {"Test", "All", "Hub Sysop"}},
        {"UnmarkedCrLf", "@MSGID: <2@hub>\r\n@TZ: 412c\r\nBody\xE3", "", {}, {"Body"},
         {"Test", "All", "Hub Sysop"}},
        {"QwkeLinesLfAndTheBlankLineAfterThem",
         "To: " + TO + "\nSubject: " + SUBJ + "\n\nBody\xE3",
         "",
         {},
         {"Body"},
         {SUBJ.substr(0, 40), TO30, "Hub Sysop"}},
        {"MarkedLf",
         "@MSGID: <3@hub>\nSubject: " + SUBJ + "\n\nBody\nmore\n",
         "Utf8 = true\n",
         {},
         {"Body", "more"},
         {SUBJ.substr(0, 40), "All", "Hub Sysop"}},
        {"KeptWithLf",
         "@MSGID: <4@hub>\n@TZ: 412c\nBody\xE3",
         "",
         {"KLUDGES=KEEP"},
         {"@MSGID: <4@hub>", "@TZ: 412c", "Body"},
         {"Test", "All", "Hub Sysop"}},
        {"AStartThatIsNoControlLine", "@MS\nrest\xE3", "", {}, {"@MS\nrest"},
         {"Test", "All", "Hub Sysop"}},
        {"LongerThanItsLimitIsText", LONG_VIA + "\xE3" + "Body\xE3", "", {}, long_via,
         {"Test", "All", "Hub Sysop"}},
        {"NeverEndingIsText", ENDLESS, "", {}, endless, {"Test", "All", "Hub Sysop"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board_message got = import_one(c.raw, c.headers, c.cfg);
        EXPECT_EQ(got.text, tagged(c.want));
        EXPECT_EQ(fields_of(got), c.want_fields);
    }
}

// ---- Padding -------------------------------------------------------------------------------

// The last line end of each message at every position of its block, then
// padding: the block's fill alone, or a run of blanks, NULs or both that
// crosses into a block of its own. The padding never makes a line, nor a
// block of garbage.
TEST(Padding, AfterTheLastLineEndMakesNoLineWhereverItFalls) {
    // Four tails after the last line end: nothing, exactly one block of blanks, 130 NULs that
    // spill over into one more block, and 80 bytes of blanks and NULs in turn. Each is tried with
    // both fills.
    const std::string extras[] = {"", std::string(128, ' '), std::string(130, '\0'),
                                  [] {
                                      std::string m;
                                      for (int i = 0; i < 80; i++) m += i % 2 ? '\0' : ' ';
                                      return m;
                                  }()};
    std::vector<qwk_msg> msgs;
    std::vector<std::vector<std::string>> want;
    // 128 positions, two fills and four tails make 1024 messages, sent as one packet.
    for (int pos = 0; pos < 128; pos++)
        for (char fill : {' ', '\0'})
            for (const std::string &extra : extras) {
                // The running number makes each text different, so none of the messages is dropped
                // as a duplicate of another.
                std::vector<std::string> lines = {"M" + std::to_string(msgs.size())};
                std::string raw = lines[0] + "\xE3";
                // Lines of 'b' until the last 0xE3 stands at pos of its block.
                size_t need = (size_t(pos) + 1 + 128 - raw.size() % 128) % 128;
                // The bytes still to add so that the last line end falls on pos. For "M0" with its
                // line end, 3 bytes, and pos 0 that is 126. "M24" with its line end already stops
                // at position 3, which gives 0; a whole block is added then, so each message has
                // at least one line after its number.
                if (need == 0) need = 128;
                while (need > 0) {
                    // Takes at most 101 bytes a round, k letters and the line end, which keeps the
                    // lines well under 127. The 126 of the example become 100 letters and a line
                    // end, then 24 letters and a line end, and the total of 129 bytes puts the
                    // last one at position 0 of the second block.
                    size_t k = std::min<size_t>(need, 101) - 1;
                    // When a single byte is left, k is 0 and the line is empty; such a line is
                    // stored as one blank.
                    lines.push_back(k ? std::string(k, 'b') : " ");
                    raw += std::string(k, 'b') + "\xE3";
                    need -= k + 1;
                }
                EXPECT_EQ((raw.size() - 1) % 128, size_t(pos));
                msgs.push_back(raw_msg(raw + extra, fill));
                // The expected lines leave out both the tail and the fill, so a line made from
                // padding shows up as a difference.
                want.push_back(lines);
            }
    node n;
    n.packet(msgs);
    auto r = n.import();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out), "Stored " + std::to_string(msgs.size()) + " messages, 0 duplicates");
    auto got = n.messages();
    ASSERT_EQ(got.size(), msgs.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].text, tagged(want[i])) << "message " << i;
}

// ---- UTF-8 without the mark ----------------------------------------------------------------

// Code page 437 texts of the project's own fixtures and of the kinds a board
// carries: each is stored byte for byte as it came.
std::vector<std::pair<const char *, std::string>> cp437_texts() {
    std::string upper_half; // in two lines: one of 127 would get a blank line after it
    for (int b = 0x80; b < 0x100; b++)
        if (b != 0xE3) upper_half += char(b);
    // The loop above gives 127 bytes, 0x80 to 0xFF without 0xE3, and the line end at 64 divides
    // them into lines of 64 and 63.
    upper_half.insert(64, "\xE3");
    // Several of these are close to UTF-8. 0xC9 0xBB, 0xC4 0xBF and 0xCD 0xB9 are well-formed
    // pairs, but each is also two box characters. 0xC2 0x82 would be a C1 control and 0xEE 0x80
    // 0x80 a private-use character, neither of which counts as real text.
    return {
        {"DemoBoxAndAccents", "\xC9\xCD\xCD\xBB na\xA8ve r\x82sum\x82 \xAB\xBB 50\xF8"},
        {"DemoBoxBottom", "\xC8\xCD\xCD\xBC"},
        {"CafeAndBox", "caf\x82 \xC9\xCD\xBB"},
        {"ReportFrame", "\xDA" + std::string(49, '\xC4') + "\xBF"},
        {"ReportSide", "\xB3 Hub: HUB \xB3"},
        {"AccentedWords", "Caf\x82 cr\x8Ame \x85 la fran\x87" "aise, Gr\x81\xE1" "e"},
        {"AnsiArt", "\x1B[1;33m\xDB\xDB\xDC\xDC\xDF\xDF\xB0\xB1\xB2\x1B[0m \xDB\xDF"},
        {"LineIntoItsCorner", "+\xC4\xBF"},
        {"NarrowDoubleBoxes", "\xC9\xBB\xC9\xBB"},
        {"CornerPieces", "\xCD\xBB \xC4\xB4 \xCD\xB9"},
        {"WellFormedButAC1Control", "\xC2\x82 and \xC3\x80"},
        {"WellFormedButPrivateUse", "\xEE\x80\x80"},
        {"TheUpperHalf", upper_half},
    };
}

TEST(Utf8Guess, UnmarkedUtf8IsReadAndCodePage437StaysAsItIs) {
    // Text and values are judged together. In AValueInCodePage437 the byte 0x8A in the subject is
    // not valid UTF-8, so the body keeps its two bytes 0xC3 0xA9 although it would pass alone. In
    // "schön über" the second bytes, 0xB6 and 0xBC, are box characters in code page 437, but 0xC3
    // before them marks letters.
    struct {
        const char *name;
        std::string raw;
        std::string headers;
        std::vector<std::string> cfg;
        std::vector<std::string> want;
        fields want_fields;
    } cases[] = {
        {"LineEndsE3", "Café crème\xE3Grüße\xE3", "", {}, {"Caf\x82 cr\x8Ame", "Gr\x81\xE1" "e"},
         {"Test", "All", "Hub Sysop"}},
        {"LfLineEndsAndKludges", "@MSGID: <1@x>\nCafé\nzwei\n", "", {}, {"Caf\x82", "zwei"},
         {"Test", "All", "Hub Sysop"}},
        {"OnlyAnOAndAnUmlaut", "schön über\xE3", "", {}, {"sch\x94n \x81" "ber"},
         {"Test", "All", "Hub Sysop"}},
        {"TheValuesToo", "Plain body\xE3", "Subject: Crème brûlée\nSender: José Müller\n", {},
         {"Plain body"}, {"Cr\x8Ame br\x96l\x82" "e", "All", "Jos\x82 M\x81ller"}},
        {"AValueInCodePage437", "Café\xE3", "Subject: Cr\x8Ame\n", {}, {"Caf\xC3\xA9"},
         {"Cr\x8Ame", "All", "Hub Sysop"}},
        {"GuessOff", "Café\xE3", "", {"UTF8=NO"}, {"Caf\xC3\xA9"}, {"Test", "All", "Hub Sysop"}},
        {"AsciiAlone", "Plain\xE3", "Subject: Plain too\n", {}, {"Plain"},
         {"Plain too", "All", "Hub Sysop"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        board_message got = import_one(c.raw, c.headers, c.cfg);
        EXPECT_EQ(got.text, tagged(c.want));
        EXPECT_EQ(fields_of(got), c.want_fields);
    }
    // Every code page 437 text in one packet, a message each.
    std::vector<qwk_msg> msgs;
    std::vector<std::string> want;
    for (const auto &[name, text] : cp437_texts()) {
        msgs.push_back(raw_msg(text + "\xE3"));
        std::vector<std::string> lines;
        // Splits the text at 0xE3 as the import does. The condition includes at == size, so a text
        // that ends in 0xE3 would give an empty last line; without any 0xE3 the whole text is one
        // line and at moves past the end.
        for (size_t at = 0; at <= text.size();) {
            size_t end = std::min(text.find('\xE3', at), text.size());
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        want.push_back(tagged(lines));
    }
    node n;
    n.packet(msgs);
    ASSERT_EQ(n.import().status, 0);
    auto got = n.messages();
    ASSERT_EQ(got.size(), msgs.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].text, want[i]) << cp437_texts()[i].first;
}

// Generated code page 437 texts: words, accented letters, and box, block and
// shade characters alone, in runs and in pairs. None is UTF-8 by the rule:
// each holds a byte that is malformed UTF-8 or only well-formed pairs that
// are C1 controls or graphics pairs. 0xC3 (a box piece in code page 437) is
// left out: followed by a box or shade it is the UTF-8 of a letter U+00E0 to
// U+00FF, and a text holding that pair alone is read as UTF-8.
TEST(Utf8Guess, GeneratedCodePage437TextsAreNotUtf8) {
    std::mt19937 rng(437);
    const char *const words[] = {"the", "board", "modem", "caf", "na", "ve", "hello", "  "};
    // Draws from 0xB0 to 0xDF, the shades, boxes and blocks, and draws again when it hits 0xC3.
    auto pick_graphic = [&] {
        char c;
        do c = char(0xB0 + rng() % 0x30);
        while (c == '\xC3');
        return c;
    };
    for (int t = 0; t < 20000; t++) {
        std::string text;
        for (int k = 1 + int(rng() % 12); k > 0; k--) {
            text += words[rng() % 8];
            // Only 0, 1 and 2 of the twelve values add something: one byte from 0x80 to 0xA5, a
            // run of one to three equal graphics, or two graphics drawn separately. After the
            // other nine the word stands alone.
            switch (rng() % 12) {
            case 0:
                text += char(0x80 + rng() % 0x26);
                break;
            case 1:
                text += std::string(1 + rng() % 3, pick_graphic());
                break;
            case 2:
                text += pick_graphic();
                text += pick_graphic();
                break;
            }
            text += rng() % 5 ? ' ' : '\xE3';
        }
        // Calls the check directly instead of running lobrax, which makes 20000 texts affordable.
        // The whole text is fed in one piece and marked as the last.
        utf8_check c;
        utf8_check_feed(c, text.data(), text.size(), true);
        // Being well-formed is not enough: a text counts as UTF-8 only with more sequences than
        // pairs that could also be two graphics. Plain ASCII has 0 of each and fails the
        // comparison, and so does a text in which each pair is a box pair.
        EXPECT_FALSE(utf8_check_done(c, true) && c.sequences > c.box_pairs) << text;
    }
}

// The demo packet, the code page 437 fixture sysops see first, gives the
// board the same bytes whether the guess is on or off.
TEST(Utf8Guess, TheDemoPacketIsNotTakenForUtf8) {
    digests got[2];
    for (int guess = 0; guess < 2; guess++) {
        node n({guess ? "UTF8=AUTO" : "UTF8=NO"});
        std::vector<qwk_msg> msgs = demo_packet();
        // The node maps only hub conferences 10 and 20, so the demo messages are all moved to 10
        // to reach the board.
        for (qwk_msg &m : msgs) m.conf = 10;
        n.packet(msgs);
        auto r = n.import();
        ASSERT_EQ(r.status, 0) << r.out;
        got[guess] = site_digests(n.s, {"DUPES.CRC"});
    }
    // The two runs are compared with each other and not with recorded digests, so the demo packet
    // can change without new values here.
    EXPECT_EQ(got[0], got[1]);
}

TEST(HeadersDat, AConferenceThatIsNoNumberIsIgnoredWithOneWarning) {
    std::vector<qwk_msg> msgs = {raw_msg("One\xE3"), raw_msg("Two\xE3"), raw_msg("Three\xE3")};
    std::string headers = section(msgs, 0) + "\nConference: DOVE-GEN\n" + section(msgs, 1) +
                          "\nConference: DOVE-GEN\n" + section(msgs, 2) + "\nConference: 10\n";
    node n;
    n.packet(msgs, &headers);
    auto r = n.import();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out), "Stored 3 messages, 0 duplicates");
    // Matches any warning line, whatever it says, so the count of one below also excludes warnings
    // about other things. The text of the single warning names the first message concerned and
    // stands for the second as well.
    std::regex warning("Warning: [^\n]*\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), warning),
                            std::sregex_iterator()),
              1)
        << r.out;
    EXPECT_NE(r.out.find("Warning: HEADERS.DAT gives message 1 of the packet (section " +
                         section(msgs, 0) +
                         ") conference DOVE-GEN, which is no number (an area tag?): the packet's "
                         "Conference values that are no number are ignored.\n"),
              std::string::npos)
        << r.out;
}

// ---- Ctrl-A codes, taglines, votes ---------------------------------------------------------------

TEST(CtrlA, CodesAreStrippedFromTextsAndFieldsOrKept) {
    // A colour code stands directly before the network's name and another directly after it. The
    // line has to be recognized as a known tagline both when the codes are stripped and when they
    // are kept.
    const std::string TAGLINE = " \xFE \x01gSynchronet\x01n \xFE Vertrauen";
    // In "a\x01" the Ctrl-A is followed at once by the line end. Only the Ctrl-A may go; if the
    // next byte were dropped with it, the line end would be lost and "a" would run into the tear
    // line. The literal is split there because an 'a' right after \xE3 would be read as another
    // hex digit.
    const std::string RAW = "\x01hHello\x01n there\xE3" "a\x01\xE3---\xE3" + TAGLINE + "\xE3";
    struct {
        const char *name;
        std::vector<std::string> cfg;
        std::vector<std::string> want; // no tagline of ours: the hub's is known
        fields want_fields;
    } cases[] = {
        {"Stripped", {}, {"Hello there", "a", "---", " \xFE Synchronet \xFE Vertrauen"},
         {"Long subject in colour", "All", "Hub Sysop"}},
        {"Kept", {"CTRLA=KEEP"}, {"\x01hHello\x01n there", "a\x01", "---", TAGLINE},
         {"Long subject in \x01" "bcolour", "All", "Hub \x01ysysop"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        node n(c.cfg);
        qwk_msg m = raw_msg(RAW);
        // Shows that codes leave a name before its capitals are set. Stripped first, "SYSOP" is a
        // word of its own and becomes "Sysop"; when the code is kept, its 'y' opens the word and
        // the result is "ysysop".
        m.from = "HUB \x01ySYSOP";
        std::vector<qwk_msg> msgs = {m};
        std::string headers = section(msgs, 0) + "\nSubject: Long subject in \x01" "bcolour\n";
        n.packet(msgs, &headers);
        ASSERT_EQ(n.import().status, 0);
        auto got = n.messages();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, tu::stored_text(c.want));
        EXPECT_EQ(fields_of(got[0]), c.want_fields);
    }
}

TEST(Taglines, TodaysNetworkTaglinesGetNoTaglineOfOurs) {
    // The second case has no tear line and gets none, since the hub's tagline is enough to leave
    // the text as it is. The last has the same 0xFE at the start but no known network name, so it
    // is an ordinary line and both our tear line and tagline follow it.
    struct {
        const char *name;
        std::string raw;
        std::vector<std::string> want;
    } cases[] = {
        {"HubTaglineWithCodes", "Hi\xE3---\xE3 \xFE \x01gSynchronet\x01n \xFE Board\xE3",
         {"Hi", "---", " \xFE Synchronet \xFE Board"}},
        {"HubTaglineWithout", "Hi\xE3 \xFE Synchronet \xFE Board\xE3",
         {"Hi", " \xFE Synchronet \xFE Board"}},
        {"FidoOrigin", "Hi\xE3--- Ed 1.0\xE3 * Origin: Far Away (1:2/3)\xE3",
         {"Hi", "--- Ed 1.0", " * Origin: Far Away (1:2/3)"}},
        {"NoneOfThem", "Hi\xE3 \xFE Somewhere\xE3", {"Hi", " \xFE Somewhere", "---", HUBTAG}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import_one(c.raw).text, tu::stored_text(c.want));
    }
}

TEST(Votes, VoteRecordsAreCountedAndNotStored) {
    // Status 'V' without any text lines, so the message consists of its header only. That, and not
    // the status alone, makes it a vote: long_v below has the same status but brings a text block
    // and has to be stored.
    qwk_msg vote(10, 'V', "All", "VOTER", "Re: Poll"); // the header alone
    qwk_msg poll(20, 'V', "All", "POLLSTER", "Which?");
    qwk_msg long_v = raw_msg("A text after all\xE3"); // status V with a text block: a message
    long_v.status = 'V';
    std::vector<qwk_msg> msgs = {raw_msg("Before\xE3"), vote, poll, long_v, raw_msg("After\xE3")};
    for (bool with_voting_dat : {false, true}) {
        SCOPED_TRACE(with_voting_dat ? "with VOTING.DAT" : "without VOTING.DAT");
        node n;
        std::vector<std::pair<std::string, std::string>> entries = {
            {"MESSAGES.DAT", qwk_messages_dat(msgs)}};
        // VOTING.DAT is optional, and the result must be the same with it and without it, so votes
        // are recognized from MESSAGES.DAT.
        if (with_voting_dat)
            entries.push_back({"VOTING.DAT", section(msgs, 1) + "\n[vote:<1@hub>]\n"});
        write_zip(n.s.start / "HUB.QWK", entries);
        auto r = n.import();
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(summary(r.out), "Stored 3 messages, 0 duplicates, 2 votes skipped");
        auto got = n.messages();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].text, tagged({"Before"}));
        EXPECT_EQ(got[1].text, tagged({"A text after all"}));
        EXPECT_EQ(got[2].text, tagged({"After"}));
        // The second vote was sent to hub conference 20, so the other conference has to be looked
        // at as well.
        EXPECT_TRUE(n.messages(2).empty());
    }
}

// ---- The packet's other files ------------------------------------------------------------------

std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> out;
    // A directory that does not exist gives an empty list instead of an exception. The order of a
    // directory_iterator is unspecified, so the names are sorted.
    if (fs::is_directory(dir))
        for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PacketFiles, OtherFilesAreKeptInInTheNewestTenOfEachName) {
    node n;
    const fs::path in = n.s.start / "in";
    // The groups are the file's name, the directory before "/in/", the name it was kept under, and
    // an optional number at the end. Runs that follow each other quickly can share the same time
    // stamp, and the number then keeps their names apart.
    std::regex kept_line("Kept the packet's file ([A-Z.]+) as (\\S+)/in/"
                         "([A-Z.]+\\.[0-9]{8}-[0-9]{6}(-[0-9]+)?)\n");
    // Twelve runs go two beyond the ten copies that are kept, so the removal of old copies is
    // exercised twice. The text differs from run to run, so the messages are no duplicates of each
    // other.
    for (int run = 1; run <= 12; run++) {
        SCOPED_TRACE(run);
        // The run number makes each VOTING.DAT different, which lets the check at the end of the
        // loop tell the newest copy from the older ones.
        std::string voting = "[80]\nvote:<" + std::to_string(run) + "@hub>\n";
        std::vector<std::pair<std::string, std::string>> entries = {
            {"MESSAGES.DAT", qwk_messages_dat({raw_msg("Text " + std::to_string(run) + "\xE3")})},
            {"CONTROL.DAT", "Hub\r\n"},
            {"voting.dat", voting},
            {"NEWFILES.DAT", "new files\r\n"}};
        if (run == 1) entries.push_back({"NOT A DOS NAME.TEXT", "x"});
        write_zip(n.s.start / "HUB.QWK", entries);
        auto r = n.import();
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> said;
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), kept_line);
             it != std::sregex_iterator(); ++it) {
            said.push_back((*it)[1]);
            EXPECT_EQ((*it)[2], n.s.start.string());
            EXPECT_EQ(read_file(in / (*it)[3].str()),
                      (*it)[1] == "VOTING.DAT" ? voting : "new files\r\n");
        }
        // The comparison is exact: MESSAGES.DAT and CONTROL.DAT must not be reported as kept. The
        // names come in sorted order although the packet holds them the other way round, and
        // "voting.dat" is kept under its upper-case name.
        EXPECT_EQ(said, (std::vector<std::string>{"NEWFILES.DAT", "VOTING.DAT"})) << r.out;
        if (run == 1) {
            EXPECT_NE(r.out.find("Warning: the packet's file NOT A DOS NAME.TEXT is not kept: its "
                                 "name is no plain DOS file name.\n"),
                      std::string::npos)
                << r.out;
        }
        EXPECT_TRUE(fs::is_empty(n.s.start / "WORK"));
        // After run 3 there are three copies of each of the two names, six files; from run 10 on
        // it stays at ten of each, twenty files.
        size_t each = std::min(run, 10);
        auto names = names_in(in);
        EXPECT_EQ(names.size(), 2 * each);
        // The newest are kept: the last run's VOTING.DAT is there.
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [&](const std::string &f) {
                                    return f.rfind("VOTING.DAT.", 0) == 0 &&
                                           read_file(in / f) == voting;
                                }),
                  1);
    }
    // in/ that is a link is not written through.
    fs::remove_all(in);
    temp_dir elsewhere;
    // The link leads to an empty directory outside the site. The import must still succeed and
    // store its message, but refuse to keep NODES.DAT there, and the last check looks at the
    // link's target itself.
    fs::create_directory_symlink(elsewhere.path, in);
    write_zip(n.s.start / "HUB.QWK", {{"MESSAGES.DAT", qwk_messages_dat({raw_msg("Last\xE3")})},
                                     {"NODES.DAT", "nodes"}});
    auto r = n.import();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Warning: the packet's file NODES.DAT is not kept: Unable to use the "
                         "directory " +
                         in.string()),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_empty(elsewhere.path));
}

// ---- lobrax-inspect packet ---------------------------------------------------------------

TEST(Inspect, PacketShowsTheExtendedValuesAndTheTextAsStored) {
    // The first text has an @ line, a QWKE line and no final line end, and is marked in
    // HEADERS.DAT. The third is UTF-8 without a mark and has a Ctrl-A code, so it needs the guess
    // and the stripping.
    std::vector<qwk_msg> msgs = {raw_msg("@VIA: HUB/ORIG\xE3To: " + TO + "\xE3\xE3" + "Café\nlast"),
                                 raw_msg("Plain\xE3"), raw_msg("Grüße\xE3\x01hbunt\xE3")};
    std::string headers = section(msgs, 0) + "\nUtf8 = true\nSubject: " + SUBJ + "\n";
    temp_dir tmp;
    write_zip(tmp / "HUB.QWK",
              {{"MESSAGES.DAT", qwk_messages_dat(msgs)}, {"headers.dat", headers}});
    // The same packet once more as loose files. HEADERS.DAT is spelled differently in the archive
    // and in the directory, so it has to be found whatever the case of its letters in both.
    write_bytes(tmp / "MESSAGES.DAT", qwk_messages_dat(msgs));
    write_bytes(tmp / "Headers.Dat", headers);
    for (const char *file : {"HUB.QWK", "MESSAGES.DAT"}) {
        SCOPED_TRACE(file);
        auto r = inspect_test::inspect({"packet", "-t", (tmp / file).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        // The note after each value names its source: the subject comes from HEADERS.DAT, the name
        // from the QWKE line. The values appear cut as they would be stored, and the text is
        // printed as UTF-8 again, é as 0xC3 0xA9.
        std::string want = "  + Subject: " + SUBJ.substr(0, 40) + " (HEADERS.DAT)\n" +
                           "  + To: " + TO30 + " (QWKE line)\n" + "  + UTF-8 (HEADERS.DAT)\n" +
                           "  + @VIA: HUB/ORIG\n" + "    Caf\xC3\xA9\n    last\n";
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n    Plain\n"), std::string::npos) << r.out;
        // Read as the import reads it: UTF-8 without the mark, no Ctrl-A code.
        EXPECT_NE(r.out.find("\n  + UTF-8 (unmarked)\n    Grüße\n    bunt\n"), std::string::npos)
            << r.out;
    }
    // Adds three lines to the three already there, so "no separator" is the sixth line of the
    // file, as the message says. These findings go to the error output and make the exit status 1,
    // where the same packet gave 0 before.
    headers += section(msgs, 1) + "\nConference: 2001\nno separator\n";
    write_bytes(tmp / "Headers.Dat", headers);
    auto r = inspect_test::inspect({"packet", (tmp / "MESSAGES.DAT").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("HEADERS.DAT: 1 line not understood (line 6: a line with neither ':' "
                         "nor '=')"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("HEADERS.DAT gives conference 2001, its header block 10"),
              std::string::npos)
        << r.err;
}

} // namespace
