// reset.exe: brings <ID>.HGH in the current directory up to date, one high
// message pointer per conference of the board.
//
// A pointer says up to which number a conference's messages are handled for
// the hub: the export sends only messages above it. It moves only over what
// is handled, so that a message a node posts while a run works is never
// passed over:
//   - With a hand-off file <ID>.HND (a run has ended), each pointer becomes
//     the highest number n such that every network message of the conference
//     numbered up to n is handled: listed in the hand-off (sent to the hub, or
//     stored from it), deleted, not marked for the network, public in the
//     netmail conference (never sent), or in a conference the hub does not
//     map. What the hand-off lists above the new pointer stays in it; the
//     rest is dropped.
//   - Without one, every pointer is kept.
//   - A conference the file has no pointer for yet gets its newest number: a
//     new link does not send the hub the conference's old messages.
//     Pointers of conferences that no longer exist are dropped, and a pointer
//     above its conference's newest message is brought down to it (messages
//     given those numbers later would never be sent).
//   --all sets every pointer to its conference's newest number (everything in
//   the base counts as handled); --set <conference>=<number> sets one.
//
// Map (doc/DESIGN.md): a tool (reset.exe); calls the records and below.
#include "handoff.h"
#include "os.h"
#include "sfiles.h"
#include "umess.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char USAGE[] = "Usage: reset.exe [--all] [--set <conference>=<number>]... <ID>\n"
                     "Brings the high message pointers of hub <ID> (<ID>.HGH in the current\n"
                     "directory) up to date with the board's conferences and with what the\n"
                     "last run handed off in <ID>.HND.\n"
                     "  --all                 every pointer to its conference's newest message\n"
                     "  --set <conf>=<number> the pointer of conference <conf> to <number>; the\n"
                     "                        export then sends the messages above it\n"
                     "  -h, --help, --version\n";

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    printf("reset.exe: ");
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    exit(1);
}

// A whole number in [lo, hi], or false.
bool parse_number(const char *s, long long lo, long long hi, int32_t &out) {
    if (!*s) return false;
    char *end;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = int32_t(v);
    return true;
}

bool mapped(int32_t c) {
    for (int i = 0; i < NCONFS; i++)
        if (CONFS[i][0] == c) return true;
    return false;
}

// The pointer of conference c after the hand-off: from p up over every
// message that is handled, up to the first network message that is not.
// Headers are read from the end back to the first one at or below p (numbers
// grow with the record number), a run of them in one locked read.
int32_t advance(int32_t c, int32_t p, int32_t highest, const handoff_set &handled) {
    char path[PATH_LEN];
    form_path(path, sizeof path, "%s\\MWORK\\M%04d.PTR", vorpex_dir, int(c));
    FILE *f = fsopen(path, "rb", SH_DENYNO);
    if (!f) {
        if (errno == ENOENT) return p; // no messages yet
        fail("Unable to open: %s: %s", os_path(path).c_str(), file_error_text(errno));
    }
    long n = os_filelength(f) / long(sizeof(messptr));
    bool net = mapped(c);
    int32_t top = p;
    int64_t first_unhandled = INT64_MAX;
    constexpr long RUN = 128;
    static messptr buf[RUN];
    for (long end = n; end > 0;) {
        long k = std::min(RUN, end), from = end - k;
        if (fseek(f, from * long(sizeof(messptr)), SEEK_SET) != 0 ||
            fsread(buf, sizeof(messptr), uint16_t(k), f) != unsigned(k))
            fail("Disk read error: %s", os_path(path).c_str());
        bool below = false;
        for (long i = k - 1; i >= 0 && !below; i--) {
            const messptr &m = buf[i];
            int32_t number = m.number; // a copy: the record is packed
            if (number <= p) {
                below = true;
                break;
            }
            top = std::max(top, number);
            bool eligible = net && m.deld == 0 && m.echo != 0 && !netmail_public(c, m);
            if (eligible && !handoff_has(handled, c, number))
                first_unhandled = std::min<int64_t>(first_unhandled, number);
        }
        if (below) break;
        end = from;
    }
    fclose(f);
    int64_t to = top;
    if (first_unhandled != INT64_MAX) to = std::min<int64_t>(to, first_unhandled - 1);
    // Never above the conference's newest number: the next message takes it + 1.
    to = std::min<int64_t>(to, highest);
    return int32_t(std::max<int64_t>(to, p));
}

// Writes the pointers into a new file that takes the old one's place: the old
// pointers or the new ones, never a mix.
void write_pointers(const char *hgh, const std::vector<int32_t> &ptrs) {
    std::string target = os_path(hgh);
    std::string tmp = os_path((std::string(host_id) + ".HG$").c_str());
    if (os_replace_file(target, tmp, ptrs.data(), ptrs.size() * sizeof(int32_t),
                        os_mode_or(target, 0644)) != 0)
        fail("Disk write error: %s: %s", target.c_str(), strerror(errno));
}

// What the command line asks for.
struct options {
    bool all = false;
    std::vector<std::pair<int32_t, int32_t>> sets; // --set <conference>=<number>
    const char *id_arg = nullptr;
};

// The options, or an exit status >= 0 when the program ends here (--help,
// --version, no hub ID).
int read_options(int argc, char **argv, options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            printf("%s", USAGE);
            return 0;
        }
        if (a == "--version") {
            printf("reset.exe (Lobrax) " LOBRAX_VERSION "\n");
            return 0;
        }
        if (a == "--all") {
            o.all = true;
        } else if (a == "--set") {
            if (++i == argc) fail("--set wants <conference>=<number>");
            std::string v = argv[i];
            size_t eq = v.find('=');
            int32_t c, n;
            if (eq == std::string::npos ||
                !parse_number(v.substr(0, eq).c_str(), 1, INT32_MAX, c) ||
                !parse_number(v.c_str() + eq + 1, 0, INT32_MAX, n))
                fail("--set wants <conference>=<number>, not \"%s\"", v.c_str());
            o.sets.emplace_back(c, n);
        } else if (a.size() > 1 && a[0] == '-') {
            fail("unknown option %s\n%s", a.c_str(), USAGE);
        } else if (o.id_arg) {
            fail("one hub ID only\n%s", USAGE);
        } else {
            o.id_arg = argv[i];
        }
    }
    if (!o.id_arg) {
        printf("%s", USAGE);
        return 1;
    }
    return -1;
}

// The hub ID, the start directory (its lock, or the one a run hands over)
// and the configuration.
void open_start_dir(const char *id_arg) {
    os_init();
    hub_id_problem bad_id = take_hub_id(id_arg);
    if (bad_id == HUB_ID_TOO_LONG)
        fail("the hub ID may be at most %d characters long", HOST_ID_LEN - 1);
    if (bad_id == HUB_ID_NOT_PLAIN) fail("%s", HUB_ID_RULE);

    // Run by hand, it waits for a run of this start directory to end; a run
    // that starts it hands over the lock it holds. The pointers and the
    // hand-off are written only as plain files of their own.
    const std::string hub(host_id);
    if (std::string why = fsclaim_start_dir("reset.exe", {hub + ".HGH", hub + ".HND"}); !why.empty())
        fail("%s", why.c_str());
    read_lobrax_cfg();
}

// The newest message number and the name of every conference of the board.
void read_conferences(std::vector<int32_t> &highest, std::vector<std::string> &desc) {
    char path[PATH_LEN];
    form_path(path, sizeof path, "%s\\MWORK\\MCONF.DAT", vorpex_dir);
    FILE *mc = fsopen(path, "rb", SH_DENYNO);
    if (!mc) fail("Unable to open: %s: %s", os_path(path).c_str(), file_error_text(errno));
    long n = os_filelength(mc) / long(sizeof(messconf));
    for (long i = 0; i < n; i++) {
        messconf rec;
        if (fseek(mc, i * long(sizeof rec), SEEK_SET) != 0 || fsread(&rec, sizeof rec, 1, mc) != 1)
            fail("Disk read error: %s", os_path(path).c_str());
        highest.push_back(rec.highest);
        desc.emplace_back(rec.desc, strnlen(rec.desc, sizeof rec.desc));
    }
    fclose(mc);
}

// The pointers as they are; none when the file does not exist.
std::vector<int32_t> read_pointers(const char *hgh) {
    std::vector<int32_t> old;
    if (FILE *f = fsopen(hgh, "rb", SH_DENYNO)) {
        long m = os_filelength(f) / 4;
        old.resize(size_t(std::max(m, 0L)));
        for (long at = 0; at < m;) {
            uint16_t k = uint16_t(std::min(m - at, 8192L));
            if (fseek(f, at * 4, SEEK_SET) != 0 || fsread(old.data() + at, 4, k, f) != k)
                fail("Disk read error: %s", os_path(hgh).c_str());
            at += k;
        }
        fclose(f);
    } else if (errno != ENOENT) {
        fail("Unable to open: %s: %s", os_path(hgh).c_str(), file_error_text(errno));
    }
    return old;
}

// The new pointers: the newest message (--all, a new conference), else the
// old one, lowered to the newest and moved past what is handed off; then
// the --set values. said marks a change already told why.
std::vector<int32_t> new_pointers(const options &o, const std::vector<int32_t> &highest,
                                  const std::vector<int32_t> &old, bool have,
                                  const handoff_set &handled, std::vector<bool> &said) {
    std::vector<int32_t> ptrs(highest.size());
    said.assign(ptrs.size(), false);
    for (size_t i = 0; i < ptrs.size(); i++) {
        int32_t c = int32_t(i + 1), h = highest[i];
        if (o.all || i >= old.size()) {
            ptrs[i] = h;
            continue;
        }
        int32_t p = old[i];
        if (p > h) {
            printf("reset.exe: the pointer of conference %d was %d, above its newest message; "
                   "now %d\n",
                   int(c), int(p), int(h));
            said[i] = true;
            p = h;
        }
        if (have) p = advance(c, p, h, handled);
        ptrs[i] = p;
    }
    for (auto [c, v] : o.sets) {
        if (c > int32_t(ptrs.size()))
            fail("conference %d does not exist (the board has %zu)", int(c), ptrs.size());
        if (v > highest[size_t(c - 1)])
            fail("%d is above the newest message of conference %d (%d)", int(v), int(c),
                 int(highest[size_t(c - 1)]));
        ptrs[size_t(c - 1)] = v;
    }
    return ptrs;
}

// Each pointer that changed, with the name of its conference.
void say_changes(const std::vector<int32_t> &old, const std::vector<int32_t> &ptrs,
                 const std::vector<bool> &said, const std::vector<std::string> &desc) {
    for (size_t i = 0; i < ptrs.size(); i++) {
        if (said[i] || (i < old.size() && old[i] == ptrs[i])) continue;
        if (i < old.size())
            printf("reset.exe: conference %zu (%s): pointer %d, now %d\n", i + 1, desc[i].c_str(),
                   int(old[i]), int(ptrs[i]));
        else
            printf("reset.exe: conference %zu (%s): new, pointer %d\n", i + 1, desc[i].c_str(),
                   int(ptrs[i]));
    }
    for (size_t i = ptrs.size(); i < old.size(); i++)
        printf("reset.exe: conference %zu is gone from the board: pointer %d dropped\n", i + 1,
               int(old[i]));
}

// The hand-off that stays true under the new pointers.
void keep_handoff(const handoff_set &handled, const handoff_set &unfinished, bool have,
                  const std::vector<int32_t> &ptrs, const std::vector<int32_t> &highest) {
    // What is handled above the new pointers stays handed off.
    handoff_set keep;
    for (const auto &[c, ranges] : handled) {
        if (c < 1 || c > int32_t(ptrs.size())) continue;
        int32_t lo = ptrs[size_t(c - 1)], hi = highest[size_t(c - 1)];
        for (auto [first, last] : ranges) {
            int32_t a = int32_t(std::max<int64_t>(first, int64_t(lo) + 1)), b = std::min(last, hi);
            if (a <= b) handoff_insert(keep, c, a, b);
        }
    }
    // What an import that did not end stored stays named, below the pointers
    // too, until an import ends: its rerun must know those messages.
    handoff_set open_import;
    for (const auto &[c, ranges] : unfinished) {
        if (c < 1 || c > int32_t(ptrs.size())) continue;
        for (auto [first, last] : ranges) {
            int32_t b = std::min(last, highest[size_t(c - 1)]);
            if (first <= b) handoff_insert(open_import, c, first, b);
        }
    }
    if ((have || !keep.empty()) && !handoff_replace(".", keep, open_import))
        fail("Unable to write %s: %s", handoff_name(".", false).c_str(), strerror(errno));
}

} // namespace

int main(int argc, char **argv) {
    os_size_limit_fails_writes();
    options o;
    if (int status = read_options(argc, argv, o); status >= 0) return status;
    open_start_dir(o.id_arg);

    std::vector<int32_t> highest;
    std::vector<std::string> desc;
    read_conferences(highest, desc);
    char hgh[HOST_ID_LEN + 8];
    snprintf(hgh, sizeof hgh, "%s.HGH", host_id);
    std::vector<int32_t> old = read_pointers(hgh);

    handoff_set handled, unfinished;
    int ignored = 0;
    int have = handoff_read(".", handled, &ignored, &unfinished);
    if (have < 0) fail("Unable to read %s: %s", handoff_name(".", false).c_str(), strerror(errno));
    if (ignored)
        printf("reset.exe: %s: %d damaged line%s left out\n", handoff_name(".", false).c_str(),
               ignored, plural(ignored));

    std::vector<bool> said;
    std::vector<int32_t> ptrs = new_pointers(o, highest, old, have != 0, handled, said);
    write_pointers(hgh, ptrs);
    say_changes(old, ptrs, said, desc);
    keep_handoff(handled, unfinished, have != 0, ptrs, highest);

    printf("%s.HGH updated: %zu conference pointers\n", host_id, ptrs.size());
    return 0;
}
