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
