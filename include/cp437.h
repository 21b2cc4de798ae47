// Code page 437, the board's character set: its upper half in Unicode, and
// UTF-8 text brought into it.
//
// Map (doc/DESIGN.md): a leaf; it calls nothing of ours.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The Unicode characters of the bytes 0x80..0xFF.
extern const char16_t CP437_HIGH[128];

// Appends the code page 437 form of the Unicode character cp to out: the
// byte of that character, else its fallback (see cp437.cpp), else '?'.
void cp437_put(std::string &out, uint32_t cp);

// UTF-8 decoded a piece at a time: a character split between two pieces is
// held over. A byte that does not begin a well-formed sequence (a stray
// continuation byte, an overlong form, a surrogate, a cut sequence) is kept
// as it is, and decoding goes on with the byte after it.
struct utf8_decoder {
    unsigned char held[4];
    int nheld = 0, need = 0;
};
void utf8_decode(utf8_decoder &d, const char *p, size_t n, std::string &out);
// The end of the text: a sequence still held is kept byte by byte.
void utf8_flush(utf8_decoder &d, std::string &out);

// A whole UTF-8 value in code page 437.
std::string utf8_to_cp437(std::string_view s);

// Whether bytes are UTF-8, checked a piece at a time: well formed throughout
// (no overlong form, surrogate or character past U+10FFFF, no sequence cut),
// and none of the characters no mail text holds (the C1 controls
// U+0080..U+009F, the private use areas, the noncharacters): the pairs of
// code page 437 bytes that happen to be well formed mostly decode to those.
// With lines: a 0xE3 that begins no whole sequence is a QWK line end.
struct utf8_check {
    unsigned char held[4];
    int nheld = 0, need = 0;
    bool bad = false;
    long sequences = 0; // of more than one byte
    // Of them, pairs that are two graphics characters of code page 437, a
    // box, block or shade after a box or block (0xC4 0xBF, 0xCD 0xBB, 0xC9 0xBB,
    // 0xDB 0xB0): 0xC0..0xDF then 0xB0..0xBF. 0xC3 leads the Latin-1 letters and is left out.
    long box_pairs = 0;
};
void utf8_check_feed(utf8_check &c, const char *p, size_t n, bool lines);
// At the end: well formed, nothing held but a line end.
bool utf8_check_done(const utf8_check &c, bool lines);

// Ctrl-A codes, 0x01 and the byte after it, removed in place from s[0..n);
// before a line end or a NUL, or at the end, 0x01 alone goes. The new length.
size_t strip_ctrl_a(char *s, size_t n);
// A line as it reads without its Ctrl-A codes: line itself when it has none,
// else buf (size bytes) holding the line, cut to fit, stripped.
const char *without_ctrl_a(const char *line, char *buf, size_t size);
