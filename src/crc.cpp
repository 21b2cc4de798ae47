// CRC-32, reflected polynomial 0xEDB88320, as zlib's crc32 computes it.
// Map (doc/DESIGN.md): a leaf; it calls nothing of ours.
#include "crc.h"

#include <cstddef>

namespace {
constexpr uint32_t entry(uint32_t i) {
    for (int k = 0; k < 8; k++) i = (i & 1) ? (i >> 1) ^ 0xEDB88320u : i >> 1;
    return i;
}
struct table {
    uint32_t v[256];
};
constexpr table make_table() {
    table t{};
    for (uint32_t i = 0; i < 256; i++) t.v[i] = entry(i);
    return t;
}
constexpr table TABLE = make_table();
static_assert(TABLE.v[1] == 0x77073096u && TABLE.v[2] == 0xEE0E612Cu && TABLE.v[3] == 0x990951BAu);

// Eight bytes a step (slicing by eight): SLICE[k][b] is the CRC of byte b
// followed by k zero bytes, so the eight lookups of a step are independent.
struct slices {
    uint32_t v[8][256];
};
constexpr slices make_slices() {
    slices t{};
    for (uint32_t i = 0; i < 256; i++) t.v[0][i] = TABLE.v[i];
    for (int k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++)
            t.v[k][i] = (t.v[k - 1][i] >> 8) ^ TABLE.v[t.v[k - 1][i] & 0xFF];
    return t;
}
constexpr slices SLICE = make_slices();
} // namespace

const uint32_t crc_32_tab[256] = {
#define R(i) TABLE.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i)                                                                                     \
    R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

uint32_t crc32(const char *s) {
    uint32_t oldcrc32 = 0xFFFFFFFFu;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        oldcrc32 = crc_32_tab[(oldcrc32 ^ *p) & 0xFF] ^ (oldcrc32 >> 8);
    return oldcrc32 ^ 0xFFFFFFFFu;
}

uint32_t messcrc32(const char *s, uint16_t l) {
    uint32_t c = 0xFFFFFFFFu;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    std::size_t n = l;
    const auto &t = SLICE.v;
    for (; n >= 8; p += 8, n -= 8) {
        // Little-endian loads, whatever the host.
        uint32_t a = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                          uint32_t(p[3]) << 24);
        uint32_t b =
            uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
        c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^
            t[3][b & 0xFF] ^ t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    }
    for (; n; p++, n--) c = crc_32_tab[(c ^ *p) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}
