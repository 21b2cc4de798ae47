// The hand-off file <ID>.HND: what is handled for a hub above its pointers.
// Map (doc/DESIGN.md): records; calls the streams (sfiles.h) and the platform.
#include "handoff.h"

#include "crc.h"
#include "os.h"
#include "run_context.h"
#include "sfiles.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

handoff_set handoff_pending, handoff_unfinished;
const char HANDOFF_IMPORT_BEGUN[] = "# import begun\n";
const char HANDOFF_IMPORT_ENDED[] = "# import ended\n";

void ranges_add(number_ranges &r, int32_t first, int32_t last) {
    if (first > last) return;
    // Join every range that overlaps or touches first..last.
    auto it = r.upper_bound(first);
    if (it != r.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= first - int64_t(1)) it = prev;
    }
    while (it != r.end() && it->first <= last + int64_t(1)) {
        first = std::min(first, it->first);
        last = std::max(last, it->second);
        it = r.erase(it);
    }
    r[first] = last;
}

bool ranges_has(const number_ranges &r, int32_t n) {
    auto it = r.upper_bound(n);
    if (it == r.begin()) return false;
    return std::prev(it)->second >= n;
}

void handoff_insert(handoff_set &set, int32_t conf, int32_t first, int32_t last) {
    ranges_add(set[conf], first, last);
}

bool handoff_has(const handoff_set &set, int32_t conf, int32_t n) {
    auto it = set.find(conf);
    return it != set.end() && ranges_has(it->second, n);
}

std::string handoff_name(const char *dir, bool temp) {
    char path[PATH_LEN + HOST_ID_LEN + 8];
    form_path(path, sizeof path, "%s\\%s.%s", dir, host_id, temp ? "HN$" : "HND");
    return os_path(path);
}

namespace {

// The text of a line before its check, and the check.
std::string line_body(int32_t conf, int32_t first, int32_t last) {
    // An import writes one line per message: no printf for it.
    char s[64] = "C";
    char *p = s + 1, *end = s + sizeof s;
    for (int32_t v : {conf, first, last}) {
        *p++ = ' ';
        p = std::to_chars(p, end, v).ptr;
    }
    return std::string(s, size_t(p - s));
}

uint32_t line_check(const std::string &body) {
    return messcrc32(body.data(), uint16_t(body.size()));
}

// A whole number in int32 range, read from *p up to a space or the end.
bool read_number(const char *&p, int32_t &out) {
    if (*p != '-' && (*p < '0' || *p > '9')) return false;
    char *end;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (errno || end == p || v < INT32_MIN || v > INT32_MAX) return false;
    p = end;
    out = int32_t(v);
    return true;
}

// One line: adds it to set when it reads and checks.
bool parse_line(const std::string &line, handoff_set &set) {
    const char *p = line.c_str();
    if (p[0] != 'C' || p[1] != ' ') return false;
    p += 2;
    int32_t conf, first, last;
    if (!read_number(p, conf) || *p++ != ' ' || !read_number(p, first) || *p++ != ' ' ||
        !read_number(p, last) || *p++ != ' ')
        return false;
    char *end;
    unsigned long check = strtoul(p, &end, 16);
    if (end != p + 8 || *end) return false;
    if (conf < 1 || first < 1 || last < first) return false;
    if (line_body(conf, first, last) + ' ' != line.substr(0, size_t(p - line.c_str())) ||
        uint32_t(check) != line_check(line_body(conf, first, last)))
        return false;
    handoff_insert(set, conf, first, last);
    return true;
}

int append_fd = -1;
int append_watch = -1;     // on the open file and its name
unsigned append_unwatched; // appends to the open file before its watch
std::string append_path, append_dir;
os_file_stamp append_stamp; // the open file's device and inode

void close_append() {
    os_close_fd(append_fd);
    os_unwatch(append_watch);
    append_fd = append_watch = -1;
    append_unwatched = 0;
}

} // namespace

int handoff_read(const char *dir, handoff_set &set, int *ignored, handoff_set *unfinished) {
    if (ignored) *ignored = 0;
    std::string path = handoff_name(dir, false);
    std::string text;
    if (int got = fsread_own_whole(path.c_str(), "rb", &text); got <= 0) return got;
    const std::string begun(HANDOFF_IMPORT_BEGUN, strlen(HANDOFF_IMPORT_BEGUN) - 1);
    const std::string ended(HANDOFF_IMPORT_ENDED, strlen(HANDOFF_IMPORT_ENDED) - 1);
    handoff_set open_import;
    bool in_import = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // A line without its newline was cut by a crash.
        bool whole = nl != std::string::npos;
        std::string line = text.substr(at, whole ? nl - at : std::string::npos);
        at = whole ? nl + 1 : text.size();
        if (whole && line == begun) in_import = true;
        if (whole && line == ended) {
            // An import that ended recorded what every earlier one left.
            in_import = false;
            open_import.clear();
        }
        if (line.empty() || line[0] == '#') continue;
        bool read = whole && parse_line(line, set);
        if (read && in_import) parse_line(line, open_import);
        if (!read && ignored) ++*ignored;
    }
    if (unfinished)
        for (const auto &[conf, ranges] : open_import)
            for (const auto &[first, last] : ranges) handoff_insert(*unfinished, conf, first, last);
    return 1;
}

std::string handoff_lines(const handoff_set &set) {
    std::string out;
    for (const auto &[conf, ranges] : set)
        for (const auto &[first, last] : ranges) {
            std::string body = line_body(conf, first, last);
            char check[11] = " 00000000\n";
            uint32_t c = line_check(body);
            for (int i = 8; i >= 1; i--, c >>= 4) check[i] = "0123456789abcdef"[c & 15];
            out += body;
            out.append(check, sizeof check - 1);
        }
    return out;
}

bool handoff_append(const char *dir, const std::string &text) {
    // Kept open for the directory it was opened in: an import appends a line
    // per message.
    if (append_fd >= 0 && append_dir != dir) close_append();
    // A file put in its place (or its name removed) is the hand-off from now
    // on: what is appended goes there, not to a file no name leads to. The
    // name is looked at before each append until a watch on it and on the
    // open file starts, and then when the watch says they may have changed.
    // The watch starts at the eighth append to one open file (where the
    // system gives notices: else every append looks), and the look right
    // after sees what changed before it: a run that appends a line or two
    // spares the few milliseconds the notices cost when the process ends.
    if (append_fd >= 0) {
        bool look = true;
        if (append_watch >= 0)
            look = os_watch_fired(append_watch);
        else if (append_unwatched < 8 && ++append_unwatched == 8)
            append_watch = os_watch_fd(append_fd, append_path, false);
        os_file_stamp at_name;
        if (look && (!os_stamp_path(append_path, &at_name) || !at_name.same_file(append_stamp)))
            close_append();
    }
    std::string path = append_fd >= 0 ? append_path : handoff_name(dir, false);
    std::string out = text;
    if (append_fd < 0) {
        // Never through a link in the hub's place.
        char last;
        int fd = os_open_append(path.c_str(), &append_stamp, &last);
        if (fd < 0) return false;
        if (last != '\n') out = "\n" + out;
        append_fd = fd;
        append_path = path;
        append_dir = dir;
    }
    if (out.empty()) return true;
    // One write: a kill leaves all of it or none (a full disk may cut it; the
    // cut line then does not check).
    return os_append_fd(append_fd, out.data(), out.size());
}

bool handoff_replace(const char *dir, const handoff_set &set, const handoff_set &unfinished) {
    if (append_fd >= 0) close_append();
    std::string path = handoff_name(dir, false);
    std::string text = handoff_lines(set);
    std::string open_import = handoff_lines(unfinished);
    if (!open_import.empty()) text += HANDOFF_IMPORT_BEGUN + open_import;
    if (text.empty()) return os_unlink(path) == 0 || errno == ENOENT;
    text.insert(0, "# Handled for hub " + std::string(host_id) +
                       " above its high pointers; kept by reset.exe\n");
    return os_replace_file(path, handoff_name(dir, true), text.data(), text.size(),
                           os_umasked(0644)) == 0;
}
