// Code page 437 to UTF-8.
// Map (doc/DESIGN.md): a tool (lobrax-inspect); calls a leaf (cp437).
#include "inspect.h"

#include "cp437.h"

#include <cstdint>

namespace inspect {

namespace {

void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string cp437_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c >= 0x80)
            put_utf8(out, CP437_HIGH[c - 0x80]);
        else if (c == 0x7F)
            put_utf8(out, 0x2302); // the code page's house glyph
        else if (c < 0x20 && c != '\t')
            put_utf8(out, 0x2400 + c);
        else
            out += char(c);
    }
    return out;
}

} // namespace inspect
