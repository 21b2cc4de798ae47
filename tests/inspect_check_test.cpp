// lobrax-inspect check on damaged boards: each damage is reported naming its
// file and record, nothing else is blamed, nothing is written, and no command
// crashes on it. What an interrupted import legitimately leaves is not reported.
#include "gen_board.h"
#include "test_util.h"

#include "umess.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

#include "inspect_util.h"
#include <map>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using inspect_test::inspect;

// Splits on newlines. A trailing newline adds no empty last element, and an empty string gives an
// empty vector, so the tests can take an empty result to mean that nothing was printed.
std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Maps each path under dir to its contents, with "<dir>" for whatever is not a regular file.
// Comparing two snapshots thus shows files created, removed, renamed or changed, but not a mere
// change of timestamp or permissions.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
    std::map<std::string, std::string> m;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        m[e.path().string()] = e.is_regular_file() ? tu::read_file(e.path()) : "<dir>";
    return m;
}

// Conference 1: messages 1-3; conference 2: 1-2; three users.
gen_board fixture() {
    // The messages go in grouped by conference, and the damage cases count on these totals: three
    // header records in M0001.PTR, two in M0002.PTR and three users.
    gen_board b;
    b.confs = {{"One"}, {"Two", 1}};
    b.users = {{"John Smith"}, {"Mary Jones"}, {"Pat Lee"}};
    for (int i = 0; i < 3; i++)
        b.messages.push_back({1,
                              0,
                              "03/01/95 10:00",
                              "John Smith",
                              "Mary Jones",
                              "Subject " + std::to_string(i),
                              {"Text of message", "number one"}});
    for (int i = 0; i < 2; i++)
        b.messages.push_back({2, 0, "03/02/95 11:00", "Mary Jones", "All", "Net", {"Hello"}});
    return b;
}

// A fresh copy of the fixture in its own temporary directory, with helpers to damage it. The
// members are initialised in declaration order and each path is built from the one before, so tmp
// must stay first and mwork last.
struct board {
    tu::temp_dir tmp;
    fs::path kestal = tmp / "KESTAL";
    fs::path mwork = kestal / "MWORK";
    board() { write_board(kestal, fixture()); }
    // Names a file inside MWORK. SYSDAT1.DAT lies one level up, so the cases that damage it go
    // through b.kestal instead.
    fs::path operator/(const std::string &name) const { return mwork / name; }

    // Reads the whole file as records of T, lets f change the vector and writes it back. f may
    // also change the number of records, as the IndexShiftedByOne case does with erase. T has to
    // be spelled out by the caller, because it cannot be deduced from a generic lambda.
    template <typename T>
    void edit(const std::string &file, std::function<void(std::vector<T> &)> f) {
        auto v = tu::read_records<T>(mwork / file);
        f(v);
        tu::write_records(mwork / file, v);
    }
    // Overwrites bytes in place from position at. The file keeps its size as long as at plus the
    // length of bytes stays within it; an at beyond the end makes replace throw.
    void patch(const fs::path &file, size_t at, const std::string &bytes) {
        std::string d = tu::read_file(file);
        d.replace(at, bytes.size(), bytes);
        tu::write_file(file, d);
    }
    void resize(const fs::path &file, size_t n) { fs::resize_file(file, n); }
    // Text offset of the k-th header record of a conference, with k counted from 1: offset(1, 2)
    // reads M0001.PTR and takes element 1. The file is read anew on each call, so call this before
    // damaging the headers.
    int32_t offset(int conf, int k) {
        char name[16];
        snprintf(name, sizeof name, "M%04d.PTR", conf);
        return tu::read_records<messptr>(mwork / name)[size_t(k - 1)].offset;
    }
};

// The two bytes of v in the host's byte order, used to overwrite the length that opens a text
// entry.
std::string u16(uint16_t v) {
    return std::string(reinterpret_cast<const char *>(&v), 2);
}

// The first line of a view's standard error that is no note of ours naming
// one of the files; "" when there is none.
std::string blaming_others(const std::string &err, const std::vector<std::string> &files) {
    // A line passes only if it has the program's prefix and contains one of the names anywhere in
    // it. With an empty list, any line at all is returned. Because the match is by substring, a
    // partial name such as "MWORK/M0001." covers every file that begins so.
    for (const auto &l : lines_of(err))
        if (l.rfind("lobrax-inspect: ", 0) != 0 ||
            std::none_of(files.begin(), files.end(),
                         [&](const std::string &f) { return l.find(f) != std::string::npos; }))
            return l;
    return "";
}

// One row of the table below. The strings in expect are prefixes, so a row can stop before a value
// that depends on the layout, such as an offset or a crc. A view in fails is written as the test
// labels it: the command, then its last argument if it has more than the board path, as in "text
// 2".
struct damage_case {
    const char *name;
    std::function<void(board &)> damage;
    std::vector<std::string> expect; // each must start one of the reported lines
    std::vector<std::string> files;  // every reported line must name one of these first
    std::string fails = {};          // the one view that meets the damage ("" for none)
};

const damage_case CASES[] = {
    {"TruncatedMconf",
     [](board &b) { b.resize(b / "MCONF.DAT", 150); },
     {"MWORK/MCONF.DAT: 150 bytes is not a whole number of 100-byte records"},
     {"MWORK/MCONF.DAT"}},
    {"MissingMconf",
     [](board &b) { fs::remove(b / "MCONF.DAT"); },
     {"MWORK/MCONF.DAT: missing"},
     {"MWORK/MCONF.DAT"},
     "confs"},
    {"ShortSysdat",
     [](board &b) { b.resize(b.kestal / "SYSDAT1.DAT", 100); },
     {"SYSDAT1.DAT: 100 bytes, short of the 256-byte system record"},
     {"SYSDAT1.DAT"}},
    {"MissingSysdat",
     [](board &b) { fs::remove(b.kestal / "SYSDAT1.DAT"); },
     {"SYSDAT1.DAT: missing"},
     {"SYSDAT1.DAT"}},
    {"OffsetPastTheTextFile",
     [](board &b) { b.edit<messptr>("M0001.PTR", [](auto &v) { v[1].offset = 100000; }); },
     {"MWORK/M0001.PTR record 2: message 2: text offset 100000 is past the end of "
      "MWORK/M0001.TXT"},
     {"MWORK/M0001.PTR"},
     "text 2"},
    {"NegativeOffset",
     [](board &b) { b.edit<messptr>("M0001.PTR", [](auto &v) { v[0].offset = -5; }); },
     {"MWORK/M0001.PTR record 1: message 1: text offset -5 is negative"},
     {"MWORK/M0001.PTR"},
     "text 1"},
    {"DamagedTextStream",
     [](board &b) { b.patch(b / "M0001.TXT", size_t(b.offset(1, 2)) + 2, "\x09"); },
     {"MWORK/M0001.PTR record 2: message 2: text entry at "},
     {"MWORK/M0001.PTR"},
     "text 2"},
    {"EntryLengthTooLarge",
     [](board &b) { b.patch(b / "M0001.TXT", size_t(b.offset(1, 1)), u16(60000)); },
     {"MWORK/M0001.PTR record 1: message 1: text entry at 0 claims 60000 bytes, more than "
      "35256"},
     {"MWORK/M0001.PTR"},
     "text 1"},
    {"EntryRunsPastTheEnd",
     [](board &b) {
         // Message 3 is the last of conference 1, so its entry ends the file. Less the 2 length
         // bytes, size - at - 2 bytes are left; claiming one more is the smallest overrun. With at
         // 100 and a size of 150, 48 bytes remain and 49 are claimed.
         size_t at = size_t(b.offset(1, 3));
         uint16_t len = uint16_t(fs::file_size(b / "M0001.TXT") - at - 2 + 1);
         b.patch(b / "M0001.TXT", at, u16(len));
     },
     {"MWORK/M0001.PTR record 3: message 3: text entry at "},
     {"MWORK/M0001.PTR"},
     "text 3"},
    {"IndexNumbersOutOfOrder",
     [](board &b) { b.edit<messidx>("M0001.IDX", [](auto &v) { std::swap(v[0], v[1]); }); },
     {"MWORK/M0001.IDX record 1: number 2, but header record 1 has 1",
      "MWORK/M0001.IDX record 2: number 1, but header record 2 has 2",
      "MWORK/M0001.IDX record 2: number 1 is not above the previous one, 2"},
     {"MWORK/M0001.IDX"}},
    {"HeaderNumbersOutOfOrder",
     [](board &b) {
         // The headers now run 1, 3, 2, so record 3 is the one that falls below its predecessor.
         b.edit<messptr>("M0001.PTR", [](auto &v) { std::swap(v[1], v[2]); });
         // The index gets the same swap so that it still agrees with the headers record by record.
         // Otherwise the check would also report mismatched numbers, as in IndexNumbersOutOfOrder,
         // and not just the order.
         b.edit<messidx>("M0001.IDX", [](auto &v) { std::swap(v[1], v[2]); });
     },
     {"MWORK/M0001.PTR record 3: message number 2 is not above the previous one, 3",
      "MWORK/M0001.IDX record 3: number 2 is not above the previous one, 3"},
     {"MWORK/M0001.PTR", "MWORK/M0001.IDX"}},
    {"IndexShorterThanHeaders",
     [](board &b) { b.resize(b / "M0001.IDX", 2 * sizeof(messidx)); },
     {"MWORK/M0001.IDX: 2 records, but MWORK/M0001.PTR has 3"},
     {"MWORK/M0001.IDX"}},
    {"IndexLongerThanHeaders",
     [](board &b) { b.resize(b / "M0002.PTR", sizeof(messptr)); },
     {"MWORK/M0002.IDX: 2 records, but MWORK/M0002.PTR has 1"},
     {"MWORK/M0002.IDX"}},
    // What an import cut between a header and its index record leaves once
    // a node has posted: a record of zeros, or the index shifted by one.
    {"IndexRecordOfZeros",
     [](board &b) { b.edit<messidx>("M0001.IDX", [](auto &v) { v[1] = messidx{}; }); },
     {"MWORK/M0001.IDX record 2: a record of zeros, but header record 2 is message 2",
      "MWORK/M0001.IDX record 2: number 0 is not above the previous one, 1"},
     {"MWORK/M0001.IDX"}},
    {"IndexShiftedByOne",
     [](board &b) { b.edit<messidx>("M0001.IDX", [](auto &v) { v.erase(v.begin() + 1); }); },
     {"MWORK/M0001.IDX: 2 records, but MWORK/M0001.PTR has 3",
      "MWORK/M0001.IDX record 2: number 3, but header record 2 has 2 (the number of the next "
      "header)"},
     {"MWORK/M0001.IDX"}},
    {"IndexCrcOfAnotherName",
     [](board &b) {
         // Only the header changes. The index record keeps the crc of the old name, and the check
         // lays the mismatch on the index file.
         b.edit<messptr>("M0002.PTR", [](auto &v) { strcpy(v[1].from, "Someone Else"); });
     },
     {"MWORK/M0002.IDX record 2: fromcrc "},
     {"MWORK/M0002.IDX"}},
    {"NumberAboveHighest",
     [](board &b) { b.edit<messconf>("MCONF.DAT", [](auto &v) { v[0].highest = 2; }); },
     {"MWORK/M0001.PTR record 3: message number 3 is above the conference's highest, 2"},
     {"MWORK/M0001.PTR"}},
    {"HeaderFileCutMidRecord",
     [](board &b) { b.resize(b / "M0002.PTR", 2 * sizeof(messptr) - 10); },
     {"MWORK/M0002.PTR: 306 bytes is not a whole number of 158-byte records",
      "MWORK/M0002.IDX: 2 records, but MWORK/M0002.PTR has 1"},
     {"MWORK/M0002.PTR", "MWORK/M0002.IDX"}},
    {"TextFileMissing",
     [](board &b) { fs::remove(b / "M0002.TXT"); },
     {"MWORK/M0002.TXT: missing"},
     {"MWORK/M0002.TXT"}},
    {"UserIndexPastUsersDat",
     [](board &b) { b.edit<userindex>("USERS.IDX", [](auto &v) { v[1].n = 9; }); },
     {"MWORK/USERS.IDX record 2: user record 9 is outside MWORK/USERS.DAT (3 records)"},
     {"MWORK/USERS.IDX"}},
    {"UserIndexUnsorted",
     [](board &b) { b.edit<userindex>("USERS.IDX", [](auto &v) { std::swap(v[0], v[2]); }); },
     {"MWORK/USERS.IDX record 2: crc ", "MWORK/USERS.IDX record 3: crc "},
     {"MWORK/USERS.IDX"}},
    {"UserIndexCutMidRecord",
     [](board &b) { b.resize(b / "USERS.IDX", 3 * sizeof(userindex) - 1); },
     {"MWORK/USERS.IDX: 17 bytes is not a whole number of 6-byte records"},
     {"MWORK/USERS.IDX"}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const damage_case &c, std::ostream *os) {
    *os << c.name;
}

class DamagedBoard : public ::testing::TestWithParam<damage_case> {};

TEST_P(DamagedBoard, IsReportedPreciselyAndNothingCrashes) {
    const damage_case &c = GetParam();
    board b;
    // The undamaged board must pass first, so that a complaint below can only come from the
    // damage.
    ASSERT_EQ(inspect({"check", b.kestal.string()}).status, 0);
    c.damage(b);
    // Taken after the damage and before the next run, so that the comparison at the end covers the
    // check and all the views.
    auto before = snapshot(b.tmp.path);

    auto r = inspect({"check", b.kestal.string()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto lines = lines_of(r.out);
    EXPECT_FALSE(lines.empty());
    // rfind with position 0 is a starts-with test. This loop demands that each expected line is
    // there; the next one limits what else may be.
    for (const auto &want : c.expect)
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.rfind(want, 0) == 0; }))
            << "missing: " << want << "\nin:\n"
            << r.out;
    for (const auto &l : lines)
        EXPECT_TRUE(std::any_of(c.files.begin(), c.files.end(),
                                [&](const std::string &f) {
                                    // The name must be followed by a colon (a remark on the whole
                                    // file) or a space (one on a record), so a longer name that
                                    // merely begins the same does not pass.
                                    return l.rfind(f + ":", 0) == 0 || l.rfind(f + " ", 0) == 0;
                                }))
            << "blames another file: " << l;

    // The views only read. The one that meets the damage ends 1 with a line
    // that names the damaged file; the others show the board, perhaps with a
    // word about the damage, never about another file.
    for (std::vector<std::string> args : {std::vector<std::string>{"confs", b.kestal.string()},
                                          {"msgs", b.kestal.string(), "1"},
                                          {"msgs", b.kestal.string(), "2"},
                                          {"text", b.kestal.string(), "1", "1"},
                                          {"text", b.kestal.string(), "1", "2"},
                                          {"text", b.kestal.string(), "1", "3"}}) {
        // Gives "confs", "msgs 1" or "text 2": the last argument is the conference for msgs but
        // the message number for text.
        std::string view = args[0] + (args.size() > 2 ? " " + args.back() : "");
        SCOPED_TRACE(view);
        auto o = inspect(args);
        // No label is ever empty, so a case with an empty fails expects every view to end 0.
        EXPECT_EQ(o.status, view == c.fails ? 1 : 0) << o.err;
        if (view == c.fails) {
            EXPECT_NE(o.err, "");
        }
        // Checked for views that succeed as well, since they may still print a warning.
        EXPECT_EQ(blaming_others(o.err, c.files), "");
    }
    EXPECT_EQ(snapshot(b.tmp.path), before);
}

// The names become part of the test names, so they must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Cases, DamagedBoard, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// What a killed import or an emptied conference leaves is no problem.
TEST(CleanBoard, LegitimateStatesAreNotReported) {
    const std::pair<const char *, std::function<void(board &)>> states[] = {
        {"orphan entry and a cut one after the last",
         [](board &b) {
             // Appends one whole entry and the first half of another behind the last one in use.
             // No header points at either, and the existing offsets stay valid.
             std::string t = tu::read_file(b / "M0001.TXT");
             std::string e = text_entry({"never", "pointed at"});
             tu::write_file(b / "M0001.TXT", t + e + e.substr(0, e.size() / 2));
         }},
        {"highest above the last message",
         [](board &b) { b.edit<messconf>("MCONF.DAT", [](auto &v) { v[1].highest = 50; }); }},
        {"conference without files",
         [](board &b) {
             // Writes the board again with a third conference that has no messages, then removes
             // that conference's files, so MCONF.DAT lists a conference with nothing on disk.
             gen_board g = fixture();
             g.confs.push_back({"Three"});
             write_board(b.kestal, g);
             for (const char *f : {"M0003.PTR", "M0003.IDX", "M0003.TXT", "M0003.WAT"})
                 fs::remove(b / f);
         }},
        {"no user files",
         [](board &b) {
             fs::remove(b / "USERS.DAT");
             fs::remove(b / "USERS.IDX");
         }},
        {"names in another case",
         [](board &b) {
             // The file goes first: b / name builds a path through MWORK, which is gone once the
             // directory is renamed.
             fs::rename(b / "M0001.PTR", b / "m0001.ptr");
             fs::rename(b.mwork, b.kestal / "mwork");
         }},
    };
    for (const auto &[what, change] : states) {
        SCOPED_TRACE(what);
        // A new board for each state, so the changes do not add up.
        board b;
        change(b);
        auto r = inspect({"check", b.kestal.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.rfind("Board OK: ", 0), 0u) << r.out;
    }
}

// Random damage of random files: every command ends 0 with nothing to say
// or 1 with its complaint, and a message that a view cannot show is one the
// check reports.
TEST(RandomDamage, ViewsFailOnlyWhereTheCheckFindsDamage) {
    const char *files[] = {"MCONF.DAT", "M0001.PTR", "M0001.IDX", "M0001.TXT",
                           "USERS.IDX", "USERS.DAT", "M0002.TXT"};
    // A fixed seed, with raw generator values reduced by % rather than a library distribution,
    // whose results may differ between implementations. A failing round can therefore be repeated
    // by its number.
    std::mt19937 rng(20260);
    for (int round = 0; round < 40; round++) {
        board b;
        // The three hits may land on the same file, so a later one can meet a file that an earlier
        // one emptied.
        for (int n = 0; n < 3; n++) {
            fs::path f = b / files[rng() % (sizeof files / sizeof *files)];
            std::string d = tu::read_file(f);
            switch (rng() % 3) {
            case 0: // overwrite a few bytes
                // The empty test keeps % from dividing by zero. The same position may be drawn
                // twice, so up to 8 bytes change.
                for (int k = 0; k < 8 && !d.empty(); k++) d[rng() % d.size()] = char(rng());
                break;
            case 1: // cut
                // The new size is between 0 and one less than the old, so a file that is not empty
                // always loses something.
                d.resize(d.empty() ? 0 : rng() % d.size());
                break;
            default: // append
                // Adds 0 to 299 bytes, so a record file may end in the middle of a record or gain
                // whole records of noise.
                for (int k = int(rng() % 300); k > 0; k--) d += char(rng());
            }
            tu::write_file(f, d);
        }
        SCOPED_TRACE(round);
        auto check = inspect({"check", b.kestal.string()});
        // Any other status means the tool did not end by itself in an orderly way; the sanitizers
        // are set to exit with 86 and 87 so that they show up here.
        ASSERT_TRUE(check.status == 0 || check.status == 1) << check.status << check.err;
        // The status and the "Board OK: " line must agree in both directions.
        EXPECT_EQ(check.status == 0, check.out.rfind("Board OK: ", 0) == 0) << check.out;
        // The files the check reports, by the names its lines start with.
        std::vector<std::string> reported;
        // The name ends at the first colon or space: "MWORK/M0001.PTR record 2: ..." yields
        // "MWORK/M0001.PTR". Repeated names do no harm in the search below.
        for (const auto &l : lines_of(check.out))
            if (l.rfind("MWORK/", 0) == 0 || l.rfind("SYSDAT1.DAT", 0) == 0)
                reported.push_back(l.substr(0, l.find_first_of(": ")));
        // A damaged conference file hides the conferences past its cut from
        // the check; the views read a conference's files all the same.
        if (std::count(reported.begin(), reported.end(), "MWORK/MCONF.DAT"))
            reported.push_back("MWORK/M0001.");
        // These views open conference 1 alone, which is why the allowance above needs to name only
        // the M0001 files.
        for (std::vector<std::string> args : {std::vector<std::string>{"confs", b.kestal.string()},
                                              {"msgs", b.kestal.string(), "1"},
                                              {"text", b.kestal.string(), "1", "2"}}) {
            SCOPED_TRACE(args[0]);
            auto o = inspect(args);
            EXPECT_TRUE(o.status == 0 || o.status == 1) << o.status << o.err;
            // Unlike in the table of cases, which view fails is not known beforehand; a failure
            // only has to explain itself and to name a file that the check reported.
            if (o.status == 1) {
                EXPECT_NE(o.err, "");
            }
            // What a view cannot show or warns of, the check has found.
            EXPECT_EQ(blaming_others(o.err, reported), "") << "but the check says:\n" << check.out;
        }
    }
}

} // namespace
