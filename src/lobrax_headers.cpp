// HEADERS.DAT: the long values of a packet's messages, one section per
// message named by the hex offset of its header block; and what the import
// makes of a message's extended values.
//
// Map (doc/DESIGN.md): a flow; calls records, streams and the platform's path services.
#include "lobrax.h"

#include "os.h"
#include "qwk_ext.h"
#include "sfiles.h"
#include "umess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// No packet's HEADERS.DAT comes near this; the rest of a larger one is not read.
constexpr long HEADERS_CAP = 16L << 20;

std::vector<headers_section> loaded;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, const char *b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool hex_offset(std::string_view s, uint64_t *out) {
    if (s.empty() || s.size() > 16) return false;
    uint64_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return false;
        v = v << 4 | uint64_t(d);
    }
    *out = v;
    return true;
}

} // namespace

namespace {

// The number a Conference value gives; false for none or a value that is no number.
bool conference_number(std::string_view value, long *out) {
    if (value.empty()) return false;
    bool neg = value[0] == '-';
    if (neg) value.remove_prefix(1);
    if (value.empty() || value.size() > 6) return false;
    long v = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = neg ? -v : v;
    return true;
}

// A Conference value that is no number was warned of in this packet.
bool tag_warned;

} // namespace

bool headers_conference_agrees(const headers_section &s, int16_t conf) {
    long v;
    if (!conference_number(s.conference, &v)) return true;
    return v == long(uint16_t(conf)) || v == long(conf);
}

bool headers_conference_tag(const headers_section &s) {
    long v;
    return !s.conference.empty() && !conference_number(s.conference, &v);
}

std::vector<headers_section> headers_parse(std::string_view data, headers_trouble *trouble) {
    std::vector<headers_section> out;
    long current = -1; // the section the lines go to; -1 for none
    long number = 0;
    auto note = [&](const char *what) {
        if (trouble && trouble->lines++ == 0) {
            trouble->first_line = number;
            trouble->first_what = what;
        }
    };
    for (size_t at = 0; at < data.size();) {
        size_t end = std::min(data.find('\n', at), data.size());
        std::string_view l = data.substr(at, end - at);
        at = end + 1;
        number++;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        l = trim(l);
        if (l.empty() || l[0] == ';') continue;
        if (l[0] == '[') {
            current = -1;
            uint64_t offset;
            if (l.back() != ']' || !hex_offset(trim(l.substr(1, l.size() - 2)), &offset)) {
                note("a section name that is no hex offset");
                continue;
            }
            current = long(out.size());
            out.emplace_back();
            out.back().offset = offset;
            continue;
        }
        size_t sep = l.find_first_of(":=");
        if (sep == std::string_view::npos) {
            note("a line with neither ':' nor '='");
            continue;
        }
        if (current < 0) continue; // before the first section, or in one left out
        headers_section &s = out[size_t(current)];
        std::string_view key = trim(l.substr(0, sep)), value = trim(l.substr(sep + 1));
        std::string *field = iequals(key, "Subject")      ? &s.subject
                             : iequals(key, "To")         ? &s.to
                             : iequals(key, "Sender")     ? &s.sender
                             : iequals(key, "From")       ? &s.from
                             : iequals(key, "Conference") ? &s.conference
                                                          : nullptr;
        if (field && field->empty()) field->assign(value);
        if (iequals(key, "Utf8"))
            s.utf8 = iequals(value, "true") || iequals(value, "yes") || iequals(value, "1");
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto &a, const auto &b) { return a.offset < b.offset; });
    auto last = std::unique(out.begin(), out.end(),
                            [](const auto &a, const auto &b) { return a.offset == b.offset; });
    out.erase(last, out.end());
    return out;
}

const headers_section *headers_lookup(const std::vector<headers_section> &sections,
                                      uint64_t offset) {
    auto it = std::lower_bound(sections.begin(), sections.end(), offset,
                               [](const headers_section &s, uint64_t o) { return s.offset < o; });
    return it != sections.end() && it->offset == offset ? &*it : nullptr;
}

void headers_load() {
    loaded.clear();
    // From the packet: a link in WORK is never followed.
    FILE *f = fsopen("HEADERS.DAT", "rbn", SH_DENYNO);
    if (!f) {
        if (errno != ENOENT)
            printf("Warning: HEADERS.DAT cannot be read (%s); the messages are read without "
                   "their long values.\n",
                   strerror(errno));
        return;
    }
    long length = os_filelength(f);
    std::string data(size_t(std::clamp(length, 0L, HEADERS_CAP)), '\0');
    bool read = length >= 0 &&
                (data.empty() || fsread_at(data.data(), uint32_t(data.size()), 1, 0, f) == 1);
    int err = errno;
    fclose(f);
    if (!read) {
        printf("Warning: HEADERS.DAT cannot be read (%s); the messages are read without "
               "their long values.\n",
               strerror(err));
        return;
    }
    if (length > HEADERS_CAP)
        printf("Warning: HEADERS.DAT holds %ld bytes; only its first %ld are read.\n", length,
               HEADERS_CAP);
    headers_use(data);
}

void headers_use(std::string_view data) {
    headers_trouble trouble;
    loaded = headers_parse(data, &trouble);
    if (trouble.lines)
        printf("Warning: HEADERS.DAT: %d line%s not understood (line %ld: %s); the rest is "
               "used.\n",
               trouble.lines, plural(trouble.lines), trouble.first_line,
               trouble.first_what.c_str());
}

const headers_section *headers_find(uint64_t offset) {
    return loaded.empty() ? nullptr : headers_lookup(loaded, offset);
}

void extended_begin() {
    tag_warned = false;
}

bool extended_message(const headers_section *s, int net, int32_t mstart, int32_t number) {
    if (!s && top_controls.lines.empty()) return false;
    if (s && !tag_warned && headers_conference_tag(*s)) {
        tag_warned = true;
        printf("\nWarning: HEADERS.DAT gives message %d of the packet (section [%llx]) "
               "conference %.20s, which is no number (an area tag?): the packet's Conference "
               "values that are no number are ignored.\n",
               int(number), (unsigned long long)(mstart - 1) * 128, s->conference.c_str());
    }
    if (s && !headers_conference_agrees(*s, header.Conf))
        printf("\nWarning: HEADERS.DAT gives message %d of the packet (section [%llx]) "
               "conference %.20s, its header block %u: the header block's is used.\n",
               int(number), (unsigned long long)(mstart - 1) * 128, s->conference.c_str(),
               unsigned(uint16_t(header.Conf)));
    apply_long_values(pick_long_values(s), net);
    return qwk_id[0] && via_names(qwk_id);
}
