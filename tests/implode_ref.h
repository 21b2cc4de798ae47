// A slow, strict reference decoder of the implode stream, for tests only.
//
// Written from the format's description alone, apart from the kit: its own
// code tables (the bit lengths as runs), its own canonical decoding (a count
// of codes per length and the symbols in code order), one bit at a time. It
// is meant to be read and trusted, not to be fast.
//
// Strict: it accepts only a stream a correct compressor could have written,
// and says why it refuses any other:
//   - the header is type 0 or 1 and 4, 5 or 6 low distance bits;
//   - every code is read from bits that are there (no reading past the end);
//   - a distance reaches no further back than the bytes written so far;
//   - the end code comes, and after it only zero bits to the end of its
//     byte, then at most one zero byte (the spare byte some writers add so
//     that no stream is shorter than 5 bytes); nothing else may follow.
// The code tables are checked to be complete before use, so no bit pattern
// can fall outside them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace implode_ref {

// Bit lengths of a code as runs {count, bits}, in symbol order.
struct Run {
    unsigned count, bits;
};

// Literals of the coded type, byte values 0..255.
inline const std::vector<Run> kLiteralRuns = {
    {1, 11},  {8, 12},  {1, 8},   {1, 7},   {2, 12},  {1, 7},   {12, 12}, {1, 13},  {5, 12},
    {1, 4},   {1, 10},  {1, 8},   {1, 12},  {1, 10},  {1, 12},  {1, 10},  {1, 8},   {2, 7},
    {1, 8},   {1, 9},   {1, 7},   {1, 6},   {1, 7},   {1, 8},   {1, 7},   {1, 6},   {4, 7},
    {1, 8},   {2, 7},   {2, 8},   {1, 12},  {1, 11},  {1, 7},   {1, 9},   {1, 11},  {1, 12},
    {1, 6},   {1, 7},   {2, 6},   {1, 5},   {1, 7},   {2, 8},   {1, 6},   {1, 11},  {1, 9},
    {1, 6},   {1, 7},   {2, 6},   {1, 7},   {1, 11},  {3, 6},   {1, 7},   {1, 9},   {1, 8},
    {2, 9},   {1, 11},  {1, 8},   {1, 11},  {1, 9},   {1, 12},  {1, 8},   {1, 12},  {1, 5},
    {3, 6},   {1, 5},   {3, 6},   {1, 5},   {1, 11},  {1, 7},   {1, 5},   {1, 6},   {2, 5},
    {1, 6},   {1, 10},  {4, 5},   {1, 8},   {1, 7},   {2, 8},   {1, 10},  {2, 11},  {3, 12},
    {48, 13}, {48, 12}, {1, 13},  {1, 12},  {3, 13},  {1, 12},  {3, 13},  {1, 12},  {4, 13},
    {1, 12},  {3, 13},  {3, 12},  {11, 13},
};
// Length symbols 0..15 (symbol 0 is length 3, symbol 1 length 2, then 4 on).
inline const std::vector<Run> kLengthRuns = {{1, 2}, {3, 3}, {3, 4}, {4, 5}, {3, 6}, {2, 7}};
// The high six bits of distance - 1, values 0..63.
inline const std::vector<Run> kDistanceRuns = {{1, 2},  {2, 4},  {4, 5},
                                               {15, 6}, {26, 7}, {16, 8}};
// Length symbol s stands for base[s] plus extra[s] more bits.
inline const unsigned kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
inline const unsigned kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
inline constexpr unsigned kEndLength = 519; // the length that ends the stream

// A canonical code: how many codes of each length, and the symbols in the
// order of their codes (shorter first, symbol order within a length).
struct Code {
    unsigned count[14] = {};
    std::vector<unsigned> symbol;
    bool complete = false;
};

inline Code make_code(const std::vector<Run> &runs) {
    Code c;
    std::vector<unsigned> len;
    for (const Run &r : runs) len.insert(len.end(), r.count, r.bits);
    for (unsigned l : len) ++c.count[l];
    for (unsigned l = 1; l < 14; ++l)
        for (unsigned s = 0; s < len.size(); ++s)
            if (len[s] == l) c.symbol.push_back(s);
    // Complete: every bit pattern is some code (the Kraft sum is exactly 1).
    unsigned long left = 1;
    for (unsigned l = 1; l < 14; ++l) left = left * 2 - c.count[l];
    c.complete = left == 0 && c.count[0] == 0;
    return c;
}

enum class Status { ok, truncated, bad_header, too_far, trailing, bad_table };

inline const char *status_name(Status s) {
    switch (s) {
    case Status::ok: return "ok";
    case Status::truncated: return "truncated";
    case Status::bad_header: return "bad header";
    case Status::too_far: return "distance beyond the output";
    case Status::trailing: return "bytes after the end code";
    case Status::bad_table: return "incomplete code table";
    }
    return "?";
}

struct Result {
    Status status;
    std::vector<uint8_t> out;
};

struct Decoder {
    const std::vector<uint8_t> &in;
    size_t bit = 0; // next bit: bits go from the low end of each byte up

    bool get(unsigned count, unsigned &v) {
        if (bit + count > in.size() * 8) return false;
        v = 0;
        for (unsigned i = 0; i < count; ++i, ++bit) v |= ((in[bit / 8] >> (bit % 8)) & 1u) << i;
        return true;
    }

    // The format sends each code from its top bit down, every bit inverted.
    // With the canonical order, code values of length l start at `first`;
    // the symbol is found by its rank among the codes of its length.
    bool decode(const Code &c, unsigned &sym) {
        unsigned code = 0, first = 0, index = 0, b;
        for (unsigned l = 1; l < 14; ++l) {
            if (!get(1, b)) return false;
            code |= b ^ 1u;
            if (code - first < c.count[l]) {
                sym = c.symbol[index + (code - first)];
                return true;
            }
            index += c.count[l];
            first = (first + c.count[l]) << 1;
            code <<= 1;
        }
        return false; // only for an incomplete table, refused before use
    }

    Result run() {
        const Code lit = make_code(kLiteralRuns), len = make_code(kLengthRuns),
                   dist = make_code(kDistanceRuns);
        if (!lit.complete || !len.complete || !dist.complete || lit.symbol.size() != 256 ||
            len.symbol.size() != 16 || dist.symbol.size() != 64)
            return {Status::bad_table, {}};
        Result r{Status::truncated, {}};
        unsigned type, dbits, v, s;
        if (!get(8, type) || !get(8, dbits)) return r;
        if (type > 1 || dbits < 4 || dbits > 6) return {Status::bad_header, {}};
        for (;;) {
            if (!get(1, v)) return r;
            if (v == 0) { // a literal
                if (!(type ? decode(lit, s) : get(8, s))) return r;
                r.out.push_back(static_cast<uint8_t>(s));
                continue;
            }
            if (!decode(len, s) || !get(kLengthExtra[s], v)) return r;
            const unsigned length = kLengthBase[s] + v;
            if (length == kEndLength) break;
            // Length 2 has two low distance bits; every other the header's.
            const unsigned low = length == 2 ? 2 : dbits;
            if (!decode(dist, s) || !get(low, v)) return r;
            const size_t back = (size_t(s) << low | v) + 1;
            if (back > r.out.size()) return {Status::too_far, {}};
            for (unsigned i = 0; i < length; ++i) r.out.push_back(r.out[r.out.size() - back]);
        }
        // Zero bits to the end of the byte, then at most one zero byte.
        while (bit % 8)
            if (!get(1, v) || v) return {Status::trailing, {}};
        const size_t rest = in.size() - bit / 8;
        if (rest > 1 || (rest == 1 && in.back() != 0)) return {Status::trailing, {}};
        r.status = Status::ok;
        return r;
    }
};

inline Result decode(const std::vector<uint8_t> &stream) {
    return Decoder{stream}.run();
}

} // namespace implode_ref
