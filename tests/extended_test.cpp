// IMPORT of what today's hubs send: a last line without its line end,
// HEADERS.DAT, QWKE lines, UTF-8 texts, the network's @ control lines and the
// loop guard; through the built lobrax on zipped packets and real boards.
#include <gtest/gtest.h>

#include "cp437.h"
#include "inspect_util.h"
#include "site_util.h"

#include <random>
#include <regex>

namespace {

using namespace tu;

const std::string HUBTAG = std::string(" \xFE Lobrax: Hub", 14);

// The build whose lobrax runs: this one, or another one's build directory
// given as LOBRAX_OTHER_BUILD (to see which rows an older build fails, or to
// take the digests below from it).
std::string build_dir() {
    const char *other = getenv("LOBRAX_OTHER_BUILD");
    return other ? other : LOBRAX_BIN_DIR;
}

// A board of two conferences beside a hub site mapping hub conferences 10
// and 20 to them.
struct node {
    site s;
    explicit node(const std::vector<std::string> &cfg_lines = {}) {
        gen_board b;
        b.confs = {{"Echo One", 1}, {"Echo Two", 1}};
        for (const auto &u : USERS) b.users.push_back({u});
        write_board(s.kestal, b);
        gen_hub_cfg cfg;
        cfg.kestal = s.kestal.string();
        cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
        cfg.confs = {{1, 10, 0}, {2, 20, 0}};
        cfg.extra_lines = cfg_lines;
        write_hub_cfg(s.start / "HUB.CFG", cfg);
        write_records(s.start / "HUB.HGH", std::vector<int32_t>(2, 0));
    }
    // The packet: MESSAGES.DAT of msgs, and HEADERS.DAT when headers is given.
    void packet(const std::vector<qwk_msg> &msgs, const std::string *headers = nullptr) {
        std::vector<std::pair<std::string, std::string>> entries = {
            {"MESSAGES.DAT", qwk_messages_dat(msgs)}};
        if (headers) entries.push_back({"HEADERS.DAT", *headers});
        write_zip(s.start / "HUB.QWK", entries);
    }
    run_result import() const {
        return run({build_dir() + "/lobrax", "IMPORT", "HUB"}, s.start.string(), build_dir());
    }
    std::vector<board_message> messages(int conf = 1) const {
        return board_messages(s.kestal, conf);
    }
};

// A message of hub conference 10 with the given text bytes.
qwk_msg raw_msg(const std::string &raw, char fill = ' ') {
    qwk_msg m(10);
    m.raw = raw;
    m.fill = fill;
    return m;
}

// The stored text of lines, with the tear line and tagline the import adds.
std::string tagged(std::vector<std::string> lines) {
    lines.push_back("---");
    lines.push_back(HUBTAG);
    return tu::stored_text(lines);
}

std::string summary(const std::string &out) {
    size_t at = out.find("Stored ");
    if (at == std::string::npos) return "";
    std::string s = out.substr(at, out.find('\n', at) - at);
    return s.substr(0, s.find(", in "));
}

std::string field(const char *p, size_t n) {
    return std::string(p, strnlen(p, n));
}

// The section name HEADERS.DAT gives message i of msgs.
std::string section(const std::vector<qwk_msg> &msgs, size_t i) {
    char name[32];
    snprintf(name, sizeof name, "[%llx]", (unsigned long long)qwk_header_offsets(msgs)[i]);
    return name;
}

// Imports one message of text raw (its last block filled with fill), with a
// HEADERS.DAT section of the given lines when there are any, on a fresh node
// of the given configuration lines; the message as stored.
board_message import_one(const std::string &raw, const std::string &section_lines = "",
                         const std::vector<std::string> &cfg = {}, char fill = ' ') {
    node n(cfg);
    std::vector<qwk_msg> msgs = {raw_msg(raw, fill)};
    std::string headers = section(msgs, 0) + "\n" + section_lines;
    n.packet(msgs, section_lines.empty() ? nullptr : &headers);
    auto r = n.import();
    EXPECT_EQ(r.status, 0) << r.out;
    auto got = n.messages();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? board_message{} : got[0];
}

TEST(LastLine, TextAfterTheLastLineEndIsStoredAndItsPaddingIsNot) {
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
    std::mt19937 rng(1994);
    const std::string letters = "abcdefghijklmnopqrstuvwxyz ABCDEFG.,!?0123456789\x82\x84\xB3\xC4";
    auto word_line = [&](size_t len) {
        std::string l = "Line";
        while (l.size() < len) l += letters[rng() % letters.size()];
        return l;
    };
    std::vector<qwk_msg> msgs;
    for (int i = 0; i < 48; i++) {
        qwk_msg m(int16_t(i % 3 == 2 ? 20 : 10));
        m.from = i % 5 == 0 ? "SYSOP" : "JOHN q. PUBLIC " + std::to_string(i);
        m.to = i % 4 == 0 ? "all" : "MARY JONES";
        m.subject = "RE: TOPIC NUMBER " + std::to_string(i);
        m.status = i % 7 == 0 ? '*' : ' ';
        size_t nlines = 1 + rng() % 12;
        for (size_t l = 0; l < nlines; l++) {
            switch (rng() % 8) {
            case 0:
                m.lines.push_back("");
                break;
            case 1:
                m.lines.push_back(word_line(127));
                break;
            case 2:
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
        if (i % 6 == 0) m.lines.insert(m.lines.end(), {"--- Ed", " * Origin: Far (1:2/3)"});
        if (i % 4 == 1) m.fill = '\0';
        msgs.push_back(m);
    }
    msgs.push_back(msgs[3]); // stored again: the ring has it only from this run on
    msgs.push_back(raw_msg(std::string(127, 'a') + "b\xE3"));         // 0xE3 opens the last block
    msgs.push_back(raw_msg("Last line\xE3" + std::string(128, ' '))); // a block of blanks
    msgs.push_back(raw_msg(std::string(60, 'n') + '\0' + std::string(67, 'n') + "\xE3ok\xE3"));
    msgs.push_back(raw_msg("Hi\xE3" + std::string(10, '\0'), '\0'));
    return msgs;
}

// Digests of the board's files and the ring after importing plain_packet(),
// as the import stored them before it knew any extension (the failure shows
// them, for a run with LOBRAX_OTHER_BUILD); recorded again when padding
// stopped making a line of 127 blanks and unmarked UTF-8 texts were read as
// UTF-8 (the two that changed on purpose).
const std::map<std::string, uint64_t> GOLDEN[2] = {
    {
        {"DUPES.CRC", 0x04813894bd793445ull},
        {"MWORK/M0001.IDX", 0x70f8941ca9c0036bull},
        {"MWORK/M0001.PTR", 0x58705cd07e72f429ull},
        {"MWORK/M0001.TXT", 0x7ede5619e19407f8ull},
        {"MWORK/M0001.WAT", 0x37bfb13485159934ull},
        {"MWORK/M0002.IDX", 0x8c7948d3aca9a408ull},
        {"MWORK/M0002.PTR", 0xbf1ff0104a4a5daaull},
        {"MWORK/M0002.TXT", 0xc4b1bb5d14023ca5ull},
        {"MWORK/M0002.WAT", 0x5824ec961f189a71ull},
        {"MWORK/MCONF.DAT", 0x05682b61bda9fb7aull},
        {"MWORK/USERS.DAT", 0x009173f4cb034a24ull},
        {"MWORK/USERS.IDX", 0xc6d36ecac0bcf35dull},
        {"SYSDAT1.DAT", 0xf2efe3529ec620ffull},
    },
    {
        {"DUPES.CRC", 0xa1e3f82be04b23aaull},
        {"MWORK/M0001.IDX", 0x70f8941ca9c0036bull},
        {"MWORK/M0001.PTR", 0x511687de4bcf2c0dull},
        {"MWORK/M0001.TXT", 0xf50adc3c02850e76ull},
        {"MWORK/M0001.WAT", 0x37bfb13485159934ull},
        {"MWORK/M0002.IDX", 0x8c7948d3aca9a408ull},
        {"MWORK/M0002.PTR", 0xbf1ff0104a4a5daaull},
        {"MWORK/M0002.TXT", 0xc4b1bb5d14023ca5ull},
        {"MWORK/M0002.WAT", 0x5824ec961f189a71ull},
        {"MWORK/MCONF.DAT", 0x05682b61bda9fb7aull},
        {"MWORK/USERS.DAT", 0x009173f4cb034a24ull},
        {"MWORK/USERS.IDX", 0xc6d36ecac0bcf35dull},
        {"SYSDAT1.DAT", 0xf2efe3529ec620ffull},
    },
};

TEST(Plain, PacketsWithoutExtensionsGiveTheBoardTheSameBytes) {
    for (int strip = 0; strip < 2; strip++) {
        SCOPED_TRACE(strip ? "STRIPNULLS" : "without STRIPNULLS");
        node n(strip ? std::vector<std::string>{"STRIPNULLS"} : std::vector<std::string>{});
        n.packet(plain_packet());
        auto r = n.import();
        ASSERT_EQ(r.status, 0) << r.out;
        digests got = site_digests(n.s, {"DUPES.CRC"});
        EXPECT_EQ(got, GOLDEN[strip]) << digest_listing(got);
    }
}

// ---- HEADERS.DAT ------------------------------------------------------------------

const std::string SUBJ = "Re: The quarterly meeting of all the regional coordinators";
const std::string TO = "Bartholomew Fitzgerald-Smythe III";
const std::string FROM = "Maximiliana Featherstonehaugh-Ng";
const std::string TO30 = "Bartholomew Fitzgerald-Smythe"; // cut to 30, then the blank dropped

// Two classic messages: the first with its long values cut to 25 characters
// and upper-cased, as the classic fields carry them; the second plain.
std::vector<qwk_msg> two_classic() {
    auto upper = [](std::string v) {
        for (char &c : v) c = char(toupper(static_cast<unsigned char>(c)));
        return v.substr(0, 25);
    };
    qwk_msg a(10, ' ', upper(TO), upper(FROM), upper(SUBJ), {"First text"});
    qwk_msg b(10, ' ', "ALL", "SYSOP", "HELLO", {"Second text"});
    return {a, b};
}

struct fields {
    std::string subject, to, from;
    bool operator==(const fields &) const = default;
};
void PrintTo(const fields &f, std::ostream *os) {
    *os << "{" << f.subject << " | " << f.to << " | " << f.from << "}";
}

fields fields_of(const board_message &m) {
    return {field(m.ptr.subject, sizeof m.ptr.subject), field(m.ptr.to, sizeof m.ptr.to),
            field(m.ptr.from, sizeof m.ptr.from)};
}

const fields CLASSIC_A = {"Re: The Quarterly Meeting", "Bartholomew Fitzgerald-sm",
                          "Maximiliana Featherstoneh"};
const fields CLASSIC_B = {"Hello", "All", "Hub Op"};

TEST(HeadersDat, SectionsGiveTheLongValues) {
    const auto msgs = two_classic();
    const std::string A = section(msgs, 0), B = section(msgs, 1);
    std::string b_upper = B;
    for (char &c : b_upper) c = char(toupper(static_cast<unsigned char>(c)));
    const std::string filler = std::string(16 << 20, ';') + "\n";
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
        if (c.warning.empty())
            EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;
        else
            EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
        // The index follows the names as stored.
        auto idx = read_records<messidx>(n.s.mwork() / "M0001.IDX");
        ASSERT_EQ(idx.size(), 2u);
        EXPECT_EQ(+idx[0].fromcrc, crc32(got[0].ptr.from));
        EXPECT_EQ(+idx[0].tocrc, crc32(got[0].ptr.to));
    }
}

// ---- QWKE lines -----------------------------------------------------------------------

TEST(Qwke, TopLinesGiveTheLongValuesAndLeaveTheText) {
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
        EXPECT_EQ(got.text, tagged(c.want));
        EXPECT_EQ(fields_of(got), c.want_fields);
    }
}

// ---- UTF-8 ------------------------------------------------------------------------------

TEST(Utf8, MarkedTextsAndValuesArriveInCodePage437) {
    struct {
        const char *name;
        std::string raw;
        bool marked;
        std::string keys; // more lines of the section
        std::vector<std::string> want;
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

// Each character of the code page's upper half, written in UTF-8, comes back
// to its byte; but pi, whose byte is the QWK line end, and the no-break space.
TEST(Utf8, TheUpperHalfComesBackToItsBytes) {
    for (int b = 0x80; b < 0x100; b++) {
        uint32_t cp = CP437_HIGH[b - 0x80];
        std::string utf8 =
            cp < 0x800 ? std::string{char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))}
                       : std::string{char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)),
                                     char(0x80 | (cp & 0x3F))};
        std::string want = b == 0xE3 ? "?" : b == 0xFF ? " " : std::string(1, char(b));
        EXPECT_EQ(utf8_to_cp437(utf8), want) << std::hex << b;
    }
}

// ---- The network's @ lines and the loop guard --------------------------------------------

TEST(Kludges, RemovedFromTheTopOrKept) {
    const std::string ALL =
        "@MSGID: <1@hub>\xE3@VIA: HUB/ORIG\xE3@TZ: 412c\xE3@REPLY: <0@hub>\xE3@REPLYTO: a@b\xE3";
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
        auto cfg = c.keep ? std::vector<std::string>{"Kludges = Keep"} : std::vector<std::string>{};
        EXPECT_EQ(import_one(c.raw, "", cfg).text, tagged(c.want));
    }
}

TEST(Kludges, TheDuplicateCheckIsOverTheTextAsStored) {
    node n;
    n.packet({raw_msg("@MSGID: <1@a>\xE3@VIA: A\xE3Same body\xE3")});
    ASSERT_EQ(n.import().status, 0);
    n.packet({raw_msg("@MSGID: <9@b>\xE3@VIA: B/A\xE3@TZ: 412c\xE3Same body\xE3")});
    auto r = n.import();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out), "Stored 0 messages, 1 duplicate");
    EXPECT_EQ(n.messages().size(), 1u);
}

TEST(Loop, AMessageWhosePathNamesThisBoardIsNotStored) {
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
    EXPECT_EQ(summary(r.out), "Stored 3 messages, 0 duplicates, 1 loop (QWKID in the @VIA: path)");
    EXPECT_NE(r.out.find("Processing message: 4.  Dupes: 1"), std::string::npos) << r.out;
    EXPECT_NE(read_file(report / "REPORT.TXT").find("Echo One" + std::string(32, ' ') + " 4 "),
              std::string::npos);
    auto got = n.messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, tagged({"Fine"}));
    // Not in the ring: without QWKID the same packet stores it, and only it.
    write_file(n.s.start / "HUB.CFG", std::regex_replace(read_file(n.s.start / "HUB.CFG"),
                                                         std::regex("QWKID=MyBBS\n"), ""));
    n.packet(msgs);
    r = n.import();
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out), "Stored 1 message, 3 duplicates");
    EXPECT_EQ(n.messages().back().text, tagged({"Came back"}));
}

TEST(Config, NewKeysRefuseWhatCannotWork) {
    struct {
        const char *line;
        std::string said;
    } cases[] = {
        {"QWKID=MY/BBS", "QWKID=MY/BBS can never match a path: a QWK ID has no '/' or blank!"},
        {"KLUDGES=SOMETIMES", "KLUDGES must be KEEP or REMOVE, not SOMETIMES!"},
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

// ---- lobrax-inspect packet ---------------------------------------------------------------

TEST(Inspect, PacketShowsTheExtendedValuesAndTheTextAsStored) {
    std::vector<qwk_msg> msgs = {raw_msg("@VIA: HUB/ORIG\xE3To: " + TO + "\xE3\xE3" + "Café\nlast"),
                                 raw_msg("Plain\xE3")};
    std::string headers = section(msgs, 0) + "\nUtf8 = true\nSubject: " + SUBJ + "\n";
    temp_dir tmp;
    write_zip(tmp / "HUB.QWK",
              {{"MESSAGES.DAT", qwk_messages_dat(msgs)}, {"headers.dat", headers}});
    write_bytes(tmp / "MESSAGES.DAT", qwk_messages_dat(msgs));
    write_bytes(tmp / "Headers.Dat", headers);
    for (const char *file : {"HUB.QWK", "MESSAGES.DAT"}) {
        SCOPED_TRACE(file);
        auto r = inspect_test::inspect({"packet", "-t", (tmp / file).string()});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string want = "  + Subject: " + SUBJ.substr(0, 40) + " (HEADERS.DAT)\n" +
                           "  + To: " + TO30 + " (QWKE line)\n" + "  + UTF-8 (HEADERS.DAT)\n" +
                           "  + @VIA: HUB/ORIG\n" + "    Caf\xC3\xA9\n    last\n";
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\n    Plain\n"), std::string::npos) << r.out;
    }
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
