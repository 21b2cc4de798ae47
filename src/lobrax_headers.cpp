// HEADERS.DAT: the long values of a packet's messages, one section per
// message named by the hex offset of its header block; and what the import
// makes of a message's extended values.
//
// Map (doc/DESIGN.md): a flow; calls records, streams and the platform's path services.
#include "flows.h"

#include "os.h"
#include "qwk_blocks.h"
#include "qwk_ext.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// No packet's HEADERS.DAT comes near this; the rest of a larger one is not read.
constexpr long HEADERS_CAP = 16L << 20;
// What is kept of a line, and of a value: far more than any field takes (40
// characters at most, each a few bytes of UTF-8), so what is used is the
// same, and a line without an end costs no more than this.
constexpr size_t LINE_KEEP = 4096, VALUE_KEEP = 1024;
// The file is read in pieces of this size.
constexpr size_t PIECE = 64 << 10;

// The result is a view into the caller's text, not a copy.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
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

// At most 16 digits, so the shifts cannot overflow 64 bits. A sign or a "0x" prefix is refused,
// and *out is written only on success. "1a80" gives 6784, the start of the 54th block of 128
// bytes.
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

// The sections kept, at most one per header block, so that what a hostile
// file costs is bounded by the packet, not by the file. Each is a block
// number and where its values are in the store: its UTF-8 mark (a byte),
// then subject, to, sender, from, conference and message ID, each a 16-bit length (low
// byte first) and its bytes. The store is in pieces of STORE_PIECE that a
// section never spans, so it grows without copying what it holds.
constexpr size_t STORE_PIECE = 1 << 20;
struct kept_section {
    uint32_t block;
    uint32_t piece, at;
};
std::vector<kept_section> kept; // in block order once the file is read
std::vector<std::string> store; // the pieces
std::vector<bool> taken;        // per block: a section for it was read
headers_section found;          // what headers_find gives

// The values of a section in the order the store holds them.
constexpr int FIELDS = 6;
std::string &field_of(headers_section &s, int i) {
    return i == 0   ? s.subject
           : i == 1 ? s.to
           : i == 2 ? s.sender
           : i == 3 ? s.from
           : i == 4 ? s.conference
                    : s.message_id;
}

void keep_section(uint32_t block, headers_section &s) {
    std::string rec(1, char(s.utf8));
    for (int i = 0; i < FIELDS; i++) {
        const std::string &v = field_of(s, i);
        rec += char(v.size() & 0xFF);
        rec += char(v.size() >> 8);
        rec += v;
    }
    if (store.empty() || store.back().size() + rec.size() > STORE_PIECE) {
        store.emplace_back();
        store.back().reserve(STORE_PIECE);
    }
    kept.push_back({block, uint32_t(store.size() - 1), uint32_t(store.back().size())});
    store.back() += rec;
}

// One HEADERS.DAT as it is read: the line being put together (its first
// LINE_KEEP bytes), and the section its lines go to.
struct headers_reading {
    const std::vector<bool> *blocks = nullptr; // the packet's header blocks
    headers_trouble *trouble = nullptr;
    std::string line;
    bool line_open = false; // bytes of a line have come since the last line end
    long number = 0;
    bool in_section = false;
    uint32_t block = 0;
    headers_section open;
};

void note(headers_reading &r, const char *what) {
    if (r.trouble && r.trouble->lines++ == 0) {
        r.trouble->first_line = r.number;
        r.trouble->first_what = what;
    }
}

void close_section(headers_reading &r) {
    const headers_section &o = r.open;
    // One that gives nothing is as none.
    if (r.in_section && (o.utf8 || !o.subject.empty() || !o.to.empty() || !o.sender.empty() ||
                         !o.from.empty() || !o.conference.empty() ||
                         !o.message_id.empty()))
        keep_section(r.block, r.open);
    r.in_section = false;
    r.open = headers_section();
}

// A section's name: its lines are read only when it names a header block of
// the packet that no section before it named.
void begin_section(headers_reading &r, std::string_view l) {
    close_section(r);
    uint64_t offset;
    if (l.back() != ']' || !hex_offset(trim(l.substr(1, l.size() - 2)), &offset)) {
        note(r, "a section name that is no hex offset");
        return;
    }
    uint64_t block = offset / 128;
    const std::vector<bool> &blocks = *r.blocks;
    if (offset % 128 != 0 || block >= blocks.size() || !blocks[block] || taken[block]) return;
    taken[block] = true;
    r.in_section = true;
    r.block = uint32_t(block);
    r.open.offset = offset;
}

void take_line(headers_reading &r) {
    std::string_view l = r.line;
    r.number++;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    l = trim(l);
    if (l.empty() || l[0] == ';') return;
    if (l[0] == '[') return begin_section(r, l);
    size_t sep = l.find_first_of(":=");
    if (sep == std::string_view::npos) return note(r, "a line with neither ':' nor '='");
    if (!r.in_section) return; // before the first section, or in one left out
    headers_section &s = r.open;
    std::string_view key = trim(l.substr(0, sep)), value = trim(l.substr(sep + 1));
    std::string *field = iequals(key, "Subject")      ? &s.subject
                         : iequals(key, "To")         ? &s.to
                         : iequals(key, "Sender")     ? &s.sender
                         : iequals(key, "From")       ? &s.from
                         : iequals(key, "Conference") ? &s.conference
                         : iequals(key, "Message-ID") ? &s.message_id
                                                      : nullptr;
    if (field && field->empty()) field->assign(trim(value.substr(0, VALUE_KEEP)));
    if (iequals(key, "Utf8"))
        s.utf8 = iequals(value, "true") || iequals(value, "yes") || iequals(value, "1");
}

// bytes: the most the file gives. Room for every section there can be is
// taken at once, so the list never grows by copying: one per header block,
// and none in fewer than the 10 bytes of "[80]\nTo:x\n".
void headers_begin(headers_reading &r, const std::vector<bool> &blocks, size_t bytes,
                   headers_trouble *trouble) {
    kept.clear();
    store.clear();
    kept.reserve(std::min(size_t(std::count(blocks.begin(), blocks.end(), true)), bytes / 10 + 1));
    taken.assign(blocks.size(), false);
    r.blocks = &blocks;
    r.trouble = trouble;
}

void headers_feed(headers_reading &r, const char *p, size_t n) {
    while (n > 0) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', n));
        size_t len = nl ? size_t(nl - p) : n;
        if (r.line.size() < LINE_KEEP) r.line.append(p, std::min(len, LINE_KEEP - r.line.size()));
        r.line_open = true;
        if (!nl) return;
        take_line(r);
        r.line.clear();
        r.line_open = false;
        p = nl + 1;
        n -= len + 1;
    }
}

void headers_end(headers_reading &r) {
    if (r.line_open) take_line(r);
    close_section(r);
    std::sort(kept.begin(), kept.end(),
              [](const kept_section &a, const kept_section &b) { return a.block < b.block; });
    taken = std::vector<bool>();
}

void say_trouble(const headers_trouble &trouble) {
    if (trouble.lines)
        printf("Warning: HEADERS.DAT: %d line%s not understood (line %ld: %s); the rest is "
               "used.\n",
               trouble.lines, plural(trouble.lines), trouble.first_line,
               trouble.first_what.c_str());
}

void headers_forget() {
    kept = std::vector<kept_section>();
    store = std::vector<std::string>();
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

void headers_parse(std::string_view data, const std::vector<bool> &blocks,
                   headers_trouble *trouble) {
    headers_reading r;
    headers_begin(r, blocks, data.size(), trouble);
    headers_feed(r, data.data(), data.size());
    headers_end(r);
}

// A HEADERS.DAT that cannot be read is passed over: the blocks alone are used.
static void say_unreadable(const char *cause) {
    printf("Warning: HEADERS.DAT cannot be read (%s); the messages are read without their long "
           "values.\n",
           cause);
}

void headers_load(const std::vector<bool> &blocks) {
    headers_forget();
    // From the packet: a link in WORK is never followed.
    FILE *f = fsopen("HEADERS.DAT", "rbn", SH_DENYNO);
    if (!f) {
        if (errno != ENOENT) say_unreadable(strerror(errno));
        return;
    }
    long length = os_filelength(f);
    long want = std::clamp(length, 0L, HEADERS_CAP), at = 0;
    const char *cause = length < 0 ? strerror(errno) : nullptr;
    headers_trouble trouble;
    headers_reading r;
    headers_begin(r, blocks, size_t(want), &trouble);
    static char piece[PIECE];
    while (!cause && at < want) {
        uint32_t n = uint32_t(std::min<long>(long(PIECE), want - at));
        errno = 0;
        unsigned got = fsread_at(piece, 1, n, at, f);
        // A read that ends before the length the file had: the file was cut
        // meanwhile, or the disk failed (errno says which).
        if (got < n) cause = errno ? strerror(errno) : "the file ended early";
        headers_feed(r, piece, got);
        at += long(got);
    }
    fclose(f);
    headers_end(r);
    if (cause) {
        headers_forget();
        say_unreadable(cause);
        return;
    }
    if (length > HEADERS_CAP)
        printf("Warning: HEADERS.DAT holds %ld bytes; only its first %ld are read.\n", length,
               HEADERS_CAP);
    say_trouble(trouble);
}

void headers_use(std::string_view data, const std::vector<bool> &blocks) {
    headers_trouble trouble;
    headers_parse(data, blocks, &trouble);
    say_trouble(trouble);
}

const headers_section *headers_find(uint64_t offset) {
    if (offset % 128 != 0 || offset / 128 > UINT32_MAX) return nullptr;
    uint32_t block = uint32_t(offset / 128);
    auto it = std::lower_bound(kept.begin(), kept.end(), block,
                               [](const kept_section &k, uint32_t b) { return k.block < b; });
    if (it == kept.end() || it->block != block) return nullptr;
    const unsigned char *p =
        reinterpret_cast<const unsigned char *>(store[it->piece].data() + it->at);
    found = headers_section();
    found.offset = offset;
    found.utf8 = *p++;
    for (int i = 0; i < FIELDS; i++) {
        size_t n = size_t(p[0]) | size_t(p[1]) << 8;
        field_of(found, i).assign(reinterpret_cast<const char *>(p + 2), n);
        p += 2 + n;
    }
    return &found;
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
