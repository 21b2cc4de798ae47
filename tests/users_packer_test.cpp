// A user packer beside a long import. A second real process (user_packer)
// stops the import at a known message by holding a lock the import takes
// there, changes the board's user files while it holds it (new files renamed
// over USERS.DAT, USERS.IDX and M0001.WAT, or the same files rewritten in
// place, the index through a shared mapping), and lets go. Every count and
// waiting mark the import makes must end in the files now at the names, on
// the user it belongs to, and nothing may go to a replaced file.
#include <gtest/gtest.h>

#include "crc.h"
#include "site_util.h"
#include "test_util.h"

namespace {

using namespace tu;

const std::vector<std::string> NAMES = {"Ann Able", "Bea Gone", "Cal Cole", "Dot Dunn",
                                        "Eve Earl", "Hal Held", "Ivy Inch", "Joe Jett"};
const std::string HELD = "Hal Held"; // in no message before PAUSE_AT
const std::string GONE = "Bea Gone"; // the user a packer removes
const std::string ADDED = "Ada New"; // the user a packer adds, in no message
constexpr int MESSAGES = 240, PAUSE_AT = 120;

int32_t first_count(const std::string &name) {
    for (size_t i = 0; i < NAMES.size(); i++)
        if (NAMES[i] == name) return int32_t(1000 * (i + 1));
    return 0;
}
int16_t first_mark(const std::string &name) {
    for (size_t i = 0; i < NAMES.size(); i++)
        if (NAMES[i] == name) return int16_t(10 * (i + 1));
    return 0;
}

std::string upper(std::string s) {
    for (char &c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Messages between the users and a stranger; the held user first sends and
// receives message PAUSE_AT (to itself), and takes part in later ones.
std::vector<qwk_msg> packet() {
    std::vector<qwk_msg> msgs;
    unsigned rng = 7;
    auto pick = [&](bool held_too) {
        for (;;) {
            rng = rng * 1103515245u + 12345u;
            size_t k = (rng >> 8) % (NAMES.size() + 1);
            std::string name = k == NAMES.size() ? "Sam Stranger" : NAMES[k];
            if (held_too || name != HELD) return name;
        }
    };
    for (int i = 1; i <= MESSAGES; i++) {
        qwk_msg m(10);
        std::string from = i == PAUSE_AT ? HELD : pick(i > PAUSE_AT);
        std::string to = i == PAUSE_AT ? HELD : pick(i > PAUSE_AT);
        m.from = upper(from);
        m.to = upper(to);
        m.subject = "P" + std::to_string(i);
        m.lines = {"Message " + std::to_string(i) + " from " + from + " to " + to};
        msgs.push_back(m);
    }
    return msgs;
}

// The messages of the packet from (or to) each name.
std::map<std::string, int> per_name(bool senders) {
    std::map<std::string, int> n;
    for (const qwk_msg &m : packet()) {
        for (const std::string &name : NAMES)
            if (upper(name) == (senders ? m.from : m.to)) n[name]++;
    }
    return n;
}

void make_site(const site &s) {
    gen_board b;
    b.confs.push_back({"Echo 1", 1});
    for (const std::string &name : NAMES)
        b.users.push_back({name, "Springfield", 10, first_count(name)});
    write_site(s, b, packet());
    std::vector<int16_t> marks;
    for (const std::string &name : NAMES) marks.push_back(first_mark(name));
    write_records(s.mwork() / "M0001.WAT", marks);
}

// Where the import writes message PAUSE_AT's text: found by importing the same
// packet into a copy of the site.
long text_offset_of_pause(const site &s) {
    site dry(s);
    run_result r = dry.lobrax("IMPORT");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const messptr &p : read_records<messptr>(dry.mwork() / "M0001.PTR"))
        if (subject_of(p) == "P" + std::to_string(PAUSE_AT)) return p.offset;
    ADD_FAILURE() << "message " << PAUSE_AT << " is not in the dry run's board";
    return 0;
}

bool wait_for_file(const fs::path &p) {
    for (int i = 0; i < 60000; i++) {
        if (fs::exists(p)) return true;
        usleep(1000);
    }
    return false;
}

struct packer_case {
    const char *name;
    std::string hold;   // where user_packer stops the import
    std::string change; // what it does to the user files meanwhile
};

void PrintTo(const packer_case &c, std::ostream *os) {
    *os << c.name;
}

const std::string BY_SENDER = "sender:" + HELD, BY_MARK = "mark:" + HELD, BY_TEXT = "text";
const std::string REMOVE = "remove:" + GONE, ADD = "add:" + ADDED, REVERSE = "reverse";

class PackerBesideImport : public ::testing::TestWithParam<packer_case> {};

// The packer holds the lock, the import stops at message PAUSE_AT (says it
// waits), the packer changes the files and lets go; the import must then end
// well with every count and mark where it belongs.
TEST_P(PackerBesideImport, CountsAndMarksFollowTheFilesAtTheNames) {
    const packer_case &c = GetParam();
    short_retry retry("3000,10");
    site s;
    make_site(s);
    std::string hold = c.hold;
    if (hold == BY_TEXT) hold = "text:" + std::to_string(text_offset_of_pause(s) + 1);
    fs::path ready = s.root / "ready", go = s.root / "go";
    live_run packer(
        {bin("user_packer"), s.kestal.string(), "1", hold, c.change, ready.string(), go.string()},
        s.root.path);
    if (!wait_for_file(ready)) {
        write_file(go, "");
        packer.finish(120000);
        FAIL() << "the packer did not take its hold\n" << packer.out;
    }
    live_run import({bin("lobrax"), "IMPORT", "HUB"}, s.start);
    bool paused = import.wait_for("(held by another program)...");
    // Stopped in the middle: at the held user's counts, message PAUSE_AT's
    // header is in the base; at its text, not yet.
    size_t headers = fs::file_size(s.mwork() / "M0001.PTR") / sizeof(messptr);
    EXPECT_EQ(headers, size_t(c.hold == BY_TEXT ? PAUSE_AT - 1 : PAUSE_AT));

    // The files as the packer finds them, kept under names of their own when
    // it replaces them: nothing may reach them from now on.
    const std::vector<std::string> FILES = {"USERS.DAT", "USERS.IDX", "M0001.WAT"};
    bool renames = c.change != REVERSE;
    std::map<std::string, std::string> before;
    fs::create_directory(s.root / "old");
    for (const std::string &f : FILES) {
        before[f] = read_file(s.mwork() / f);
        if (renames) fs::create_hard_link(s.mwork() / f, s.root / "old" / f);
    }
    write_file(go, "");
    EXPECT_EQ(packer.finish(120000), 0) << packer.out;
    int status = import.finish(120000);
    ASSERT_TRUE(paused) << "the import did not stop at the packer's hold\n" << import.out;
    ASSERT_EQ(status, 0) << import.out;

    std::map<std::string, int> stored = stored_subjects(s);
    EXPECT_EQ(stored.size(), size_t(MESSAGES));
    for (const auto &[subject, n] : stored) EXPECT_EQ(n, 1) << subject;
    for (const std::string &f : FILES) {
        if (renames) {
            EXPECT_TRUE(read_file(s.root / "old" / f) == before[f])
                << f << ": the import wrote to the file the packer replaced";
        }
    }

    // By name, in the files at the names: every user's count and mark is its
    // first one raised by each message of the packet from and to it.
    std::map<std::string, int> sent = per_name(true), received = per_name(false);
    std::vector<usedata> users = read_records<usedata>(s.mwork() / "USERS.DAT");
    std::vector<int16_t> marks = read_records<int16_t>(s.mwork() / "M0001.WAT");
    ASSERT_EQ(marks.size(), users.size());
    std::set<std::string> seen;
    for (size_t i = 0; i < users.size(); i++) {
        std::string name(users[i].uname, strnlen(users[i].uname, sizeof users[i].uname));
        seen.insert(name);
        SCOPED_TRACE("user record " + std::to_string(i + 1) + ", " + name);
        EXPECT_EQ(+users[i].messages, first_count(name) + sent[name]);
        EXPECT_EQ(+marks[i], first_mark(name) + received[name]);
    }
    std::set<std::string> expected(NAMES.begin(), NAMES.end());
    if (c.change == REMOVE) expected.erase(GONE);
    if (c.change == ADD) expected.insert(ADDED);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(problems(s.check()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, PackerBesideImport,
                         ::testing::Values(
                             // New files renamed into place, stopped where the import waits for the
                             // sender's record, for the addressee's mark, and between two messages.
                             packer_case{"RemovedWhileTheSenderWaits", BY_SENDER, REMOVE},
                             packer_case{"RemovedWhileTheMarkWaits", BY_MARK, REMOVE},
                             packer_case{"RemovedBetweenMessages", BY_TEXT, REMOVE},
                             packer_case{"AddedWhileTheSenderWaits", BY_SENDER, ADD},
                             packer_case{"AddedWhileTheMarkWaits", BY_MARK, ADD},
                             packer_case{"AddedBetweenMessages", BY_TEXT, ADD},
                             // The same files rewritten in the users' reverse order, the index
                             // through a mapping, which gives no notice.
                             packer_case{"ReorderedWhileTheSenderWaits", BY_SENDER, REVERSE},
                             packer_case{"ReorderedWhileTheMarkWaits", BY_MARK, REVERSE},
                             packer_case{"ReorderedBetweenMessages", BY_TEXT, REVERSE}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
