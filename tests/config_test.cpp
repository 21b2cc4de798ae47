// The configuration reader and its string helpers.
#include <gtest/gtest.h>

#include <functional>
#include "os.h"
#include "run_context.h"
#include "test_util.h"
#include "umess.h"

namespace {

using namespace tu;

// Reads text as ABC.CFG from a fresh directory.
struct cfg_dir {
    // Members are set up before the constructor body runs, so old holds the directory that was
    // current before the change. The destructor body runs before dir is destroyed, so the process
    // has left the temporary directory by then. Objects alive together nest.
    temp_dir dir;
    std::string old = fs::current_path();
    explicit cfg_dir(const std::string &text) {
        write_file(dir / "ABC.CFG", text);
        fs::current_path(dir.path);
        // read_lobrax_cfg takes no arguments: it finds the file through host_id and the current
        // directory, so both must be set before it is called.
        strcpy(host_id, "ABC");
        // The settings are globals shared by the whole test program; without this, values from an
        // earlier test could show up as this one's.
        cfg_reset();
    }
    ~cfg_dir() { fs::current_path(old); }
};

struct row {
    uint16_t local, hub, net;
    bool operator==(const row &) const = default;
};

std::vector<row> conf_rows() {
    std::vector<row> r;
    for (int i = 0; i < NCONFS; i++) r.push_back({CONFS[i][0], CONFS[i][1], CONFS[i][2]});
    return r;
}

// One configuration and what reading it must give. kestal and rows are compared in every case;
// check_key names one more setting, or is empty. PrintTo makes the test framework print the case's
// name.
struct cfg_case {
    const char *name;
    std::string text;
    std::string kestal;
    std::vector<row> rows;
    std::string check_key; // "hsysop1", "htag0", "bulletin", ...
    std::string check_value;
    friend void PrintTo(const cfg_case &c, std::ostream *os) { *os << c.name; }
};

// Gives the current value of a setting as text. Names without a number are tried first; for the
// others the last character is the network index, so "hsysop1" splits into "hsysop" and 1 and
// reads host_sysop[1]. The key must not be empty, which the caller checks; an unknown one gives
// "?".
std::string value_of(const std::string &key) {
    if (key == "bulletin") return bulletin;
    if (key == "noappend") return std::to_string(no_append);
    if (key == "stripnulls") return std::to_string(strip_nulls);
    if (key == "ctrla") return std::to_string(ctrla_keep);
    if (key == "utf8") return std::to_string(utf8_guess);
    int n = key.back() - '0';
    std::string k = key.substr(0, key.size() - 1);
    if (k == "hsysop") return host_sysop[n];
    if (k == "htag") return host_tag[n];
    if (k == "lsysop") return local_sysop[n];
    if (k == "ltag") return local_tag[n];
    return "?";
}

class ConfigRead : public ::testing::TestWithParam<cfg_case> {};

TEST_P(ConfigRead, Fields) {
    const auto &c = GetParam();
    cfg_dir d(c.text);
    read_lobrax_cfg();
    // The value of the KESTAL key lands in vorpex_dir.
    EXPECT_EQ(std::string(vorpex_dir), c.kestal);
    EXPECT_EQ(conf_rows(), c.rows);
    if (!c.check_key.empty()) {
        EXPECT_EQ(value_of(c.check_key), c.check_value);
    }
}

// All four names of network 1, since giving only some of them is a fatal error. Sysop names get
// initial capitals; the tag loses its outer spaces but keeps the two inside.
const std::string NET1 =
    "HSYSOP1=JOHN SMITH\nHTAG1=  Hub  Net  \nLSYSOP1=ann o'brien-smith\nLTAG1=Home\n";
// The names of network n, which every network a CONF line names must have.
std::string names(int n) {
    std::string d = std::to_string(n);
    return "HSYSOP" + d + "=a\nHTAG" + d + "=b\nLSYSOP" + d + "=c\nLTAG" + d + "=d\n";
}
const std::string LONG_PATH = "/srv/" + std::string(115, 'p');

// Numbers in a CONF line are read up to the first non-digit, so "3x,4 ; news,1 net" gives 3, 4, 1;
// a missing third number means network 0. In CrLfAndCtrlZ the byte 1A ends the file, so CONF=3,4
// is not seen; the literal is split there because the C of CONF is a hex digit and would join the
// escape. In LongCommentIsOneLine, CONF=9,9 starts at character 128, where a reader taking lines
// in pieces of 127 would see a declaration.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRead,
    ::testing::Values(
        cfg_case{"LowerKey", "kestal = C:\\BBS\n", "C:\\BBS", {}, "", ""},
        cfg_case{"SpacesAroundValue", "KESTAL=   C:\\BBS   \n", "C:\\BBS", {}, "", ""},
        cfg_case{"TwoSpacesBeforeEqualsIgnored", "KESTAL  = /x\nKESTAL=/y\n", "/y", {}, "", ""},
        cfg_case{"LastWins", "KESTAL=/a\nKESTAL =/b\n", "/b", {}, "", ""},
        cfg_case{"TabLineIgnored", "KESTAL=/a\n\tKESTAL=/b\n", "/a", {}, "", ""},
        cfg_case{"SysopCapitalised", "KESTAL=/k\n" + NET1, "/k", {}, "hsysop1", "John Smith"},
        cfg_case{"LocalSysopWords", "KESTAL=/k\n" + NET1, "/k", {}, "lsysop1", "Ann O'brien-smith"},
        cfg_case{"TagKeptAsWritten", "KESTAL=/k\n" + NET1, "/k", {}, "htag1", "Hub  Net"},
        cfg_case{"NoDigitIsNetworkZero",
                 "KESTAL=/k\nHSYSOP=a b\nHTAG0=t\nLSYSOP0=c\nLTAG=d\n",
                 "/k",
                 {},
                 "hsysop0",
                 "A B"},
        cfg_case{"TwoDigitIndexIgnored", "KESTAL=/k\nHTAG12=x\n", "/k", {}, "htag1", ""},
        cfg_case{"ConfTwoNumbers", "KESTAL=/k\n" + names(0) + "CONF=5,20\n", "/k", {{5, 20, 0}}, "", ""},
        cfg_case{"ConfOneNumberIgnored", "KESTAL=/k\nCONF=5\n", "/k", {}, "", ""},
        cfg_case{"ConfSpaced", "KESTAL=/k\n" + names(3) + "CONF = 7 , 12 , 3\n", "/k", {{7, 12, 3}}, "", ""},
        cfg_case{
            "ConfTrailingText", "KESTAL=/k\n" + names(1) + "conf=3x,4 ; news,1 net\n", "/k", {{3, 4, 1}}, "", ""},
        cfg_case{"ConfOrderKept",
                 "KESTAL=/k\n" + names(0) + "CONF=2,1\nCONF=1,1\n",
                 "/k",
                 {{2, 1, 0}, {1, 1, 0}},
                 "",
                 ""},
        // The netmail conference's row comes after the CONF rows, wherever
        // its line is; the last NETMAIL line counts.
        cfg_case{"NetmailRowLast",
                 "KESTAL=/k\n" + NET1 + "netmail = 9,1\nCONF=2,20,1\nNETMAIL=4,1\n",
                 "/k",
                 {{2, 20, 1}, {4, 0, 1}},
                 "",
                 ""},
        cfg_case{"NetmailEmptyIsNone",
                 "KESTAL=/k\nLSYSOP=a\nHSYSOP=b\nHTAG=c\nLTAG=d\nNETMAIL=4\nNETMAIL=\n",
                 "/k",
                 {},
                 "",
                 ""},
        cfg_case{"NoAppendAnyCase", "KESTAL=/k\nnoappend\n", "/k", {}, "noappend", "1"},
        cfg_case{"NoAppendWithTextIgnored", "KESTAL=/k\nNOAPPEND now\n", "/k", {}, "noappend", "0"},
        cfg_case{"StripNulls", "KESTAL=/k\n  StripNulls  \n", "/k", {}, "stripnulls", "1"},
        cfg_case{"CtrlAKeepAnyCase", "KESTAL=/k\nctrla = keep\n", "/k", {}, "ctrla", "1"},
        cfg_case{"CtrlAStripByDefault", "KESTAL=/k\n", "/k", {}, "ctrla", "0"},
        cfg_case{"CtrlAEmptyIsTheDefault", "KESTAL=/k\nCTRLA=KEEP\nCTRLA=\n", "/k", {}, "ctrla",
                 "0"},
        cfg_case{"Utf8AutoByDefault", "KESTAL=/k\n", "/k", {}, "utf8", "1"},
        cfg_case{"Utf8No", "KESTAL=/k\nUtf8=No\n", "/k", {}, "utf8", "0"},
        cfg_case{"Bulletin",
                 "KESTAL=/k\nBULLETIN = /b/report.txt \n",
                 "/k",
                 {},
                 "bulletin",
                 "/b/report.txt"},
        cfg_case{"CrLfAndCtrlZ",
                 "KESTAL=/k\r\n" + names(0) + "CONF=1,2\r\n\x1a"
                 "CONF=3,4\r\n",
                 "/k",
                 {{1, 2, 0}},
                 "",
                 ""},
        cfg_case{"LongPathKeptWhole", "KESTAL=" + LONG_PATH + "\n", LONG_PATH, {}, "", ""},
        cfg_case{"LongTagCutTo80",
                 "KESTAL=/k\nHSYSOP=a\nHTAG=" + std::string(100, 't') + "\nLSYSOP=b\nLTAG=c\n",
                 "/k",
                 {},
                 "htag0",
                 std::string(80, 't')},
        // The rest of a long comment is the comment's, not a line of its own.
        cfg_case{"LongCommentIsOneLine",
                 "KESTAL=/k\n" + names(0) + std::string(127, '#') + "CONF=9,9\nCONF=1,2\n",
                 "/k",
                 {{1, 2, 0}},
                 "",
                 ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Fatal conditions, run in a child whose standard output goes where the
// death test looks.
void read_to_stderr() {
    // Descriptor 1 becomes a copy of 2, because a death test matches only standard error. The
    // change stays in the child and does not reach the parent's output.
    dup2(2, 1);
    read_lobrax_cfg();
}

TEST(ConfigFatal, Messages) {
    // message is a regular expression looked for anywhere in the output. One name of a network is
    // enough to require the other three: LTAG3 alone is answered with HSYSOP3, the first one
    // missing. Network numbers 10 and -1 are both out of range.
    struct fatal_case {
        std::string text, message;
    } cases[] = {
        {"KESTAL  = /x\n", "Kestal main directory not specified!"},
        {"KESTAL=/k\nHSYSOP2=a\nHTAG2=b\nLSYSOP2=c\n", "LTAG2 not specified!"},
        {"KESTAL=/k\nLTAG3=a\n", "HSYSOP3 not specified!"},
        {"KESTAL=/k\nCONF=5,20,10\n",
         "Invalid Network Number in CONF Declaration!\n\nABC.CFG line 2: CONF=5,20,10\n\n"},
        {"KESTAL=/k\nCONF=5,20,-1\n", "Invalid Network Number in CONF Declaration!"},
    };
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    for (const auto &c : cases) {
        // The threadsafe style starts the test program again for the child and runs this test up
        // to the EXPECT_EXIT, so the child builds a directory and host_id of its own here.
        cfg_dir d(c.text);
        EXPECT_EXIT(read_to_stderr(), ::testing::ExitedWithCode(1), c.message) << c.text;
    }
}

TEST(ConfigFatal, MoreThan255ConfLinesAreRefused) {
    std::string text = "KESTAL=/k\n";
    // 256 rows, CONF=1,0 to CONF=1,255, are one more than the limit. Network 0 has no names here
    // either, so the count has to be refused before the missing names are.
    for (int i = 0; i < 256; i++) text += "CONF=1," + std::to_string(i) + "\n";
    cfg_dir d(text);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(read_to_stderr(), ::testing::ExitedWithCode(1), "Too many CONF declarations");
}

// A row on a network without its names would address the hub's sysop as
// nobody and sign with an empty tagline: refused, naming the line and the
// names to set. A network with its names, and one no row uses, are fine.
TEST(ConfigFatal, ConfOnANetworkWithoutNamesIsRefused) {
    struct {
        std::string text, message;
    } cases[] = {
        {"KESTAL=/k\nCONF=1,1,7\n",
         "\nABC.CFG line 2: CONF=1,1,7 is on network 7, which has none of its names: set HSYSOP7 "
         "and HTAG7 \\(the hub's sysop and tagline\\) and LSYSOP7 and LTAG7 \\(this board's\\) in "
         "ABC.CFG.\n\n"},
        {"KESTAL=/k\n" + names(1) + ";\n  conf = 2,20\n", "ABC.CFG line 7: conf = 2,20 is on network 0"},
    };
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    for (const auto &c : cases) {
        cfg_dir d(c.text);
        EXPECT_EXIT(read_to_stderr(), ::testing::ExitedWithCode(1), c.message) << c.text;
    }
    // Accepted, so it can be read in this process: a refusal would end the whole test program.
    // Network 7 has its names, and network 2 has names but no row.
    cfg_dir ok("KESTAL=/k\n" + names(7) + "CONF=1,1,7\n" + names(2));
    read_lobrax_cfg();
    EXPECT_EQ(NCONFS, 1);
}

TEST(ConfigRead, ShippedExampleIsAccepted) {
    // Reads the example from the source tree under the name ABC.CFG. A change to its KESTAL, rows,
    // HTAG1 or NOAPPEND has to be followed here.
    cfg_dir d(read_file(fs::path(LOBRAX_SOURCE_DIR) / "doc" / "HUB.CFG"));
    read_lobrax_cfg();
    EXPECT_EQ(std::string(vorpex_dir), "/srv/kestal");
    EXPECT_EQ(NCONFS, 3);
    EXPECT_EQ(std::string(host_tag[1]), "Relay Hub");
    EXPECT_EQ(no_append, 0);
}

// Every value a key sets, as text: what one configuration leaves behind is
// seen in another's reading.
std::string conf_list() {
    std::string s;
    for (const row &r : conf_rows())
        s += std::to_string(r.local) + "," + std::to_string(r.hub) + "," + std::to_string(r.net) +
             " ";
    return s;
}

// A key's line, a way to read the setting it fills, and the values expected. value is a function
// because the globals change between checks and must be read afresh at each one.
struct key_case {
    const char *line;                   // in the first configuration
    std::function<std::string()> value; // what the key sets
    std::string first, unset;           // after the first; when not set
};

const std::vector<key_case> &every_key() {
    // Built on the first call and shared afterwards. The rows depend on one another, as their
    // lines are joined into one file: CONF and NETMAIL both use network 1, so dropping one of its
    // four names makes the read fatal, and the CONF row expects the 9,0,1 that NETMAIL adds. A
    // first value must differ from the unset one, or a leftover would go unnoticed; UTF8 is on by
    // default, so its line says NO.
    static const std::vector<key_case> cases = {
        {"KESTAL=/first", [] { return std::string(vorpex_dir); }, "/first", "/second"},
        {"HSYSOP1=hub op", [] { return std::string(host_sysop[1]); }, "Hub Op", ""},
        {"HTAG1=Hub Tag", [] { return std::string(host_tag[1]); }, "Hub Tag", ""},
        {"LSYSOP1=local op", [] { return std::string(local_sysop[1]); }, "Local Op", ""},
        {"LTAG1=Local Tag", [] { return std::string(local_tag[1]); }, "Local Tag", ""},
        {"BULLETIN=/r.txt", [] { return std::string(bulletin); }, "/r.txt", ""},
        {"NOAPPEND", [] { return std::to_string(no_append); }, "1", "0"},
        {"STRIPNULLS", [] { return std::to_string(strip_nulls); }, "1", "0"},
        // The NETMAIL row comes after the CONF rows.
        {"CONF=5,50,1", conf_list, "5,50,1 9,0,1 ", ""},
        {"HEADERS=NO", [] { return std::to_string(no_headers); }, "1", "0"},
        {"QWKE=YES", [] { return std::to_string(qwke_lines); }, "1", "0"},
        {"QWKID=MYBBS", [] { return std::string(qwk_id); }, "MYBBS", ""},
        {"KLUDGES=KEEP", [] { return std::to_string(kludges_keep); }, "1", "0"},
        {"CTRLA=KEEP", [] { return std::to_string(ctrla_keep); }, "1", "0"},
        {"UTF8=NO", [] { return std::to_string(utf8_guess); }, "0", "1"},
        {"HUBURL=ftp://hub.example/", [] { return std::string(hub_url); }, "ftp://hub.example/",
         ""},
        {"HUBUSER=node", [] { return std::string(hub_user); }, "node", ""},
        {"HUBPASSFILE=/pass", [] { return std::string(hub_passfile); }, "/pass", ""},
        {"HUBTIMEOUT=5", [] { return std::to_string(hub_timeout); }, "5", "-1"},
        {"HUBRETRY=2", [] { return std::to_string(hub_retry); }, "2", "-1"},
        {"HUBROUNDS=3", [] { return std::to_string(hub_rounds); }, "3", "-1"},
        {"HUBINSECURE=YES", [] { return std::to_string(hub_insecure); }, "1", "0"},
        {"HUBDEADLINE=60", [] { return std::to_string(hub_deadline); }, "60", "-1"},
        {"HUBMINRATE=10", [] { return std::to_string(hub_minrate); }, "10", "-1"},
        {"HUBMAXSIZE=2K", [] { return std::to_string(hub_maxsize); }, "2048", "-1"},
        {"NETMAIL=9,1",
         [] { return std::to_string(netmail_conf) + "," + std::to_string(netmail_net); }, "9,1",
         "0,0"},
        {"HUBCTL=CTRL", [] { return std::string(hub_ctl); }, "CTRL", ""},
    };
    return cases;
}

// A run that reads a second configuration (and cfg_reset) keeps nothing of
// the first: every key's value is the second's, or the value of a key not set.
TEST(ConfigRead, SecondConfigurationKeepsNothingOfTheFirst) {
    std::string first;
    for (const key_case &c : every_key()) first += std::string(c.line) + "\n";
    cfg_dir d(first);
    read_lobrax_cfg();
    for (const key_case &c : every_key()) EXPECT_EQ(c.value(), c.first) << c.line;
    EXPECT_NE(conf_where(0), "");

    // Replaces the file in the directory that is still current. cfg_reset is not called in
    // between, so read_lobrax_cfg has to clear the old settings itself.
    write_file(d.dir / "ABC.CFG", "KESTAL=/second\n");
    read_lobrax_cfg();
    for (const key_case &c : every_key()) EXPECT_EQ(c.value(), c.unset) << "after " << c.line;
    EXPECT_EQ(conf_where(0), "");

    // Loads the first configuration again from a second directory, this time to try cfg_reset
    // alone. It is destroyed before d, so the current directory goes back by way of d's.
    cfg_dir again(first);
    read_lobrax_cfg();
    EXPECT_NE(cfg_digest, 0u);
    cfg_reset();
    EXPECT_EQ(cfg_digest, 0u);
    EXPECT_STREQ(vorpex_dir, "");
    for (const key_case &c : every_key()) {
        // KESTAL is left out because its unset column holds /second, the second file's value,
        // while a reset leaves it empty. rfind from position 0 tests for a prefix.
        if (std::string(c.line).rfind("KESTAL", 0) != 0) {
            EXPECT_EQ(c.value(), c.unset) << "reset after " << c.line;
        }
    }
}

// The call's checks of its keys, in the file's order of keys (HUBTIMEOUT is
// said before HUBMAXSIZE wherever its line is); the other programs take any
// value.
TEST(ConfigRead, CallRefusesValuesOutOfRange) {
    // An empty key means the call accepts the text. Values sit at the edges: 86400 seconds passes
    // and 86401 does not, 1024M passes and 1025M does not, and 1023 is one byte short of 1K.
    struct {
        std::string text, key, why;
    } cases[] = {
        {"", "", ""},
        {"HUBTIMEOUT=1\nHUBTIMEOUT=86400\n", "", ""},
        {"HUBTIMEOUT=0\n", "HUBTIMEOUT", "must be a number of seconds from 1 to 86400."},
        {"HUBTIMEOUT=86401\n", "HUBTIMEOUT", "must be a number of seconds from 1 to 86400."},
        {"HUBRETRY=20\n", "", ""},
        {"HUBRETRY=21\n", "HUBRETRY", "must be a number of attempts from 1 to 20."},
        {"HUBROUNDS=50\n", "", ""},
        {"HUBROUNDS=0\n", "HUBROUNDS", "must be a number of rounds from 1 to 50."},
        {"HUBINSECURE=NO\n", "", ""},
        {"HUBINSECURE=MAYBE\n", "HUBINSECURE", "must be YES or NO."},
        {"HUBDEADLINE=soon\n", "HUBDEADLINE", "must be a number of seconds from 1 to 86400."},
        {"HUBMINRATE=0\n", "", ""},
        {"HUBMINRATE=1000000001\n", "HUBMINRATE",
         "must be a number of bytes a second (0: no minimum)."},
        {"HUBMAXSIZE=1K\nHUBMAXSIZE=1024M\n", "", ""},
        {"HUBMAXSIZE=1023\n", "HUBMAXSIZE", "must be a size from 1K to 1024M (bytes, K or M)."},
        {"HUBMAXSIZE=1025M\n", "HUBMAXSIZE", "must be a size from 1K to 1024M (bytes, K or M)."},
        {"HUBMAXSIZE=0\nHUBTIMEOUT=0\n", "HUBTIMEOUT",
         "must be a number of seconds from 1 to 86400."},
    };
    for (const auto &c : cases) {
        cfg_dir d("KESTAL=/k\n" + c.text);
        read_lobrax_cfg();
        const char *key = nullptr, *why = nullptr;
        bool refused = cfg_call_refusal(&key, &why);
        EXPECT_EQ(refused, !c.key.empty()) << c.text;
        if (refused) {
            EXPECT_EQ(std::string(key), c.key) << c.text;
            EXPECT_EQ(std::string(why), c.why) << c.text;
        }
    }
}

// The hub ID of every program's command line: upper-cased, spaces around it
// stripped, then it must be short and plain; a refused one leaves host_id.
TEST(HubId, TakenAsEveryProgramTakesIt) {
    // The longest ID that fits, with one place left for the terminating null. Spaces are stripped
    // before the length is judged, so this ID with a space on each side still passes.
    const std::string longest(HOST_ID_LEN - 1, 'x');
    struct {
        std::string arg;
        hub_id_problem problem;
        std::string host_id;
    } cases[] = {
        {"abc", HUB_ID_OK, "ABC"},
        {"  Hub1 ", HUB_ID_OK, "HUB1"},
        {"a!#$%&'()-@^_`{}~z", HUB_ID_OK, "A!#$%&'()-@^_`{}~Z"},
        {longest, HUB_ID_OK, std::string(HOST_ID_LEN - 1, 'X')},
        {" " + longest + " ", HUB_ID_OK, std::string(HOST_ID_LEN - 1, 'X')},
        {longest + "x", HUB_ID_TOO_LONG, "KEPT"},
        {"", HUB_ID_NOT_PLAIN, "KEPT"},
        {"   ", HUB_ID_NOT_PLAIN, "KEPT"},
        {"other/HUB", HUB_ID_NOT_PLAIN, "KEPT"},
        {"HUB.CFG", HUB_ID_NOT_PLAIN, "KEPT"},
        {"A B", HUB_ID_NOT_PLAIN, "KEPT"},
        {"..", HUB_ID_NOT_PLAIN, "KEPT"},
        {"\xc3\xa9", HUB_ID_NOT_PLAIN, "KEPT"},
    };
    for (const auto &c : cases) {
        // Set anew for each case, so a refused ID can be seen to leave it alone rather than keep
        // an ID accepted earlier.
        strcpy(host_id, "KEPT");
        EXPECT_EQ(take_hub_id(c.arg.c_str()), c.problem) << c.arg;
        EXPECT_EQ(std::string(host_id), c.host_id) << c.arg;
    }
}

TEST(StringHelpers, Table) {
    // caps is the result of both helpers in turn. A space starts a new word, but an apostrophe, a
    // hyphen or a tab does not, and the bytes of a non-ASCII character pass unchanged.
    struct {
        const char *in, *spaces, *caps;
    } cases[] = {
        {"  JOHN q. PUBLIC  ", "JOHN q. PUBLIC", "John Q. Public"},
        {"RE: HELLO WORLD", "RE: HELLO WORLD", "Re: Hello World"},
        {"JOHN O'BRIEN-SMITH", "JOHN O'BRIEN-SMITH", "John O'brien-smith"},
        {"     ", "", ""},
        {"", "", ""},
        {"\xc4\x80X\tY", "\xc4\x80X\tY", "\xc4\x80x\ty"},
    };
    for (const auto &c : cases) {
        char buf[64];
        // The helpers write into the text they are given, so they get a copy; a string literal
        // must not be written to. A new row has to fit the 64 bytes.
        strcpy(buf, c.in);
        EXPECT_STREQ(strip_spaces(buf), c.spaces);
        EXPECT_STREQ(initial_caps(buf), c.caps);
    }
    char nl[] = "line\n", empty[] = "", two[] = "a\n\n";
    EXPECT_STREQ(strip_newline(nl), "line");
    EXPECT_STREQ(strip_newline(empty), "");
    EXPECT_STREQ(strip_newline(two), "a\n");
}

TEST(StringHelpers, Atoi) {
    struct {
        const char *s;
        // What 16 signed bits hold: 100000 is 0x186A0, whose low half 0x86A0 is 34464, and 34464 -
        // 65536 = -31072. In the same way -32769 wraps round to 32767.
        int16_t v;
    } cases[] = {
        // Leading white space, a sign, digits up to the first non-digit.
        {" \t\n+12x", 12},
        {"\v\f\r7", 7},
        {"  42", 42},
        {"12 34", 12},
        {"-7", -7},
        {"-1", -1},
        {"-0", 0},
        {"32767", 32767},
        // Nothing to convert.
        {"", 0},
        {"abc", 0},
        {"+", 0},
        {"- 5", 0},
        // The value keeps its low 16 bits, as the board's conversion does.
        {"32768", -32768},
        {"65535", -1},
        {"65536", 0},
        {"65537", 1},
        {"100000", -31072},
        {"-32769", 32767},
        {"4294967297", 1},      // past 32 bits too
        {"99999999999", -6145}, // 0x174876E7FF, low half 0xE7FF
    };
    for (const auto &c : cases) EXPECT_EQ(lobrax_atoi(c.s), c.v) << c.s;
}

} // namespace
