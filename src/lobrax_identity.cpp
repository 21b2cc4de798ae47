// What a message is known by, and the identity our posts leave with.
//
// Map (doc/DESIGN.md): a leaf of the flows; calls nothing of ours (umess.h
// gives it the length of a stored line alone).
#include "identity.h"

#include "umess.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool begins(std::string_view s, std::string_view lit) {
    return s.substr(0, lit.size()) == lit;
}

// The network's control lines, as the import knows them at the top of a
// text; another "@name:" line is the text's own.
const std::string_view CONTROLS[] = {"@VIA:", "@MSGID:", "@REPLY:", "@TZ:", "@REPLYTO:"};

bool is_control(std::string_view l) {
    for (std::string_view c : CONTROLS)
        if (begins(l, c)) return true;
    return false;
}

// A FidoNet kludge as it came: 0x01, a name in capitals, ':' or a blank
// ("\x01MSGID: ...", "\x01PID: ..."), anywhere in the text.
bool is_fido_kludge(std::string_view raw) {
    if (raw.size() < 4 || raw[0] != '\x01') return false;
    size_t i = 1;
    while (i < raw.size() && ((raw[i] >= 'A' && raw[i] <= 'Z') || raw[i] == '-')) i++;
    return i > 2 && i < raw.size() && (raw[i] == ':' || raw[i] == ' ');
}

// A line that closes a text: the tear line, a network tagline or origin
// line, SEEN-BY; the systems a message passed add and change these.
bool is_closing(std::string_view l) {
    if (l.empty()) return true;
    if (begins(l, "---") && (l.size() == 3 || l[3] == ' ')) return true;
    if (begins(l, "SEEN-BY:") || begins(l, "PCRelay:")) return true;
    size_t lead = l.find_first_not_of(' ');
    std::string_view t = l.substr(lead);
    return begins(t, "\xFE") || begins(t, "* Origin:") || begins(t, "* Intelec");
}

// Appends the line without its Ctrl-A codes (0x01 and the byte after it)
// and the blanks at its end.
void append_cleaned(std::string &out, std::string_view raw) {
    size_t start = out.size();
    for (size_t at = 0; at < raw.size();) {
        size_t code = std::min(raw.find('\x01', at), raw.size());
        out.append(raw.data() + at, code - at);
        at = code + 2;
    }
    while (out.size() > start && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r'))
        out.pop_back();
}

std::string cleaned(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    append_cleaned(out, raw);
    return out;
}

// A name or subject as the key takes it.
std::string folded(std::string_view s) {
    std::string out = cleaned(s);
    size_t lead = out.find_first_not_of(' ');
    out.erase(0, lead == std::string::npos ? out.size() : lead);
    if (out.size() > 25) out = cleaned(out.substr(0, 25));
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

} // namespace

std::string identity_body(std::string_view stored) {
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < stored.size();) {
        size_t end = std::min(stored.find('\0', at), stored.size());
        std::string_view raw = stored.substr(at, end - at);
        at = end + 1;
        if (!is_fido_kludge(raw)) lines.push_back(raw);
    }
    size_t first = 0, last = lines.size();
    while (first < last) {
        std::string l = cleaned(lines[first]);
        if (!l.empty() && !is_control(l)) break;
        first++;
    }
    while (last > first && is_closing(cleaned(lines[last - 1]))) last--;
    std::string out;
    out.reserve(stored.size());
    for (size_t i = first; i < last; i++) {
        append_cleaned(out, lines[i]);
        out += '\n';
    }
    return out;
}

uint64_t identity_hash(std::string_view bytes) {
    // Eight bytes at a time, each word mixed in by multiplies and rotates,
    // then a finaliser that spreads every input bit over the word; the
    // length goes in too, so texts that differ only in trailing NULs differ.
    auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
    auto mix = [&](uint64_t h, uint64_t w) {
        w *= 0x87c37b91114253d5ULL;
        w = rotl(w, 31) * 0x4cf5ad432745937fULL;
        return rotl(h ^ w, 27) * 5 + 0x52dce729;
    };
    uint64_t h = 0xcbf29ce484222325ULL ^ (uint64_t(bytes.size()) * 0x9e3779b97f4a7c15ULL);
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t w = 0;
        for (int b = 7; b >= 0; b--) w = w << 8 | uint8_t(bytes[i + size_t(b)]);
        h = mix(h, w);
    }
    if (i < bytes.size()) {
        uint64_t w = 0;
        for (size_t b = bytes.size(); b-- > i;) w = w << 8 | uint8_t(bytes[b]);
        h = mix(h, w);
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h ? h : 1;
}

uint64_t identity_key(std::string_view from, std::string_view subject, std::string_view date,
                      std::string_view stored) {
    std::string k = folded(from);
    k += '\0';
    k += folded(subject);
    k += '\0';
    k += date;
    k += '\0';
    k += identity_body(stored);
    return identity_hash(k);
}

std::string identity_msgid(std::string_view value) {
    size_t i = 0;
    while (i < value.size() && uint8_t(value[i]) <= ' ') i++;
    size_t end = i;
    while (end < value.size() && uint8_t(value[end]) > ' ') end++;
    return std::string(value.substr(i, end - i));
}

std::string identity_our_msgid(int conf, int32_t number, const char *qwk_id) {
    char id[96];
    snprintf(id, sizeof id, "<%ld.%d@%s>", long(number), conf, qwk_id);
    return id;
}

uint16_t tz_code(int minutes) {
    return uint16_t(int16_t(minutes));
}

int tz_minutes(uint16_t code) {
    int16_t s = int16_t(code);
    if (s >= -1000 && s <= 1000) return s;
    int tz = code & 0xfff;
    bool daylight = code & 0x8000;
    if (code & (0x2000 | 0x4000)) return -(daylight ? tz - 60 : tz);
    return daylight ? tz + 60 : tz;
}

bool board_time_of(std::string_view d, board_time *t) {
    auto two = [&](size_t at, int *out) {
        if (at + 2 > d.size() || d[at] < '0' || d[at] > '9' || d[at + 1] < '0' || d[at + 1] > '9')
            return false;
        *out = (d[at] - '0') * 10 + (d[at + 1] - '0');
        return true;
    };
    int yy;
    if (!two(0, &t->month) || !two(3, &t->day) || !two(6, &yy) || !two(9, &t->hour) ||
        !two(12, &t->minute))
        return false;
    t->year = yy < 70 ? 2000 + yy : 1900 + yy;
    return t->month >= 1 && t->month <= 12 && t->day >= 1 && t->day <= 31 && t->hour <= 23 &&
           t->minute <= 59;
}

std::string when_written(const board_time &t, uint16_t code) {
    int m = tz_minutes(code);
    int a = m < 0 ? -m : m;
    char out[48];
    snprintf(out, sizeof out, "%04d%02d%02d%02d%02d00%c%02d%02d  %04x", t.year, t.month, t.day,
             t.hour, t.minute, m < 0 ? '-' : '+', a / 60, a % 60, unsigned(code));
    return out;
}

stored_controls stored_controls_of(std::string_view text) {
    stored_controls c;
    auto piece_at = [&](size_t at) {
        size_t end = text.find('\0', at);
        return text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    };
    for (size_t at = 0; at < text.size();) {
        std::string_view first = piece_at(at);
        if (!is_control(first)) break;
        std::string_view name = first.substr(0, first.find(':'));
        std::string *slot = name == "@VIA"       ? &c.via
                            : name == "@MSGID"   ? &c.msgid
                            : name == "@REPLY"   ? &c.reply
                            : name == "@TZ"      ? &c.tz
                            : name == "@REPLYTO" ? &c.replyto
                                                 : nullptr;
        if (!slot) break; // the text's own words
        std::string line(first);
        size_t next = at + first.size() + 1;
        for (std::string_view p = first; p.size() == STORED_LINE_MAX && next < text.size();) {
            p = piece_at(next);
            next += p.size() + 1;
            if (p != " ") line += p;
        }
        at = c.used = std::min(next, text.size());
        std::string value = line.substr(name.size() + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(' ') + 1);
        if (slot->empty()) *slot = value;
    }
    return c;
}
