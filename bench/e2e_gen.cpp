// e2e_gen <dir>: a board, a hub start directory and a hub packet of a chosen
// size, for the end-to-end benchmark (bench/e2e). The same arguments always
// give the same bytes.
//
// write_board is quick enough (about 4 s for 100k short messages, nearly all
// of it compressing texts), but it takes the whole board as strings at once
// (about 240 MB for those) and matches every addressee against every user by
// name. So it writes the board's skeleton here (system record, users,
// conferences) and the message files are written from the record structs one
// conference at a time, the waiting mail counted by user number.
#include "gen_board.h"

#include "crc.h"
#include "umess.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>
#include <zip.h>

namespace fs = std::filesystem;

namespace {

// Printed to standard output for --help and to standard error by usage_error. The defaults and
// ranges in it are typed by hand, so a change in options or in main's limits has to be made here
// too.
const char USAGE[] =
    "Usage: e2e_gen <dir> [options]\n"
    "Writes into <dir> (made when missing; it must hold no board or start directory yet):\n"
    "  KESTAL/  a board: conferences (netmail=1), users, and numbered network messages\n"
    "           spread over the conferences in turn\n"
    "  start/   the hub's start directory: HUB.CFG (KESTAL=../KESTAL, every conference\n"
    "           mapped, local c to hub 100+c), HUB.HGH and, with --packet, HUB.QWK\n"
    "Options:\n"
    "  --confs C      conferences (1-255, default 5)\n"
    "  --users U      users (0-32767, default 1000)\n"
    "  --board B      messages already in the board (default 0)\n"
    "  --packet M     messages in HUB.QWK (default 0: no packet)\n"
    "  --interleaved  consecutive packet messages alternate conferences (default: grouped)\n"
    "  --lower        the board's file names in lower case\n"
    "  --new N|all    the last N board messages lie above the hub's pointers, so an\n"
    "                 export has N to send (default 0)\n"
    "  --nothing-new  the pointers at every conference's highest (the same as --new 0)\n"
    "Exit status: 0 written, 1 it could not be written, 2 usage.\n";

// splitmix64: a fixed, portable sequence, so the output depends on the arguments alone.
struct rng {
    // The whole state. Each message starts its own generator from a salt and its index, so its
    // draws do not depend on the messages made before it.
    uint64_t s;
    // The state only steps by a constant; the mixing works on a copy and never feeds back into it.
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be 0, as it is the divisor; callers test o.users before they draw a user.
    uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

// Seeds of the two kinds of text, so a packet message never repeats a board message.
constexpr uint64_t BOARD_SALT = 0x426F617264000000ull;
// The two salts differ in their upper 32 bits, which no message index reaches (main stops at
// 100000000), so a board seed and a packet seed can never be equal.
constexpr uint64_t PACKET_SALT = 0x5061636B65740000ull;

// Words are picked by index, so adding, removing or moving one changes the generated texts.
const char *const WORDS[] = {
    "the",      "of",      "and",     "to",     "in",      "is",       "that",     "for",
    "it",       "as",      "was",     "with",   "be",      "by",       "on",       "not",
    "he",       "this",    "are",     "or",     "his",     "from",     "at",       "which",
    "but",      "have",    "an",      "had",    "they",    "you",      "were",     "their",
    "one",      "all",     "we",      "can",    "her",     "has",      "there",    "been",
    "if",       "more",    "when",    "will",   "would",   "who",      "so",       "no",
    "modem",    "board",   "message", "file",   "upload",  "door",     "node",     "sysop",
    "echo",     "network", "packet",  "reply",  "hub",     "baud",     "caller",   "online",
    "download", "archive", "zip",     "thread", "subject", "answer",   "question", "thanks",
    "anyone",   "know",    "how",     "where",  "program", "version",  "release",  "problem",
    "works",    "fine",    "again",   "last",   "night",   "week",     "today",    "tomorrow",
    "really",   "think",   "should",  "could",  "maybe",   "about",    "after",    "before",
    "computer", "disk",    "drive",   "memory", "screen",  "keyboard", "printer",  "cable",
    "line",     "busy",    "number",  "call",   "back",    "later",    "soon",     "long",
    "great",    "small",   "new",     "old",    "good",    "best",     "first",    "other",
    "some",     "any",     "each",    "every",  "many",    "few",      "most",     "much"};
constexpr uint32_t NWORDS = sizeof WORDS / sizeof WORDS[0];

const char *const FIRST[] = {"John", "Mary", "Bob",   "Ann",  "Carl", "Dora", "Ed",   "Fay",
                             "Gus",  "Hal",  "Ida",   "Jack", "Kay",  "Lou",  "Max",  "Nell",
                             "Otto", "Pam",  "Quinn", "Rex",  "Sue",  "Ted",  "Uma",  "Vic",
                             "Walt", "Xena", "Yves",  "Zoe",  "Amy",  "Ben",  "Cleo", "Dan",
                             "Eve",  "Fred", "Gail",  "Hank", "Iris", "Joe",  "Kim",  "Lena"};
const char *const LAST[] = {"Smith", "Jones", "Brown", "Green", "White", "Black", "Stone", "Wood",
                            "Hill",  "Lake",  "Ford",  "Bell",  "Cole",  "Dean",  "Fox",   "Gray",
                            "Hart",  "Hunt",  "King",  "Lane",  "Long",  "Mills", "Moore", "Nash",
                            "Page",  "Park",  "Pike",  "Price", "Reed",  "Rose",  "Ross",  "Shaw",
                            "Snow",  "Swan",  "Todd",  "Vance", "Wade",  "Ward",  "Webb",  "Young"};
// Last names no user has, for senders and addressees from elsewhere on the network.
const char *const STRANGER[] = {"Farway",  "Yonder", "Abroad", "Distant",
                                "Outland", "Remote", "Afar",   "Beyond"};
constexpr uint32_t NFIRST = sizeof FIRST / sizeof FIRST[0];
constexpr uint32_t NLAST = sizeof LAST / sizeof LAST[0];
constexpr uint32_t NSTRANGER = sizeof STRANGER / sizeof STRANGER[0];

// "First Last", and a number after them past the first 1600, so every user is distinct.
std::string user_name(uint32_t u) {
    // The first name turns fastest: user 41 is FIRST[1] and LAST[1], "Mary Jones".
    std::string n = std::string(FIRST[u % NFIRST]) + " " + LAST[u / NFIRST % NLAST];
    // User 1600 starts over at "John Smith" and becomes "John Smith 2"; the plain name counts as
    // the first.
    if (u >= NFIRST * NLAST) n += " " + std::to_string(u / (NFIRST * NLAST) + 1);
    return n;
}

// Only 40 * 8 = 320 names exist, so the callers' draws from 0 to 999 repeat: 999 gives FIRST[39]
// and STRANGER[24 % 8], "Lena Farway".
std::string stranger_name(uint32_t s) {
    return std::string(FIRST[s % NFIRST]) + " " + STRANGER[s / NFIRST % NSTRANGER];
}

std::string upper(std::string s) {
    // toupper is undefined for a negative char, hence the cast; lower_names does the same for
    // tolower.
    for (char &c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// 5 to 40 lines; the first names the message, so no two texts are the same
// and no import drops one as a duplicate.
std::vector<std::string> body(rng &r, const std::string &first) {
    std::vector<std::string> lines{first};
    // n counts the first line too, which is why the loop starts at 1.
    uint32_t n = 5 + r.below(36);
    for (uint32_t i = 1; i < n; i++) {
        // About one line in eight is empty. The others reach at least 30 characters.
        if (r.below(8) == 0) {
            lines.emplace_back();
            continue;
        }
        std::string line;
        // Words are added until the target (30 to 75) is reached, so a line can pass it: at most
        // 74 characters, a space and a word of 8 make 83.
        size_t target = 30 + r.below(46);
        while (line.size() < target) {
            if (!line.empty()) line += ' ';
            line += WORDS[r.below(NWORDS)];
        }
        lines.push_back(line);
    }
    return lines;
}

// The remainder keeps the result at two digits whatever v is.
std::string two(uint32_t v) {
    char b[8];
    snprintf(b, sizeof b, "%02u", v % 100);
    return b;
}

// Filled by main and only read afterwards. The writers rely on confs being at least 1, as they
// divide by it, and on new_msgs being no more than board, as it is subtracted from it unsigned.
struct options {
    fs::path dir;
    uint32_t confs = 5;
    uint32_t users = 1000;
    uint64_t board = 0;
    uint64_t packet = 0;
    bool interleaved = false;
    bool lower = false;
    uint64_t new_msgs = 0;
    // Kept apart from new_msgs because --board may follow "--new all" on the command line;
    // write_site turns it into a count.
    bool new_all = false;
};

// Writes the object's bytes as they lie in memory, so the type of the argument decides the layout
// and width in the file: an int16_t adds two bytes, an int32_t four.
template <typename T> void append_record(std::string &out, const T &rec) {
    out.append(reinterpret_cast<const char *>(&rec), sizeof rec);
}

void set_text(char *dst, size_t width, const std::string &s) {
    // One byte is kept for the closing zero, so a field of width w takes w - 1 characters. A
    // longer text ends the run instead of being cut.
    if (s.size() + 1 > width) throw std::invalid_argument("field too long: " + s);
    // Clearing the whole field first keeps the bytes after the text the same from run to run.
    memset(dst, 0, width);
    memcpy(dst, s.data(), s.size());
}

std::string conf_base(uint32_t c) {
    char b[16];
    snprintf(b, sizeof b, "M%04u", c);
    return b;
}

// Board message k (from 0) is in conference k % C + 1, number k / C + 1.
uint64_t conf_count(const options &o, uint32_t c) {
    // The first board % confs conferences get one message more: 12 messages over 5 conferences
    // give 3, 3, 2, 2, 2. This has to agree with the loop in write_messages, since the conference
    // records and the hub's pointers are computed from it.
    return o.board / o.confs + (c - 1 < o.board % o.confs ? 1 : 0);
}

// Builds the conference's four files in memory side by side: each message adds one record to ptr
// and one to idx, in the same order, and its text to txt, where the record's offset finds it.
void write_messages(const options &o, const fs::path &mwork, uint32_t c) {
    std::string ptr, idx, txt;
    // Indexed by user number from 0, the order in which write_whole_board adds the users.
    std::vector<int16_t> wat(o.users, 0);
    // Steps through this conference's messages only: with 5 conferences, conference 2 takes k = 1,
    // 6, 11 as its numbers 1, 2, 3.
    for (uint64_t k = c - 1; k < o.board; k += o.confs) {
        rng r{BOARD_SALT ^ k};
        uint32_t number = uint32_t(k / o.confs + 1);
        // The braces give the fields not set below a fixed value; they are written out as raw
        // bytes with the rest.
        messptr h{};
        // Days stop at 28 so that every month has them. Message k = 30 gets day 3 of month 2 and
        // the time 06:30, so "02/03/95 06:30". Dates start over after 336 messages.
        uint32_t day = uint32_t(k % 28), month = uint32_t(k / 28 % 12);
        set_text(h.date, sizeof h.date,
                 two(month + 1) + "/" + two(day + 1) + "/95 " + two(uint32_t(k % 24)) + ":" +
                     two(uint32_t(k % 60)));
        // Six in ten senders are users. Without users the first draw is skipped, so the same
        // message then gets a different body as well.
        bool from_user = o.users > 0 && r.below(10) < 6;
        set_text(h.from, sizeof h.from,
                 from_user ? user_name(r.below(o.users)) : stranger_name(r.below(1000)));
        // 0 to 2 is "All", 3 to 6 a user, 7 to 9 a stranger; with no users the middle range falls
        // to "All".
        uint32_t to_kind = r.below(10);
        // Stays -1 unless a user is addressed; only then is waiting mail counted at the end of the
        // loop.
        int64_t to_user = -1;
        std::string to;
        if (to_kind < 3 || (to_kind < 7 && o.users == 0)) {
            to = "All";
        } else if (to_kind < 7) {
            to_user = r.below(o.users);
            to = user_name(uint32_t(to_user));
        } else {
            to = stranger_name(r.below(1000));
        }
        set_text(h.to, sizeof h.to, to);
        set_text(h.subject, sizeof h.subject, "Board topic " + std::to_string(k % 997));
        h.echo = 1;
        h.number = int32_t(number);
        // Taken before the text is appended, so it is the position where this message's entry
        // starts.
        h.offset = int32_t(txt.size());
        // Only the start of an entry has to fit the signed 32-bit offset. The throw comes before
        // this function has written any of its files.
        if (txt.size() > size_t(INT32_MAX)) throw std::runtime_error("text file over 2 GiB");
        txt += text_entry(body(r, "Board message " + std::to_string(k + 1) + " in conference " +
                                      std::to_string(c)));
        append_record(ptr, h);
        // Taken from h rather than from the strings, so it must follow the filling of the names
        // and the number.
        append_record(idx, messidx{crc32(h.from), crc32(h.to), h.number, h.origin});
        if (to_user >= 0) wat[size_t(to_user)]++;
    }
    std::string w;
    for (int16_t n : wat) append_record(w, n);
    const std::string base = conf_base(c);
    write_bytes(mwork / (base + ".PTR"), ptr);
    write_bytes(mwork / (base + ".IDX"), idx);
    write_bytes(mwork / (base + ".TXT"), txt);
    write_bytes(mwork / (base + ".WAT"), w);
}

// The conference records state their message counts before any message exists, so conf_count must
// match what write_messages then produces.
void write_whole_board(const options &o, const fs::path &kestal) {
    gen_board b;
    b.bname = "Benchmark Board";
    b.sname = "Local Sysop";
    for (uint32_t c = 1; c <= o.confs; c++)
        b.confs.push_back(gen_conf("Bench Echo " + std::to_string(c), 1, "Benchnet", 0,
                                   int32_t(conf_count(o, c))));
    for (uint32_t u = 0; u < o.users; u++) b.users.push_back(gen_user(user_name(u)));
    b.wat = false; // written below with the messages
    write_board(kestal, b);
    for (uint32_t c = 1; c <= o.confs; c++) write_messages(o, kestal / "MWORK", c);
}

// The zip of write_zip, but with a fixed entry time, so the same arguments
// give the same packet bytes.
void write_fixed_zip(const fs::path &file, const std::string &name, const std::string &bytes) {
    int err = 0;
    zip_t *za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("cannot create " + file.string());
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // bytes must stay alive and unchanged until then.
    zip_source_t *src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    zip_int64_t at = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE) : -1;
    if (at < 0 || zip_file_set_mtime(za, zip_uint64_t(at), 789134400, 0) != 0) {
        // Once zip_file_add succeeds the archive owns the source and zip_discard releases it;
        // freeing it here as well would be a double free.
        if (src && at < 0) zip_source_free(src);
        // The message belongs to za, so it is copied before the archive is discarded; the same
        // holds after a failed zip_close.
        std::string why = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("cannot add " + name + " to " + file.string() + ": " + why);
    }
    // The file is really written here. A failed close leaves the archive open, so it still has to
    // be discarded.
    if (zip_close(za) != 0) {
        std::string why = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("cannot write " + file.string() + ": " + why);
    }
}

// MESSAGES.DAT built a thousand messages at a time, so the message structs of a
// large packet are never all in memory at once.
std::string packet_blocks(const options &o) {
    const std::string opening = "Benchmark packet";
    std::string out;
    std::vector<qwk_msg> batch;
    // Each chunk begins with its own 128-byte opening block, and only the first one is kept. For
    // 2500 messages the chunks hold 1000, 1000 and 500, and the second and third are appended from
    // byte 128 on.
    auto flush = [&] {
        std::string chunk = qwk_messages_dat(batch, opening);
        out.append(chunk, out.empty() ? 0 : 128, std::string::npos);
        batch.clear();
    };
    for (uint64_t i = 0; i < o.packet; i++) {
        rng r{PACKET_SALT ^ i};
        // Grouped, the packet is split into even runs: 10 messages over 3 conferences put i = 0 to
        // 3 in conference 1, 4 to 6 in 2 and 7 to 9 in 3. As i is below o.packet, the result never
        // passes o.confs.
        uint32_t local =
            o.interleaved ? uint32_t(i % o.confs + 1) : uint32_t(i * o.confs / o.packet + 1);
        qwk_msg m;
        // The hub's number for the conference; it must match the mapping write_site puts in
        // HUB.CFG.
        m.conf = int16_t(100 + local);
        bool from_user = o.users > 0 && r.below(10) < 6;
        // Names are in upper case here but mixed case in the board, so a packet addressee equals a
        // user's name only when case is ignored.
        m.from = upper(from_user ? user_name(r.below(o.users)) : stranger_name(r.below(1000)));
        uint32_t to_kind = r.below(10);
        if (to_kind < 3 || (to_kind < 7 && o.users == 0))
            m.to = "ALL";
        else if (to_kind < 7)
            m.to = upper(user_name(r.below(o.users)));
        else
            m.to = upper(stranger_name(r.below(1000)));
        // Subjects repeat every 997 messages, so a large packet has several messages on one topic.
        m.subject = "RE: HUB TOPIC " + std::to_string(i % 997);
        m.lines = body(r, "Packet message " + std::to_string(i + 1) + " for conference " +
                              std::to_string(local));
        m.date = two(uint32_t(i / 28 % 12) + 1) + "-" + two(uint32_t(i % 28) + 1) + "-95";
        m.time = two(uint32_t(i % 24)) + ":" + two(uint32_t(i % 60));
        // Counts through the whole packet, not within a conference.
        m.number = int32_t(i + 1);
        batch.push_back(std::move(m));
        if (batch.size() == 1000) flush();
    }
    // Sends the remainder. With no messages at all it still yields the opening block; with exactly
    // 1000 the batch is already empty and nothing is added.
    if (!batch.empty() || out.empty()) flush();
    return out;
}

// Every name below dir in lower case, the deepest first so the paths still hold.
void lower_names(const fs::path &dir) {
    // The paths are collected before any rename, so the directory walk never meets entries
    // changing under it.
    std::vector<fs::path> all;
    for (const auto &e : fs::recursive_directory_iterator(dir)) all.push_back(e.path());
    // More path components means deeper. If a directory were renamed before its contents, the
    // collected paths below it would no longer exist. dir itself is not in the list and keeps its
    // name.
    std::sort(all.begin(), all.end(), [](const fs::path &a, const fs::path &b) {
        return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    for (const auto &p : all) {
        std::string name = p.filename().string();
        for (char &ch : name) ch = char(tolower(static_cast<unsigned char>(ch)));
        if (name != p.filename().string()) fs::rename(p, p.parent_path() / name);
    }
}

void write_site(const options &o) {
    // Tested before anything is written. Both spellings are needed where file names are
    // case-sensitive. A run that fails partway removes nothing, so what it made can stop the next
    // run here.
    if (fs::exists(o.dir / "KESTAL") || fs::exists(o.dir / "kestal") || fs::exists(o.dir / "start"))
        throw std::runtime_error(o.dir.string() + " already holds a board or a start directory");
    const fs::path kestal = o.dir / "KESTAL", start = o.dir / "start";
    write_whole_board(o, kestal);
    // Has to follow the whole board, whose files are written under upper-case names.
    if (o.lower) lower_names(kestal);

    gen_hub_cfg cfg;
    cfg.kestal = "../KESTAL"; // relative, so a copy of the site works where it is
    cfg.nets = {{"Hub Sysop", "Bench Hub", "Local Sysop", "Bench Board"}};
    cfg.bulletin = "REPORT.TXT";
    for (uint32_t c = 1; c <= o.confs; c++) cfg.confs.push_back({int(c), int(100 + c), 0});
    write_hub_cfg(start / "HUB.CFG", cfg);

    // "all" wins over a count. The result is at most o.board, so the subtraction below cannot
    // wrap.
    uint64_t want_new = o.new_all ? o.board : o.new_msgs;
    std::string hgh;
    // One 32-bit pointer per conference, in order: its highest number less its new messages. With
    // 12 messages, 5 conferences and 3 new, k = 9, 10, 11 lie in conferences 5, 1 and 2, and the
    // pointers are 2, 2, 2, 2, 1.
    for (uint32_t c = 1; c <= o.confs; c++) {
        // The last want_new messages are k >= board - want_new.
        uint64_t first_new = o.board - want_new, above = 0;
        for (uint64_t k = c - 1; k < o.board; k += o.confs) above += k >= first_new;
        // The cast fixes the record at four bytes; the expression itself is 64 bits wide.
        append_record(hgh, int32_t(conf_count(o, c) - above));
    }
    write_bytes(start / "HUB.HGH", hgh);

    uint64_t packet_bytes = 0;
    if (o.packet > 0) {
        write_fixed_zip(start / "HUB.QWK", "MESSAGES.DAT", packet_blocks(o));
        packet_bytes = uint64_t(fs::file_size(start / "HUB.QWK"));
    }
    printf("e2e_gen: %s: board %llu messages in %u conferences, %u users%s; %llu above the "
           "pointers; packet %llu messages (%llu bytes)%s\n",
           o.dir.c_str(), (unsigned long long)o.board, o.confs, o.users,
           o.lower ? ", lower-case names" : "", (unsigned long long)want_new,
           (unsigned long long)o.packet, (unsigned long long)packet_bytes,
           o.interleaved ? ", interleaved" : "");
}

// Takes decimal digits only, so signs, spaces and an empty string are refused. out is left alone
// on failure.
bool number_arg(const char *s, uint64_t max, uint64_t &out) {
    if (!*s) return false;
    uint64_t v = 0;
    for (const char *p = s; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + uint64_t(*p - '0');
        // Tested after every digit, so v never grows far past max and a very long number cannot
        // overflow.
        if (v > max) return false;
    }
    out = v;
    return true;
}

int usage_error(const std::string &why) {
    fprintf(stderr, "e2e_gen: %s\n%s", why.c_str(), USAGE);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    options o;
    bool have_dir = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the main loop does
        // not read it again.
        auto value = [&](uint64_t max, uint64_t &out) {
            if (i + 1 >= argc) return false;
            return number_arg(argv[++i], max, out);
        };
        uint64_t v = 0;
        if (a == "--help") {
            printf("%s", USAGE);
            return 0;
        } else if (a == "--confs") {
            // Zero is refused separately, since the conference count is used as a divisor
            // throughout.
            if (!value(255, v) || v == 0) return usage_error("--confs takes 1 to 255");
            o.confs = uint32_t(v);
        } else if (a == "--users") {
            if (!value(32767, v)) return usage_error("--users takes 0 to 32767");
            o.users = uint32_t(v);
        } else if (a == "--board") {
            if (!value(100000000, v)) return usage_error("--board takes a count");
            o.board = v;
        } else if (a == "--packet") {
            if (!value(10000000, v)) return usage_error("--packet takes a count");
            o.packet = v;
        } else if (a == "--interleaved") {
            o.interleaved = true;
        } else if (a == "--lower") {
            o.lower = true;
        } else if (a == "--new") {
            // Looks ahead without moving i, so that anything but "all" is still there for value to
            // read.
            if (i + 1 < argc && strcmp(argv[i + 1], "all") == 0) {
                o.new_all = true;
                i++;
            } else if (!value(100000000, v)) {
                return usage_error("--new takes a count or all");
            } else {
                o.new_msgs = v;
                // The last --new given decides, so an earlier "all" is cleared.
                o.new_all = false;
            }
        } else if (a == "--nothing-new") {
            o.new_msgs = 0;
            // Every known option has been tested by now. A directory whose name begins with a dash
            // has to be given with a path before it, such as ./-x.
            o.new_all = false;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else if (!have_dir) {
            o.dir = a;
            have_dir = true;
        } else {
            return usage_error("one directory only");
        }
    }
    if (!have_dir) return usage_error("no directory given");
    // Can only be tested after the loop, as --new and --board may come in either order.
    if (o.new_msgs > o.board) return usage_error("--new is more than --board");
    // File system errors, over-long fields and zip failures all arrive here as exceptions and
    // become status 1.
    try {
        write_site(o);
    } catch (const std::exception &e) {
        fprintf(stderr, "e2e_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
