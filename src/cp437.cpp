// Code page 437: the table of its upper half, and UTF-8 text brought into it.
//
// A Unicode character becomes:
// - U+0000..U+007F: the same byte (control bytes stay what they are: the
//   glyphs the code page shows for them are never produced);
// - a character of the upper half: its byte, except pi (U+03C0), whose byte
//   0xE3 is the QWK line end and would break the line where the text travels
//   on: it becomes '?';
// - else a fallback: single quotes and primes (U+2018..U+201B, U+2032, U+02BC,
//   U+00B4) become ', double ones (U+201C..U+201F, U+2033) ", hyphens, dashes
//   and the minus sign (U+2010..U+2015, U+2212) -, the ellipsis "...", the
//   no-break space and the other wide or narrow blanks (U+00A0, U+2000..U+200A,
//   U+202F, U+205F, U+3000) a blank, bullets (U+2022, U+2023, U+2043, U+25E6)
//   the code page's bullet 0xF9; the accented letters of Latin-1 the code page
//   lacks their plain letter (A E I O U Y a o y, D d for eth, O o for O/o with
//   stroke), x for the multiplication sign, (c) (R) TM for the signs, OE oe S s
//   Z z Y for the letters of Windows-1252, EUR for the euro, < > for the
//   single angle quotes; soft hyphens, zero-width characters, variation
//   selectors, combining accents and the byte order mark are dropped;
// - anything else (an emoji, CJK): '?'.
//
// Map (doc/DESIGN.md): a leaf; it calls nothing of ours.
#include "cp437.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

const char16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // F8
};

namespace {

struct fallback {
    char16_t cp;
    const char *text; // "" drops the character
};

// In code point order, for the binary search.
const fallback FALLBACKS[] = {
    {0x00A0, " "},   {0x00A9, "(c)"},  {0x00AD, ""},     {0x00AE, "(R)"},  {0x00B4, "'"},
    {0x00C0, "A"},   {0x00C1, "A"},    {0x00C2, "A"},    {0x00C3, "A"},    {0x00C8, "E"},
    {0x00CA, "E"},   {0x00CB, "E"},    {0x00CC, "I"},    {0x00CD, "I"},    {0x00CE, "I"},
    {0x00CF, "I"},   {0x00D0, "D"},    {0x00D2, "O"},    {0x00D3, "O"},    {0x00D4, "O"},
    {0x00D5, "O"},   {0x00D7, "x"},    {0x00D8, "O"},    {0x00D9, "U"},    {0x00DA, "U"},
    {0x00DB, "U"},   {0x00DD, "Y"},    {0x00E3, "a"},    {0x00F0, "d"},    {0x00F5, "o"},
    {0x00F8, "o"},   {0x00FD, "y"},    {0x0152, "OE"},   {0x0153, "oe"},   {0x0160, "S"},
    {0x0161, "s"},   {0x0178, "Y"},    {0x017D, "Z"},    {0x017E, "z"},    {0x02BC, "'"},
    {0x2000, " "},   {0x2001, " "},    {0x2002, " "},    {0x2003, " "},    {0x2004, " "},
    {0x2005, " "},   {0x2006, " "},    {0x2007, " "},    {0x2008, " "},    {0x2009, " "},
    {0x200A, " "},   {0x200B, ""},     {0x200C, ""},     {0x200D, ""},     {0x2010, "-"},
    {0x2011, "-"},   {0x2012, "-"},    {0x2013, "-"},    {0x2014, "-"},    {0x2015, "-"},
    {0x2018, "'"},   {0x2019, "'"},    {0x201A, "'"},    {0x201B, "'"},    {0x201C, "\""},
    {0x201D, "\""},  {0x201E, "\""},   {0x201F, "\""},   {0x2022, "\xF9"}, {0x2023, "\xF9"},
    {0x2026, "..."}, {0x202F, " "},    {0x2032, "'"},    {0x2033, "\""},   {0x2039, "<"},
    {0x203A, ">"},   {0x2043, "\xF9"}, {0x205F, " "},    {0x2060, ""},     {0x20AC, "EUR"},
    {0x2122, "TM"},  {0x2212, "-"},    {0x25E6, "\xF9"}, {0x3000, " "},    {0xFEFF, ""},
};

// The upper half by code point, for the reverse lookup.
using entry = std::pair<char16_t, unsigned char>;
const std::array<entry, 128> &by_code_point() {
    static const std::array<entry, 128> table = [] {
        std::array<entry, 128> t;
        for (int i = 0; i < 128; i++)
            t[size_t(i)] = {CP437_HIGH[i], static_cast<unsigned char>(0x80 + i)};
        std::sort(t.begin(), t.end());
        return t;
    }();
    return table;
}

} // namespace

void cp437_put(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
        return;
    }
    if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0xFE00 && cp <= 0xFE0F)) return;
    const fallback *f = std::lower_bound(std::begin(FALLBACKS), std::end(FALLBACKS), cp,
                                         [](const fallback &a, uint32_t c) { return a.cp < c; });
    if (f != std::end(FALLBACKS) && f->cp == cp) {
        out += f->text;
        return;
    }
    const auto &t = by_code_point();
    auto e = std::lower_bound(t.begin(), t.end(), cp,
                              [](const entry &a, uint32_t c) { return a.first < c; });
    if (e != t.end() && e->first == cp && e->second != 0xE3)
        out += char(e->second);
    else
        out += '?';
}

namespace {

// Whether c may follow the bytes held: a continuation byte, within the range
// that keeps the second byte of a sequence from an overlong form, a
// surrogate or a character beyond U+10FFFF.
bool continues(const utf8_decoder &d, unsigned char c) {
    if (c < 0x80 || c > 0xBF) return false;
    if (d.nheld != 1) return true;
    switch (d.held[0]) {
    case 0xE0:
        return c >= 0xA0;
    case 0xED:
        return c <= 0x9F;
    case 0xF0:
        return c >= 0x90;
    case 0xF4:
        return c <= 0x8F;
    default:
        return true;
    }
}

uint32_t code_point(const unsigned char *held, int need) {
    static const unsigned char lead_mask[5] = {0, 0, 0x1F, 0x0F, 0x07};
    uint32_t cp = held[0] & lead_mask[need];
    for (int i = 1; i < need; i++) cp = (cp << 6) | (held[i] & 0x3F);
    return cp;
}

uint32_t code_point(const utf8_decoder &d) {
    return code_point(d.held, d.need);
}

int sequence_length(unsigned char c) {
    return c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
}

// Characters no mail text holds.
bool never_in_text(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 ||
           (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

} // namespace

void utf8_check_feed(utf8_check &c, const char *p, size_t n, bool lines) {
    utf8_decoder d; // for continues(): the first byte held is all it looks at
    for (size_t i = 0; i < n && !c.bad; i++) {
        // Plain ASCII, most of a text, passed over eight bytes at a time.
        if (!c.nheld)
            for (uint64_t w; i + 8 <= n; i += 8) {
                memcpy(&w, p + i, 8);
                if (w & 0x8080808080808080u) break;
            }
        if (i == n) break;
        unsigned char b = static_cast<unsigned char>(p[i]);
        if (c.nheld) {
            d.held[0] = c.held[0];
            d.nheld = c.nheld;
            if (continues(d, b)) {
                c.held[c.nheld++] = b;
                if (c.nheld == c.need) {
                    c.nheld = 0;
                    c.sequences++;
                    if (c.need == 2 && c.held[0] >= 0xC0 && c.held[0] <= 0xDF &&
                        c.held[0] != 0xC3 && b >= 0xB0)
                        c.box_pairs++;
                    if (never_in_text(code_point(c.held, c.need))) c.bad = true;
                }
                continue;
            }
            // A line end alone; anything else cut is no UTF-8.
            if (!(lines && c.nheld == 1 && c.held[0] == 0xE3)) {
                c.bad = true;
                break;
            }
            c.nheld = 0;
        }
        if (b < 0x80) continue;
        int need = sequence_length(b);
        if (!need) {
            c.bad = true;
            break;
        }
        c.held[0] = b;
        c.nheld = 1;
        c.need = need;
    }
}

bool utf8_check_done(const utf8_check &c, bool lines) {
    return !c.bad && (c.nheld == 0 || (lines && c.nheld == 1 && c.held[0] == 0xE3));
}

size_t strip_ctrl_a(char *s, size_t n) {
    size_t out = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] != '\x01') {
            s[out++] = s[i];
            continue;
        }
        char next = i + 1 < n ? s[i + 1] : '\0';
        if (next != '\0' && next != '\r' && next != '\n' && next != char(0xE3)) i++;
    }
    return out;
}

const char *without_ctrl_a(const char *line, char *buf, size_t size) {
    if (!strchr(line, '\x01') || size == 0) return line;
    size_t n = std::min(strlen(line), size - 1);
    memcpy(buf, line, n);
    buf[strip_ctrl_a(buf, n)] = '\0';
    return buf;
}

void utf8_flush(utf8_decoder &d, std::string &out) {
    out.append(reinterpret_cast<const char *>(d.held), size_t(d.nheld));
    d.nheld = 0;
}

void utf8_decode(utf8_decoder &d, const char *p, size_t n, std::string &out) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (d.nheld) {
            if (continues(d, c)) {
                d.held[d.nheld++] = c;
                if (d.nheld == d.need) {
                    cp437_put(out, code_point(d));
                    d.nheld = 0;
                }
                continue;
            }
            utf8_flush(d, out); // a broken sequence: its bytes as they are
        }
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        int need = sequence_length(c);
        if (!need) {
            out += char(c);
            continue;
        }
        d.held[0] = c;
        d.nheld = 1;
        d.need = need;
    }
}

std::string utf8_to_cp437(std::string_view s) {
    utf8_decoder d;
    std::string out;
    out.reserve(s.size());
    utf8_decode(d, s.data(), s.size(), out);
    utf8_flush(d, out);
    return out;
}
