// The hub account's files in the start directory: <ID>.CTL (what the hub
// offers) and <ID>.HCQ (control messages waiting for the next export).
// Map (doc/DESIGN.md): records; calls the platform and the run context.
#include "hub_control.h"

#include "os.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

// Keeps the hub's list of conferences and the queue of control messages as files of the start
// directory. Both are read whole through read_whole, cut by lines_of and checked with
// whole_number, and both are written through os_replace_file with a temporary name of their own.
// The export reads the queue, marks the entries it packs with P, and takes them out once the reply
// is in place. queue_recover settles marks left by a run that ended between those steps, judging
// by whether the staging file is still there.
std::string start_file(const char *ext) {
    char path[PATH_LEN + HOST_ID_LEN + 8];
    form_path(path, sizeof path, "%s\\%s.%s", curdir, host_id, ext);
    return os_path(path);
}

// A whole number in [lo, hi] that is all of text (blanks around it allowed).
bool whole_number(std::string_view text, long lo, long hi, long &out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first character that is no digit, so "12x" leaves end short of the
    // text and fails. When only the range test fails, out already holds the number: callers may
    // use it only after true.
    return ec == std::errc() && end == text.data() + text.size() && out >= lo && out <= hi;
}

// The lines of bytes, without their CR LF or LF.
std::vector<std::string_view> lines_of(const std::string &bytes) {
    // The views point into bytes, which must outlive them unchanged. "a\r\n\nb" gives "a", "" and
    // "b": blank lines count, since parse_control_dat finds its fields by position. A final
    // newline adds no empty line.
    std::vector<std::string_view> lines;
    std::string_view rest(bytes);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

// Reads a file of the start directory whole, never through a link, up to
// limit bytes: false with errno (ENOENT when absent, EFBIG past the limit).
bool read_whole(const std::string &host, size_t limit, std::string &out) {
    int got = fsread_own_whole(host.c_str(), "rbn", &out, limit);
    // keep_control_dat and queue_read tell an absent file from a failed read by this ENOENT.
    if (got == 0) errno = ENOENT;
    return got > 0;
}

} // namespace

// Damage does not discard what was read before it: problem says where reading stopped, and the
// name and the conferences up to there stay in the result.
control_dat parse_control_dat(const std::string &bytes) {
    control_dat c;
    std::vector<std::string_view> lines = lines_of(bytes);
    if (!lines.empty()) c.bbs = std::string(lines[0].substr(0, OFFERED_NAME_MAX));
    long count = 0;
    if (lines.size() < 11 || !whole_number(lines[10], 0, 65535, count)) {
        c.problem = "line 11 holds no count of conferences";
        return c;
    }
    count++;
    for (long i = 0; i < count; i++) {
        size_t at = 11 + 2 * size_t(i);
        long n = 0;
        if (at + 1 >= lines.size()) {
            c.problem = "it ends after " + std::to_string(i) + " of the " + std::to_string(count) +
                        " conferences it announces";
            break;
        }
        if (!whole_number(lines[at], 0, 65535, n)) {
            c.problem = "line " + std::to_string(at + 1) + " is no conference number";
            break;
        }
        c.confs.push_back({uint16_t(n), std::string(lines[at + 1].substr(0, OFFERED_NAME_MAX))});
    }
    return c;
}

std::string offered_name() {
    return start_file("CTL");
}

// False leaves out as it was, with the reason in errno. A damaged file still gives true, so
// callers that care must look at out.problem.
bool read_offered(control_dat &out) {
    std::string bytes;
    if (!read_whole(offered_name(), CONTROL_DAT_MAX, bytes)) return false;
    out = parse_control_dat(bytes);
    return true;
}

bool is_offered(const control_dat &c, int n) {
    for (const offered_conf &o : c.confs)
        if (o.number == n) return true;
    return false;
}

static bool is_mapped(int hubconf) {
    for (int i = 0; i < NCONFS; i++)
        if (CONFS[i][1] == hubconf) return true;
    return false;
}

// CONTROL.DAT is looked for in the current directory, so this runs while that is where the packet
// was unpacked. A missing or unreadable one leaves the kept copy alone and the run goes on;
// failing to write the copy ends the run.
void keep_control_dat() {
    std::string bytes;
    std::string work = os_path("CONTROL.DAT");
    if (!read_whole(work, CONTROL_DAT_MAX, bytes)) {
        if (errno == ENOENT)
            printf("The packet holds no CONTROL.DAT: %s stays as it was (lobrax-hub %s on "
                   "control asks the hub to send it).\n\n",
                   offered_name().c_str(), host_id);
        else
            printf("Warning: the packet's CONTROL.DAT cannot be read (%s): %s stays as it "
                   "was.\n\n",
                   errno == EFBIG ? "larger than 4 MiB" : strerror(errno),
                   offered_name().c_str());
        return;
    }
    // The bytes are kept as they came, before they are parsed: a damaged file replaces the earlier
    // copy too, and read_offered then finds the same problem in it.
    if (os_replace_file(offered_name(), start_file("CT$"), bytes.data(), bytes.size(),
                        os_umasked(0644)) != 0)
        fatal("\nUnable to write %s: %s\n\n", offered_name().c_str(), strerror(errno));
    control_dat c = parse_control_dat(bytes);
    int offered = 0, unmapped = 0;
    for (const offered_conf &o : c.confs) {
        if (o.number == 0) continue; // the hub's mail, no conference to map
        offered++;
        unmapped += !is_mapped(o.number);
    }
    printf("The hub offers %d conference%s (kept in %s.CTL): %d not in the map", offered,
           plural(offered), host_id, unmapped);
    if (unmapped) printf("; lobrax-inspect offered %s lists them", host_id);
    printf(".\n");
    if (!c.problem.empty()) printf("Warning: CONTROL.DAT is damaged: %s.\n", c.problem.c_str());
    printf("\n");
}

// ---- The queue -------------------------------------------------------------

std::string queue_name() {
    return start_file("HCQ");
}

std::string reply_staging_name() {
    return start_file("RE$");
}

const char *control_name() {
    return hub_ctl[0] ? hub_ctl : "SBBS";
}

// A negative hubconf means no particular conference: the first mapped row is used, looked up at
// each call so that it follows the present map. With no row the result is -1, on which
// put_controls leaves the entry queued.
int32_t command_conference(const hub_command &c) {
    if (c.hubconf >= 0) return c.hubconf;
    return NCONFS > 0 ? CONFS[0][1] : -1;
}

// One line of the queue; false when it does not read.
static bool parse_command(std::string_view line, hub_command &c) {
    // The first three spaces split the line, so the subject may hold spaces itself: "7 12 Q SOME
    // TEXT" gives a = 1, b = 4 and d = 6. A space that is not found passes npos on to d; d must be
    // b + 2 because the state is one character.
    size_t a = line.find(' '), b = a == line.npos ? a : line.find(' ', a + 1);
    size_t d = b == line.npos ? b : line.find(' ', b + 1);
    if (d == line.npos || d != b + 2) return false;
    long number, conf;
    if (!whole_number(line.substr(0, a), 1, 999999, number) ||
        !whole_number(line.substr(a + 1, b - a - 1), -1, 65535, conf))
        return false;
    char state = line[b + 1];
    std::string_view subject = line.substr(d + 1);
    // 25 characters is the width of the subject field in a QWK header.
    if ((state != 'Q' && state != 'P') || subject.empty() || subject.size() > 25) return false;
    for (char ch : subject)
        if (ch < ' ' || ch > '~') return false;
    c = {int(number), int32_t(conf), state == 'P', std::string(subject)};
    return true;
}

bool queue_read(std::vector<hub_command> &q, int *ignored) {
    q.clear();
    *ignored = 0;
    std::string bytes;
    // No file is an empty queue, hence true. Other failures, such as a file over 1 MiB, return
    // false with q empty and errno set.
    if (!read_whole(queue_name(), 1u << 20, bytes)) return errno == ENOENT;
    for (std::string_view line : lines_of(bytes)) {
        if (line.empty() || line[0] == '#') continue;
        hub_command c;
        if (parse_command(line, c))
            q.push_back(c);
        else
            ++*ignored;
    }
    return true;
}

bool queue_write(const std::vector<hub_command> &q) {
    // An empty queue has no file, and one already gone counts as success.
    if (q.empty()) return os_unlink(queue_name()) == 0 || errno == ENOENT;
    std::string text = "# Control messages for hub " + std::string(host_id) +
                       ", sent by the next export (lobrax-hub list shows them)\n";
    // The order and the single spaces must match parse_command, with the subject last.
    for (const hub_command &c : q)
        text += std::to_string(c.number) + ' ' + std::to_string(c.hubconf) + ' ' +
                (c.packing ? 'P' : 'Q') + ' ' + c.subject + '\n';
    return os_replace_file(queue_name(), start_file("HC$"), text.data(), text.size(),
                           os_umasked(0644)) == 0;
}

void queue_recover() {
    std::vector<hub_command> q;
    int ignored = 0;
    if (!queue_read(q, &ignored))
        fatal("\nUnable to read %s: %s\n\n", queue_name().c_str(), strerror(errno));
    if (ignored)
        printf("Warning: %s: %d damaged line%s left out.\n\n", queue_name().c_str(), ignored,
               plural(ignored));
    os_file_stamp st;
    const std::string staging = reply_staging_name();
    // A staging file still there means the move over the reply did not happen, so marked entries
    // go back to waiting. With 7 marked and 8 not, both stay as Q; without the staging file, 7 is
    // dropped as packed and only 8 stays.
    bool staged = os_stamp_link(staging, &st);
    std::vector<hub_command> left;
    int settled = 0;
    bool marked = false;
    for (hub_command &c : q) {
        marked |= c.packing;
        if (c.packing && !staged) {
            settled++; // the reply that holds it is <ID>.REP
            continue;
        }
        c.packing = false;
        left.push_back(c);
    }
    // The queue must be written before the staging file is removed. Cut short in between, the next
    // run finds no marks and just removes the file. In the other order it would find marks without
    // a staging file and drop messages that no reply holds.
    if (marked && !queue_write(left))
        fatal("\nUnable to write %s: %s\n\n", queue_name().c_str(), strerror(errno));
    if (staged && os_unlink(staging) != 0 && errno != ENOENT)
        fatal("\nUnable to remove %s: %s\n\n", staging.c_str(), strerror(errno));
    if (settled)
        printf("%d control message%s went into %s.REP before a run was cut short: %s sent "
               "with it.\n\n",
               settled, plural(settled), host_id, settled == 1 ? "it is" : "they are");
}
