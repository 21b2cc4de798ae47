// Import conversion: a QWK header becomes a message header and index record;
// QWK text blocks become the stored text, lines ended by NUL, in inbuffer.
//
// Map (doc/DESIGN.md): a flow; calls records, streams and the platform's path services.
#include "flows.h"

#include "cp437.h"
#include "qwk_blocks.h"
#include "qwk_ext.h"
#include "run_context.h"
#include "umess.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <strings.h>

tagline_state import_tagline;
int32_t text_limit = MAX_TEXT - TEXT_RESERVE;
bool text_cut;
int32_t text_blocks;
int32_t text_blocks_dropped;
bool text_utf8;
bool text_utf8_guess;
text_controls top_controls;

namespace {

constexpr char LINE_END = char(0xE3);
// A control line ends within this; a longer line is none, and stays text.
constexpr size_t CONTROL_MAX = 1023;

char line[CONTROL_MAX + 1]; // the pending line; past STORED_LINE_MAX only a control line
size_t line_len;

// The top of the text: its lines are looked at one byte at a time until the
// first that is no control line. Every later line takes the fast path.
bool at_top;
enum { UNDECIDED, QWKE_LINE, KLUDGE_LINE } line_kind; // of the pending line at the top
bool cr_ended;  // a control line just ended at a CR: a line end or LF right after it is the same end
bool qwke_seen; // the top held a QWKE line: a blank line after the control lines is theirs

// A UTF-8 text: its bytes decoded into code page 437 a block at a time.
utf8_decoder decoder;
bool held_cr; // a CR at the end of the last piece, which may begin a CR LF
std::string converted;

// The raw bytes of a text that is not marked UTF-8, checked for being UTF-8.
utf8_check raw_check;
// Ctrl-A codes: a 0x01 that ended the last piece takes the next one's first byte with it.
bool held_ctrl_a;
std::string stripped;

// A header name or subject: the 25 bytes, trimmed and capitalised.
void header_text(char *dst, const char *field) {
    memset(dst, 0, 32); // the record never carries stray bytes after the name
    memcpy(dst, field, 25);
    dst[25] = '\0';
    if (!ctrla_keep) dst[strip_ctrl_a(dst, strlen(dst))] = '\0';
    initial_caps(strip_spaces(dst));
}

// "Sysop" as the classic fields compare it: trimmed and capitalised.
bool is_sysop(const char *name) {
    char s[32];
    snprintf(s, sizeof s, "%s", name);
    return strcmp(initial_caps(strip_spaces(s)), "Sysop") == 0;
}

void sysop_name(char *dst, size_t width, int n) {
    strncpy(dst, host_sysop[n], width - 1);
    dst[width - 1] = '\0';
}

void header_name(char *dst, size_t width, const char *field, int n) {
    header_text(dst, field);
    if (strcmp(dst, "Sysop") == 0) sysop_name(dst, width, n);
}

// Stores a line of the message itself (s[len] is writable), unless the text
// is full: then this and every later line are dropped, leaving room for the
// closing lines.
void keep_line(char *s, size_t len) {
    s[len] = '\0';
    if (!text_cut && int32_t(uint16_t(ilength)) + int32_t(len) + 1 > text_limit) text_cut = true;
    if (!text_cut) {
        store_line(s, len);
        scan_tagline(s, &import_tagline);
    }
}

void message_line() {
    keep_line(line, line_len);
    line_len = 0;
}

bool blank(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (s[i] != ' ') return false;
    return true;
}

// The control lines, matched as the documents write them.
struct control_prefix {
    const char *text;
    size_t len;
    bool qwke;
};
const control_prefix PREFIXES[] = {
    {"To: ", 4, true},     {"From: ", 6, true}, {"Subject: ", 9, true}, {"@MSGID:", 7, false},
    {"@REPLY:", 7, false}, {"@TZ:", 4, false},  {"@VIA:", 5, false},    {"@REPLYTO:", 9, false},
};

// What the pending line at the top is, from what it holds so far.
enum { STILL_OPEN, CONTROL_QWKE, CONTROL_KLUDGE, TEXT };
int classify() {
    bool open = false;
    for (const control_prefix &p : PREFIXES) {
        size_t n = std::min(p.len, line_len);
        if (memcmp(line, p.text, n) != 0) continue;
        if (n == p.len) return p.qwke ? CONTROL_QWKE : CONTROL_KLUDGE;
        open = true;
    }
    // Blanks after control lines may still be the blank line that ends them.
    if (open || (!top_controls.lines.empty() && blank(line, line_len))) return STILL_OPEN;
    return TEXT;
}

std::string trimmed(const char *s, size_t n) {
    while (n > 0 && (*s == ' ' || *s == '\t')) s++, n--;
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) n--;
    return std::string(s, n);
}

// A control line, whole: its value noted, and an @ line kept in the text
// when KLUDGES=KEEP, in pieces of STORED_LINE_MAX as any line.
void take_control() {
    top_controls.lines.emplace_back(line, line_len);
    if (line_kind == QWKE_LINE) {
        qwke_seen = true;
        std::string *field = line[0] == 'T'   ? &top_controls.to
                             : line[0] == 'F' ? &top_controls.from
                                              : &top_controls.subject;
        size_t skip = strchr(line, ' ') - line + 1;
        *field = trimmed(line + skip, line_len - skip);
    } else if (kludges_keep) {
        size_t at = 0;
        do {
            size_t n = std::min(STORED_LINE_MAX, line_len - at);
            char after = line[at + n];
            keep_line(line + at, n);
            line[at + n] = after;
            at += n;
        } while (at < line_len);
        if (line_len % STORED_LINE_MAX == 0) {
            line[0] = ' ';
            keep_line(line, 1);
        }
    }
    line_len = 0;
    line_kind = UNDECIDED;
}

// The end of a line at the top, at a line end or a CR of a control line.
void end_top_line() {
    if (line_kind != UNDECIDED) {
        line[line_len] = '\0';
        take_control();
        return;
    }
    at_top = false;
    if (qwke_seen && blank(line, line_len)) {
        line_len = 0; // the blank line that ends the control lines
        return;
    }
    if (line_len == 0) line[line_len++] = ' ';
    message_line();
}

void feed(const char *p, int n);

// A line at the top that looked like a control line but did not end within
// CONTROL_MAX: it is text, stored as it came.
void control_line_is_text() {
    std::string held(line, line_len);
    line_len = 0;
    line_kind = UNDECIDED;
    at_top = false;
    feed(held.data(), int(held.size()));
}

// Whether c ends the pending line at the top: 0xE3 always; a CR or LF a
// control line, or the blanks after control lines (the blank line that ends
// them, written with the writer's line end).
bool ends_top_line(char c) {
    if (c == LINE_END) return true;
    if (c != '\r' && c != '\n') return false;
    return line_kind != UNDECIDED || (!top_controls.lines.empty() && blank(line, line_len));
}

// One byte at the top of the text.
void top_byte(char c) {
    if (cr_ended) {
        cr_ended = false;
        if (c == LINE_END || c == '\n') return;
    }
    if (ends_top_line(c)) {
        cr_ended = c == '\r';
        end_top_line();
        return;
    }
    if (c == '\0') return;
    if (line_kind != UNDECIDED) {
        if (line_len == CONTROL_MAX) {
            control_line_is_text();
            feed(&c, 1);
            return;
        }
        line[line_len++] = c;
        return;
    }
    line[line_len++] = c;
    switch (classify()) {
    case CONTROL_QWKE:
        line_kind = QWKE_LINE;
        break;
    case CONTROL_KLUDGE:
        line_kind = KLUDGE_LINE;
        break;
    case TEXT:
        at_top = false;
        break;
    }
    if (line_len == STORED_LINE_MAX && line_kind == UNDECIDED) {
        at_top = false;
        message_line();
    }
}

// The first of p[at..limit) that ends a line or is a NUL; limit when none.
// Eight bytes a step while none of them is either.
int plain_until(const char *p, int at, int limit) {
    constexpr uint64_t ONES = 0x0101010101010101u, HIGHS = 0x8080808080808080u;
    for (uint64_t w; at + 8 <= limit; at += 8) {
        memcpy(&w, p + at, 8);
        uint64_t e = w ^ (ONES * uint8_t(LINE_END)); // a zero byte where w has a line end
        if (((w - ONES) & ~w & HIGHS) | ((e - ONES) & ~e & HIGHS)) break;
    }
    while (at < limit && p[at] != LINE_END && p[at] != '\0') at++;
    return at;
}

// Text bytes in code page 437, 0xE3 ending a line.
void feed(const char *p, int n) {
    int i = 0;
    while (at_top && i < n) top_byte(p[i++]);
    while (i < n) {
        char c = p[i];
        if (c == LINE_END) {
            if (line_len == 0) line[line_len++] = ' ';
            message_line();
            i++;
        } else if (c == '\0') {
            i++;
        } else {
            // A run of plain characters, copied at once, up to the next line
            // end or NUL or the most a line holds.
            int stop = plain_until(p, i + 1, std::min(n, i + int(STORED_LINE_MAX - line_len)));
            memcpy(line + line_len, p + i, size_t(stop - i));
            line_len += size_t(stop - i);
            i = stop;
            if (line_len == STORED_LINE_MAX) message_line();
        }
    }
}

// A UTF-8 text's line ends: LF, and CR LF as one.
void utf8_line_ends(std::string &s) {
    size_t out = 0;
    for (char c : s) {
        if (held_cr) {
            held_cr = false;
            if (c == '\n') {
                s[out++] = LINE_END;
                continue;
            }
            s[out++] = '\r';
        }
        if (c == '\r')
            held_cr = true;
        else
            s[out++] = c == '\n' ? LINE_END : c;
    }
    s.resize(out);
}

// The piece without its Ctrl-A codes (CTRLA=STRIP), a code cut between two
// pieces included.
void strip_codes(const char *&p, int &n) {
    if (ctrla_keep || n == 0) return;
    if (!held_ctrl_a && !memchr(p, '\x01', size_t(n))) return;
    stripped.assign(p, size_t(n));
    size_t from = 0;
    if (held_ctrl_a) {
        char c = stripped[0];
        if (c != '\0' && c != '\r' && c != '\n' && c != LINE_END) from = 1;
        held_ctrl_a = false;
    }
    if (stripped.back() == '\x01') {
        // Its byte may come with the next piece: held, unless the text ends here.
        size_t ones = 0;
        while (ones < stripped.size() - from && stripped[stripped.size() - 1 - ones] == '\x01')
            ones++;
        held_ctrl_a = ones % 2 == 1;
        if (held_ctrl_a) stripped.pop_back();
    }
    size_t len = strip_ctrl_a(stripped.data() + from, stripped.size() - from);
    p = stripped.data() + from;
    n = int(len);
}

void take(const char *p, int n) {
    strip_codes(p, n);
    if (!text_utf8) {
        if (text_utf8_guess) utf8_check_feed(raw_check, p, size_t(n), true);
        feed(p, n);
        return;
    }
    converted.clear();
    utf8_decode(decoder, p, size_t(n), converted);
    utf8_line_ends(converted);
    feed(converted.data(), int(converted.size()));
}

// What a UTF-8 text still holds back, at its end or where its padding begins.
void take_held() {
    if (!text_utf8) return;
    converted.clear();
    utf8_flush(decoder, converted);
    if (held_cr) converted += '\r';
    held_cr = false;
    feed(converted.data(), int(converted.size()));
}

// A long value in code page 437, trimmed and cut to width characters. A
// UTF-8 value is converted a character at a time, and a character whose
// form does not fit whole is left out with the rest.
std::string fitted(std::string_view value, bool utf8, size_t width) {
    value = value.substr(0, std::min(value.size(), value.find('\0')));
    std::string without(value);
    if (!ctrla_keep) without.resize(strip_ctrl_a(without.data(), without.size()));
    std::string_view v = without;
    std::string s;
    if (!utf8) {
        s = trimmed(v.data(), v.size());
    } else {
        utf8_decoder d;
        std::string piece;
        for (size_t i = 0; i <= v.size(); i++) {
            piece.clear();
            if (i < v.size())
                utf8_decode(d, v.data() + i, 1, piece);
            else
                utf8_flush(d, piece);
            if (s.empty() && trimmed(piece.data(), piece.size()).empty())
                continue; // leading blanks
            if (s.size() + piece.size() > width) break;
            s += piece;
        }
        s = trimmed(s.data(), s.size());
    }
    return s.size() > width ? trimmed(s.data(), width) : s;
}

} // namespace

void convert_header(int n) {
    messptr &m = MPTRDATA;
    memcpy(m.date, header.Date, 8);
    m.date[8] = ' ';
    memcpy(m.date + 9, header.Time, 5);
    m.date[14] = '\0';
    m.date[2] = '/';
    m.date[5] = '/';
    char text[32];
    header_name(text, sizeof m.from, header.From, n);
    memcpy(m.from, text, sizeof m.from);
    header_name(text, sizeof m.to, header.To, n);
    memcpy(m.to, text, sizeof m.to);
    header_text(text, header.Subj);
    memset(m.subject, 0, sizeof m.subject);
    memcpy(m.subject, text, 26);
    m.echo = MCONFDATA.netmail != 0 ? 1 : 0;
    m.thread = m.deld = m.perm = 0;
    switch (header.Protected) {
    case '*':
        m.priv = 1;
        m.received = 0;
        break;
    case '+':
        m.priv = 1;
        m.received = 1;
        break;
    default:
        m.priv = 0;
        m.received = 0;
    }
    m.fzone = m.fnet = m.fnode = m.fpoint = 0;
    m.tzone = m.tnet = m.tnode = m.tpoint = 0;
}

long_values pick_long_values(const headers_section *s) {
    constexpr size_t SUBJECT = sizeof MPTRDATA.subject - 1, NAME = sizeof MPTRDATA.from - 1;
    long_values v;
    // The QWKE lines are in code page 437 already: the text is converted first.
    v.subject = fitted(top_controls.subject, false, SUBJECT);
    v.to = fitted(top_controls.to, false, NAME);
    v.from = fitted(top_controls.from, false, NAME);
    if (s) {
        const std::string &sender = s->sender.empty() ? s->from : s->sender;
        // Marked UTF-8, or taken for it with the text.
        if (!s->subject.empty()) v.subject = fitted(s->subject, text_utf8, SUBJECT);
        if (!s->to.empty()) v.to = fitted(s->to, text_utf8, NAME);
        if (!sender.empty()) v.from = fitted(sender, text_utf8, NAME);
    }
    return v;
}

void apply_long_values(const long_values &v, int n) {
    messptr &m = MPTRDATA;
    auto put = [n](char *dst, size_t width, const std::string &value, bool name) {
        if (value.empty()) return;
        memset(dst, 0, width);
        if (name && is_sysop(value.c_str()))
            sysop_name(dst, width, n);
        else
            memcpy(dst, value.data(), value.size());
    };
    put(m.subject, sizeof m.subject, v.subject, false);
    put(m.to, sizeof m.to, v.to, true);
    put(m.from, sizeof m.from, v.from, true);
}

bool via_names(const char *id) {
    for (const std::string &l : top_controls.lines) {
        if (l.compare(0, 5, "@VIA:") != 0) continue;
        size_t at = 5;
        while (at <= l.size()) {
            size_t end = std::min(l.find('/', at), l.size());
            std::string hop = trimmed(l.data() + at, end - at);
            if (!hop.empty() && strcasecmp(hop.c_str(), id) == 0) return true;
            at = end + 1;
        }
    }
    return false;
}

void build_index() {
    MIDXDATA = index_of_header(MPTRDATA);
}

void start_text() {
    line_len = 0;
    ibuffer = inbuffer;
    ilength = 0;
    text_cut = false;
    text_blocks = text_blocks_dropped = 0;
    at_top = true;
    line_kind = UNDECIDED;
    cr_ended = qwke_seen = held_cr = held_ctrl_a = false;
    decoder = utf8_decoder{};
    raw_check = utf8_check{};
    top_controls.to.clear();
    top_controls.from.clear();
    top_controls.subject.clear();
    top_controls.lines.clear();
}

int padding_tail(const char *block) {
    int tail = 128;
    while (tail > 0 && (block[tail - 1] == '\0' || block[tail - 1] == ' ')) tail--;
    return tail;
}

// Where the NULs of a message's last block stop marking garbage: many packet
// writers fill the rest of that block with NULs after the final line end. A
// NUL after the block's last 0xE3, or one with only NULs and blanks after it,
// is padding.
static int padding_start(const char *block) {
    int tail = padding_tail(block);
    int after_e3 = 128;
    for (int i = 127; i >= 0; i--)
        if (block[i] == LINE_END) {
            after_e3 = i + 1;
            break;
        }
    return after_e3 < tail ? after_e3 : tail;
}

void add_text_block(const char *block, int size, bool last) {
    text_blocks++;
    // A NUL anywhere else marks a block of binary garbage: left out whole
    // unless STRIPNULLS is set.
    int text_end = last ? std::min(size, padding_start(block)) : size;
    if (!strip_nulls && memchr(block, 0, size_t(text_end))) {
        text_blocks_dropped++;
        return;
    }
    // The padding is no text: it never makes a line, wherever it begins.
    take(block, size);
}

bool text_is_utf8(const headers_section *s) {
    if (!text_utf8_guess || !utf8_check_done(raw_check, true)) return false;
    // Characters that are no more than code page 437 graphics do not count.
    long sequences = raw_check.sequences - raw_check.box_pairs;
    if (s)
        for (const std::string *v : {&s->subject, &s->to, &s->sender, &s->from}) {
            utf8_check c;
            utf8_check_feed(c, v->data(), v->size(), false);
            if (!utf8_check_done(c, false)) return false;
            sequences += c.sequences - c.box_pairs;
        }
    return sequences > 0;
}

void end_lines() {
    take_held();
    while (line_len > 0 && line[line_len - 1] == ' ') line_len--;
    if (line_len > 0) {
        if (at_top)
            end_top_line();
        else
            message_line();
    }
    line_len = 0;
}

static void closing_line(const char *s) {
    store_line(s);
}

void end_text(const char *tag) {
    end_lines();
    finish_tagline(&import_tagline, tag, closing_line);
}

void store_line(const char *s) {
    store_line(s, strlen(s));
}

void store_line(const char *s, size_t len) {
    // Never past the stored-text limit; the message lines leave room for this.
    if (int32_t(uint16_t(ilength)) + int32_t(len) + 1 > MAX_TEXT) return;
    memcpy(ibuffer, s, len + 1);
    ibuffer += len + 1;
    ilength = int16_t(ilength + int16_t(len + 1));
}
