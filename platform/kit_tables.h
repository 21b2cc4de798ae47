// Fixed code tables of the implode stream, shared by the compressor and the
// expander. Everything here is computed at compile time, so both sides read
// constant data and need no set-up per call.
//
// Map (doc/DESIGN.md): the platform's compression kit; calls only the C++ library.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace kit {

// Bit lengths of the literal codes (coded mode), by byte value. Text bytes get
// the short codes; bytes above 127 mostly get 13 bits.
inline constexpr std::array<uint8_t, 256> lit_bits = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8,  7,  12, 12, 7,  12, 12, //
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12, //
    4,  10, 8,  12, 10, 12, 10, 8,  7,  7,  8,  9,  7,  6,  7,  8,  //
    7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8,  12, 11, 7,  9,  11, //
    12, 6,  7,  6,  6,  5,  7,  8,  8,  6,  11, 9,  6,  7,  6,  6,  //
    7,  11, 6,  6,  6,  7,  9,  8,  9,  9,  11, 8,  11, 9,  12, 8,  //
    12, 5,  6,  6,  6,  5,  6,  6,  6,  5,  11, 7,  5,  6,  5,  5,  //
    6,  10, 5,  5,  5,  5,  8,  7,  8,  8,  10, 11, 11, 12, 12, 12, //
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, //
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, //
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, //
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, //
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, //
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, //
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13, //
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, //
};
inline constexpr unsigned lit_max_bits = 13;

// Length symbols: a code, then extra bits added to the base. Symbol 0 is
// length 3 (the most common), symbol 1 length 2.
inline constexpr std::array<uint8_t, 16> len_bits = {2, 3, 3, 3, 4, 4, 4, 5,
                                                     5, 5, 5, 6, 6, 6, 7, 7};
inline constexpr std::array<uint16_t, 16> len_base = {3,  2,  4,  5,  6,  7,  8,   9,
                                                      10, 12, 16, 24, 40, 72, 136, 264};
inline constexpr std::array<uint8_t, 16> len_extra = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      1, 2, 3, 4, 5, 6, 7, 8};
inline constexpr unsigned len_max_bits = 7;
inline constexpr unsigned min_match = 2;
inline constexpr unsigned max_match = 518;
inline constexpr unsigned end_code = 519; // the longest length value ends the stream

// Distance symbols: the high six bits of distance-1; the low bits follow plain
// (2 of them for length 2, else 4/5/6 by dictionary size).
inline constexpr std::array<uint8_t, 64> dist_bits = [] {
    std::array<uint8_t, 64> b{};
    constexpr struct {
        unsigned count, bits;
    } runs[] = {{1, 2}, {2, 4}, {4, 5}, {15, 6}, {26, 7}, {16, 8}};
    unsigned s = 0;
    for (auto r : runs)
        for (unsigned i = 0; i < r.count; ++i) b[s++] = static_cast<uint8_t>(r.bits);
    return b;
}();
inline constexpr unsigned dist_max_bits = 8;

// Bits are packed from the least significant end of each byte. A code is
// canonical (shorter codes first, symbol order within a length), sent from its
// top bit down and with every bit inverted. Returned here as the value to put
// into the low end of the bit buffer.
template <size_t N>
constexpr std::array<uint16_t, N> stream_codes(const std::array<uint8_t, N> &len) {
    unsigned count[16]{};
    for (auto l : len) ++count[l];
    unsigned next[16]{};
    unsigned code = 0;
    for (unsigned b = 1; b < 16; ++b) {
        code = (code + count[b - 1]) << 1;
        next[b] = code;
    }
    std::array<uint16_t, N> out{};
    for (size_t s = 0; s < N; ++s) {
        unsigned l = len[s];
        unsigned c = ~next[l]++ & ((1u << l) - 1);
        unsigned r = 0;
        for (unsigned i = 0; i < l; ++i) r |= ((c >> i) & 1u) << (l - 1 - i);
        out[s] = static_cast<uint16_t>(r);
    }
    return out;
}

// A complete code (Kraft sum exactly 1) leaves no bit pattern undecodable.
template <size_t N> constexpr bool complete(const std::array<uint8_t, N> &len) {
    unsigned long sum = 0;
    for (auto l : len) sum += 1ul << (16 - l);
    return sum == 1ul << 16;
}
static_assert(complete(lit_bits) && complete(len_bits) && complete(dist_bits));

inline constexpr auto lit_code = stream_codes(lit_bits);
inline constexpr auto len_code = stream_codes(len_bits);
inline constexpr auto dist_code = stream_codes(dist_bits);

// Decoding tables indexed by the next `Bits` bits of the stream; each entry is
// symbol | code length << 8. Every code here is complete, so every entry is set.
template <unsigned Bits, size_t N>
constexpr std::array<uint16_t, 1u << Bits> decode_table(const std::array<uint8_t, N> &len,
                                                        const std::array<uint16_t, N> &code) {
    std::array<uint16_t, 1u << Bits> t{};
    for (size_t s = 0; s < N; ++s)
        for (unsigned hi = 0; hi < (1u << (Bits - len[s])); ++hi)
            t[code[s] | hi << len[s]] = static_cast<uint16_t>(s | len[s] << 8);
    return t;
}

inline constexpr auto lit_decode = decode_table<lit_max_bits>(lit_bits, lit_code);
inline constexpr auto len_decode = decode_table<len_max_bits>(len_bits, len_code);
inline constexpr auto dist_decode = decode_table<dist_max_bits>(dist_bits, dist_code);

// Symbol of each length value 2..519.
inline constexpr std::array<uint8_t, end_code + 1> len_symbol = [] {
    std::array<uint8_t, end_code + 1> t{};
    for (unsigned s = 0; s < 16; ++s)
        for (unsigned v = 0; v < (1u << len_extra[s]); ++v)
            t[len_base[s] + v] = static_cast<uint8_t>(s);
    return t;
}();

// Dictionary size to its number of low distance bits, 0 when not allowed.
constexpr unsigned dict_bits(unsigned dsize) {
    return dsize == 1024 ? 4 : dsize == 2048 ? 5 : dsize == 4096 ? 6 : 0;
}

} // namespace kit
