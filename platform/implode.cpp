// Compressor for the implode stream.
//
// The codes of the format are fixed, so the exact price in bits of every
// literal and every (length, distance) pair is known up front. That makes an
// optimal parse cheap: for each block of input we collect, at every position,
// the closest match of each length (hash chains over 3-byte prefixes, plus a
// short chain over 2-byte prefixes for the length-2 matches, which only reach
// back 256 bytes), and pick the cheapest path through the block by dynamic
// programming. A very long match is taken at once, which keeps runs fast.
//
// Because each block's path costs at most what plain literals would, the
// output never exceeds implode_bound() (see compress.h).
//
// All state lives in the caller's work area; nothing is allocated.
#include "compress.h"
#include "kit_tables.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace {
using namespace kit;

constexpr unsigned kWin = 8192;           // window buffer: history, the block, its lookahead
constexpr unsigned kBlock = 1024;         // positions per optimal-parse block
constexpr unsigned kLook = max_match + 3; // data wanted past a block's end
constexpr unsigned kHashBits = 12;
constexpr unsigned kHash2Bits = 10;
constexpr unsigned kRing = 4096; // chain links, one per position of the largest dictionary
constexpr unsigned kRing2 = 256; // length-2 matches reach back at most 256
constexpr unsigned kChain = 48;  // candidates tried per position
constexpr unsigned kChain2 = 8;
constexpr unsigned kNice = 128; // a match this long is taken without parsing around it
constexpr unsigned kOut = 1024;
constexpr unsigned kSkip = 600;
constexpr uint16_t kInf = 0xFFFF; // block costs stay below 14 * kBlock + 30

struct State {
    uint8_t win[kWin];
    // Positions are kept as the low 16 bits of the absolute input offset: a
    // distance is the 16-bit difference, and since every candidate is checked
    // against the window contents, a stale entry can only cost time.
    uint16_t head[1u << kHashBits];
    uint16_t prev[kRing];
    uint16_t head2[1u << kHash2Bits];
    uint16_t prev2[kRing2];
    // Per block: cheapest cost to reach each position and the step that got there.
    uint16_t cost[kBlock + 1];
    uint32_t step[kBlock + 1]; // length | distance << 16; distance 0 for a literal
    uint8_t out[kOut];
};
static_assert(sizeof(State) + alignof(State) - 1 <= KIT_WORK_SIZE);

// Price and stream bits of every length value 2..519 (code then extra bits).
struct LenCode {
    uint16_t bits; // flag bit (1), code, extra bits, as put into the stream
    uint8_t n;     // total bit count
};
constexpr std::array<LenCode, end_code + 1> len_enc = [] {
    std::array<LenCode, end_code + 1> t{};
    for (unsigned l = min_match; l <= end_code; ++l) {
        unsigned s = len_symbol[l];
        unsigned v = 1u | len_code[s] << 1 | (l - len_base[s]) << (1 + len_bits[s]);
        t[l] = {static_cast<uint16_t>(v), static_cast<uint8_t>(1 + len_bits[s] + len_extra[s])};
    }
    return t;
}();

constexpr std::array<uint8_t, 256> lit_cost_coded = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = static_cast<uint8_t>(1 + lit_bits[c]);
    return t;
}();
constexpr std::array<uint8_t, 256> lit_cost_plain = [] {
    std::array<uint8_t, 256> t{};
    t.fill(9);
    return t;
}();

inline unsigned hash3(const uint8_t *p) {
    uint32_t v = p[0] | p[1] << 8 | p[2] << 16;
    return (v * 0x9E3779B1u) >> (32 - kHashBits);
}
inline unsigned hash2(const uint8_t *p) {
    uint32_t v = p[0] | p[1] << 8;
    return (v * 0x9E3779B1u) >> (32 - kHash2Bits);
}

// Length of the common prefix of a and b, at most max; the first `known`
// bytes are already known to match.
inline unsigned match_len(const uint8_t *a, const uint8_t *b, unsigned known, unsigned max) {
    unsigned n = known;
    while (n + 8 <= max) {
        uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (uint64_t d = x ^ y) {
            if constexpr (std::endian::native == std::endian::little)
                return n + (std::countr_zero(d) >> 3);
            else
                return n + (std::countl_zero(d) >> 3);
        }
        n += 8;
    }
    while (n < max && a[n] == b[n]) ++n;
    return n;
}

struct Match {
    uint16_t len, dist;
};

struct Encoder {
    State *st;
    kit_read_fn read;
    kit_write_fn write;
    unsigned dict, dbits;
    const uint8_t *lit_cost;
    bool coded;

    size_t win_abs = 0; // absolute input offset of win[0]
    unsigned avail = 0; // bytes of input in win
    bool eof = false;

    uint64_t bitbuf = 0;
    unsigned nbits = 0;
    unsigned outpos = 0;

    // --- output ---

    void put(uint32_t v, unsigned n) {
        bitbuf |= uint64_t(v) << nbits;
        nbits += n;
        if (nbits >= 32) {
            uint32_t w = static_cast<uint32_t>(bitbuf);
            for (unsigned i = 0; i < 4; ++i) st->out[outpos++] = static_cast<uint8_t>(w >> (8 * i));
            bitbuf >>= 32;
            nbits -= 32;
            if (outpos > kOut - 4) flush_out();
        }
    }
    void flush_out() {
        if (outpos == 0) return;
        uint16_t size = static_cast<uint16_t>(outpos);
        write(reinterpret_cast<char *>(st->out), &size);
        outpos = 0;
    }
    void finish() {
        const LenCode &e = len_enc[end_code];
        put(e.bits, e.n);
        while (nbits > 0) {
            st->out[outpos++] = static_cast<uint8_t>(bitbuf);
            bitbuf >>= 8;
            nbits = nbits > 8 ? nbits - 8 : 0;
            if (outpos == kOut) flush_out();
        }
        flush_out();
    }
    void put_literal(uint8_t c) {
        if (coded)
            put(unsigned(lit_code[c]) << 1, 1 + lit_bits[c]);
        else
            put(unsigned(c) << 1, 9);
    }
    void put_match(unsigned len, unsigned dist) {
        const LenCode &e = len_enc[len];
        put(e.bits, e.n);
        unsigned lb = len == 2 ? 2 : dbits;
        unsigned x = dist - 1, s = x >> lb;
        put(dist_code[s] | (x & ((1u << lb) - 1)) << dist_bits[s], dist_bits[s] + lb);
    }

    // --- input ---

    void fill(unsigned want) {
        while (!eof && avail < want) {
            const uint16_t ask = static_cast<uint16_t>(kWin - avail);
            uint16_t size = ask;
            uint16_t got = read(reinterpret_cast<char *>(st->win + avail), &size);
            if (got > ask) got = ask;
            if (got == 0) eof = true;
            avail += got;
        }
    }
    // Drops all but one dictionary of history before position s.
    unsigned slide(unsigned s) {
        if (s <= dict) return s;
        unsigned delta = s - dict;
        std::memmove(st->win, st->win + delta, avail - delta);
        avail -= delta;
        win_abs += delta;
        return s - delta;
    }

    // --- match finding ---

    void insert(unsigned i) {
        const uint8_t *cur = st->win + i;
        uint16_t a = static_cast<uint16_t>(win_abs + i);
        if (i + 2 < avail) {
            unsigned h = hash3(cur);
            st->prev[a % kRing] = st->head[h];
            st->head[h] = a;
        }
        if (i + 1 < avail) {
            unsigned h = hash2(cur);
            st->prev2[a % kRing2] = st->head2[h];
            st->head2[h] = a;
        }
    }

    // Finds, at position i, the closest match for every length: returned as
    // pairs of growing length and distance (3 and up), plus the closest
    // length-2 match in *d2 (0 if none). Inserts position i.
    unsigned find(unsigned i, Match *pairs, unsigned *d2) {
        const uint8_t *cur = st->win + i;
        const uint16_t a = static_cast<uint16_t>(win_abs + i);
        const unsigned reach = static_cast<unsigned>(std::min<size_t>(dict, win_abs + i));
        const unsigned max = std::min(max_match, avail - i);
        unsigned np = 0;
        *d2 = 0;
        if (max >= 2) {
            unsigned h = hash2(cur);
            unsigned cand = st->head2[h], last = 0, lim = std::min(reach, 256u);
            for (unsigned depth = kChain2; depth; --depth) {
                unsigned d = static_cast<uint16_t>(a - cand);
                if (d <= last || d > lim) break;
                last = d;
                if (cur[-int(d)] == cur[0] && cur[1 - int(d)] == cur[1]) {
                    *d2 = d;
                    break;
                }
                cand = st->prev2[cand % kRing2];
            }
            st->prev2[a % kRing2] = st->head2[h];
            st->head2[h] = a;
        }
        if (max >= 3) {
            unsigned h = hash3(cur);
            unsigned cand = st->head[h], last = 0, best = 2;
            for (unsigned depth = kChain; depth; --depth) {
                unsigned d = static_cast<uint16_t>(a - cand);
                if (d <= last || d > reach) break;
                last = d;
                const uint8_t *q = cur - d;
                if (q[best] == cur[best] && q[0] == cur[0] && q[1] == cur[1] && q[2] == cur[2]) {
                    unsigned len = match_len(q, cur, 3, max);
                    if (len > best) {
                        pairs[np++] = {static_cast<uint16_t>(len), static_cast<uint16_t>(d)};
                        best = len;
                        if (len >= max || len >= kNice) break;
                    }
                }
                cand = st->prev[cand % kRing];
            }
            st->prev[a % kRing] = st->head[h];
            st->head[h] = a;
        }
        return np;
    }

    // --- parsing ---

    // Emits the cheapest path found from block start s to position t.
    void emit_path(unsigned s, unsigned t) {
        // Walk back from t, turning each "step into j" into "step out of j - len".
        uint32_t *step = st->step;
        unsigned j = t - s;
        uint32_t in = step[j];
        while (j > 0) {
            unsigned p = j - (in & 0xFFFF);
            uint32_t before = step[p];
            step[p] = in;
            j = p;
            in = before;
        }
        for (j = 0; j < t - s;) {
            unsigned len = step[j] & 0xFFFF, dist = step[j] >> 16;
            if (dist == 0)
                put_literal(st->win[s + j]);
            else
                put_match(len, dist);
            j += len;
        }
    }

    // Parses the block [s, e) and emits it; returns where the next block starts
    // (earlier than e only when a long match cut the block short, later when
    // that match ran past e).
    unsigned parse_block(unsigned s, unsigned e) {
        uint16_t *cost = st->cost;
        uint32_t *step = st->step;
        const unsigned n = e - s;
        cost[0] = 0;
        step[0] = 0;
        std::fill(cost + 1, cost + n + 1, kInf);
        // Branch-free: which edge wins is data dependent and unpredictable.
        auto relax = [cost, step](unsigned to, unsigned c, uint32_t how) {
            unsigned old = cost[to];
            bool better = c < old;
            cost[to] = static_cast<uint16_t>(better ? c : old);
            step[to] = better ? how : step[to];
        };
        Match pairs[kChain];
        unsigned skip_until = 0;
        for (unsigned i = s; i < e; ++i) {
            const unsigned k = i - s;
            const unsigned c0 = cost[k];
            relax(k + 1, c0 + lit_cost[st->win[i]], 1);
            if (i < skip_until) {
                // Inside a long match: its own edges cover these positions well
                // enough, and not searching here is what keeps the parse fast.
                insert(i);
                continue;
            }
            unsigned d2;
            const unsigned np = find(i, pairs, &d2);
            if (np == 0 && d2 == 0) continue;
            const unsigned longest = np ? pairs[np - 1].len : 2;
            if (longest >= kNice) {
                // Take it: a parse around a match this long gains nearly nothing.
                const Match m = pairs[np - 1];
                emit_path(s, i);
                put_match(m.len, m.dist);
                for (unsigned j = i + 1; j < i + m.len; ++j) insert(j);
                return i + m.len;
            }
            if (longest >= kSkip) skip_until = i + longest;
            const unsigned room = e - i;
            if (d2 && room >= 2)
                relax(k + 2, c0 + len_enc[2].n + dist_bits[(d2 - 1) >> 2] + 2, 2 | d2 << 16);
            unsigned from = 3;
            for (unsigned p = 0; p < np && from <= room; ++p) {
                const unsigned top = std::min<unsigned>(pairs[p].len, room);
                const unsigned dist = pairs[p].dist;
                const unsigned cd = c0 + dist_bits[(dist - 1) >> dbits] + dbits;
                for (unsigned l = from; l <= top; ++l) relax(k + l, cd + len_enc[l].n, l | dist << 16);
                from = top + 1;
            }
        }
        emit_path(s, e);
        return e;
    }

    void run() {
        unsigned s = 0;
        for (;;) {
            if (!eof && s + kBlock + kLook > avail) {
                if (s + kBlock + kLook > kWin) s = slide(s);
                fill(s + kBlock + kLook);
            }
            if (s >= avail) break;
            s = parse_block(s, std::min(s + kBlock, avail));
        }
        finish();
    }
};

} // namespace

unsigned IMPLODE(kit_read_fn read, kit_write_fn write, char *work, uint16_t *type,
                 uint16_t *dsize) {
    const unsigned dbits = dict_bits(*dsize);
    if (dbits == 0) return CMP_INVALID_DICTSIZE;
    if (*type != CMP_BINARY && *type != CMP_ASCII) return CMP_INVALID_MODE;

    // The work area is plain bytes from the caller; align it for the tables.
    void *p = work;
    size_t space = KIT_WORK_SIZE;
    p = std::align(alignof(State), sizeof(State), p, space);
    auto *st = static_cast<State *>(p);
    std::memset(st->head, 0, sizeof st->head);
    std::memset(st->head2, 0, sizeof st->head2);

    Encoder enc{st,
                read,
                write,
                *dsize,
                dbits,
                *type ? lit_cost_coded.data() : lit_cost_plain.data(),
                *type == CMP_ASCII};
    enc.st->out[0] = static_cast<uint8_t>(*type);
    enc.st->out[1] = static_cast<uint8_t>(dbits);
    enc.outpos = 2;
    enc.run();
    return CMP_NO_ERROR;
}
