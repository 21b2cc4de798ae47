// Expander of the implode stream. Table driven: a token costs one or two table
// look-ups on a 64-bit bit buffer, and copies move 8 bytes a step where the
// distance allows. Every input is treated as hostile: each token is checked
// against the bits really supplied before it is acted on, and a distance is
// checked against the output produced so far.
//
// Map (doc/DESIGN.md): the platform's compression kit; calls only the C++ library.
#include "compress.h"
#include "kit_tables.h"

#include <bit>
#include <cstring>

namespace {
using namespace kit;

constexpr unsigned kIn = 4096;             // input asked of read() at a time
constexpr unsigned kHist = 4096;           // the largest dictionary
constexpr unsigned kChunk = 16384;         // output handed to write() at a time (at least)
constexpr unsigned kSlack = max_match + 8; // a copy may run this far past the flush mark

struct State {
    uint8_t in[kIn];
    uint8_t out[kHist + kChunk + kSlack];
};
static_assert(sizeof(State) <= KIT_WORK_SIZE);

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// Bit reader. Bits above `n` in `buf` are either zero or copies of the input
// bytes that follow, so OR-ing new bytes in is always right, and once the
// input is exhausted a look past `n` sees zeros.
struct Reader {
    kit_read_fn read;
    uint8_t *in;
    const uint8_t *p = nullptr, *end = nullptr;
    uint64_t buf = 0;
    int n = 0;
    bool eof = false;

    bool more() {
        uint16_t ask = kIn;
        uint16_t got = read(reinterpret_cast<char *>(in), &ask);
        if (got > kIn) got = kIn; // a callback claiming more than asked gets no more
        if (got == 0) {
            eof = true;
            return false;
        }
        p = in;
        end = in + got;
        return true;
    }

    // Leaves at least 32 bits (enough for the longest token, 30) unless the
    // input has run out.
    void refill() {
        if (end - p >= 8) {
            buf |= load64(p) << n;
            p += (63 - n) >> 3;
            n |= 56;
            return;
        }
        while (n <= 56) {
            if (p == end && (eof || !more())) return;
            buf |= uint64_t(*p++) << n;
            n += 8;
        }
    }

    bool take(unsigned bits) {
        if (static_cast<int>(bits) > n) return false;
        buf >>= bits;
        n -= static_cast<int>(bits);
        return true;
    }
};

inline void copy_match(uint8_t *to, unsigned dist, unsigned len) {
    const uint8_t *from = to - dist;
    if (dist >= 8) {
        // Each 8-byte step reads only bytes already written; the last step may
        // write up to 7 bytes past the end, into the slack.
        uint8_t *stop = to + len;
        do {
            uint64_t w;
            std::memcpy(&w, from, 8);
            std::memcpy(to, &w, 8);
            to += 8;
            from += 8;
        } while (to < stop);
    } else if (dist == 1) {
        std::memset(to, to[-1], len);
    } else {
        for (unsigned i = 0; i < len; ++i) to[i] = from[i];
    }
}

void emit(kit_write_fn write, uint8_t *from, size_t count) {
    if (count == 0) return;
    uint16_t size = static_cast<uint16_t>(count);
    write(reinterpret_cast<char *>(from), &size);
}

} // namespace

unsigned EXPLODE(kit_read_fn read, kit_write_fn write, char *work) {
    auto *st = reinterpret_cast<State *>(work);
    Reader r{read, st->in};

    r.refill();
    if (r.n < 16) return CMP_ABORT;
    const unsigned coded = r.buf & 0xFF;
    const unsigned dbits = (r.buf >> 8) & 0xFF;
    r.take(16);
    if (coded > 1 || dbits < 4 || dbits > 6) return CMP_BAD_DATA;

    uint8_t *out = st->out;
    size_t pos = 0;     // next byte in out; everything before it is real output
    size_t flushed = 0; // out[flushed, pos) not yet handed to write()
    for (;;) {
        if (r.n < 32) r.refill();
        uint64_t v = r.buf;
        if (!(v & 1)) {
            unsigned lit, used;
            if (coded) {
                unsigned e = lit_decode[(v >> 1) & ((1u << lit_max_bits) - 1)];
                lit = e & 0xFF;
                used = 1 + (e >> 8);
            } else {
                lit = (v >> 1) & 0xFF;
                used = 9;
            }
            if (!r.take(used)) return CMP_ABORT;
            out[pos++] = static_cast<uint8_t>(lit);
        } else {
            unsigned e = len_decode[(v >> 1) & ((1u << len_max_bits) - 1)];
            unsigned sym = e & 0xFF, cl = e >> 8, x = len_extra[sym];
            unsigned len = len_base[sym] + ((v >> (1 + cl)) & ((1u << x) - 1));
            if (!r.take(1 + cl + x)) return CMP_ABORT;
            if (len == end_code) break;

            // At least 16 bits remain from the refill unless input ran out;
            // a distance takes at most 14.
            v = r.buf;
            unsigned lb = len == 2 ? 2 : dbits;
            e = dist_decode[v & ((1u << dist_max_bits) - 1)];
            unsigned dl = e >> 8;
            unsigned dist = (((e & 0xFF) << lb) | ((v >> dl) & ((1u << lb) - 1))) + 1;
            if (!r.take(dl + lb)) return CMP_ABORT;
            if (dist > pos) return CMP_BAD_DATA; // before the start of the output
            copy_match(out + pos, dist, len);
            pos += len;
        }
        if (pos >= kHist + kChunk) {
            emit(write, out + flushed, pos - flushed);
            std::memmove(out, out + pos - kHist, kHist);
            pos = flushed = kHist;
        }
    }
    emit(write, out + flushed, pos - flushed);
    return CMP_NO_ERROR;
}
