// Compressor for the implode stream.
//
// The codes of the format are fixed, so the exact price in bits of every
// literal and every (length, distance) pair is known up front. That makes an
// optimal parse cheap: for each block of input we collect the closest match of
// each length (hash chains over 3-byte prefixes, plus the last occurrence of
// each 2-byte prefix for length 2, which reaches back only 256 bytes) and pick
// the cheapest path through the block by dynamic programming.
//
// Speed comes from searching less, not from parsing worse: positions inside a
// match of kSkip bytes or more are not searched (only indexed), since a
// different match starting there rarely pays; a very long match is taken at
// once. The parse itself is branch-free where the outcome is data dependent.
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
constexpr unsigned kChain = 16;  // candidates tried per position
constexpr unsigned kSkip = 4;    // positions inside a match this long are not searched
constexpr unsigned kShort = 8;   // lengths priced from a table, without walking the matches
constexpr unsigned kNice = 128;  // a match this long is taken without parsing around it
constexpr unsigned kOut = 1024;
constexpr uint16_t kInf = 0xFFFF;
// Price of a length with no match: above any real path cost through a block
// (at most 14 bits a byte), so it never survives, and small enough not to wrap.
constexpr uint16_t kNone = 0x3FFF;
static_assert(14 * kBlock < kNone && kNone + 14 * kBlock + 32 < kInf);

struct State {
    uint8_t win[kWin + 8]; // matches are compared 8 bytes at a time
    // Positions are kept as the low 16 bits of the absolute input offset: a
    // distance is the 16-bit difference, and since every candidate is checked
    // against the window contents, a stale entry can only cost time.
    uint16_t head[1u << kHashBits];
    uint16_t prev[kRing];
    uint16_t head2[1u << kHash2Bits]; // last position of each 2-byte hash
    // Per block: cheapest cost to reach each position and the step that got
    // there. The kShort extra entries take the short steps that run past the
    // block's end (never used), so those need no check.
    uint16_t cost[kBlock + 1 + kShort];
    uint32_t step[kBlock + 1 + kShort]; // length | distance << 16; distance 0 for a literal
    uint8_t out[kOut + 8];              // the bit writer stores 8 bytes at a time
};
static_assert(sizeof(State) + alignof(State) - 1 <= KIT_WORK_SIZE);

// Stream bits of a token (flag bit first) and their count, which is also its
// price in the parse.
struct Code {
    uint16_t bits;
    uint8_t n;
};

// Every length value 2..519: flag 1, code, extra bits.
constexpr std::array<Code, end_code + 1> len_enc = [] {
    std::array<Code, end_code + 1> t{};
    for (unsigned l = min_match; l <= end_code; ++l) {
        unsigned s = len_symbol[l];
        unsigned v = 1u | len_code[s] << 1 | (l - len_base[s]) << (1 + len_bits[s]);
        t[l] = {static_cast<uint16_t>(v), static_cast<uint8_t>(1 + len_bits[s] + len_extra[s])};
    }
    return t;
}();

// Literals: flag 0, then the code (coded mode) or the plain byte.
constexpr std::array<Code, 256> lit_enc_coded = [] {
    std::array<Code, 256> t{};
    for (unsigned c = 0; c < 256; ++c)
        t[c] = {static_cast<uint16_t>(lit_code[c] << 1), static_cast<uint8_t>(1 + lit_bits[c])};
    return t;
}();
constexpr std::array<Code, 256> lit_enc_plain = [] {
    std::array<Code, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = {static_cast<uint16_t>(c << 1), 9};
    return t;
}();

inline uint64_t load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}
inline uint16_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The hashes read 4 bytes at once (the window has padding for that).
inline uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline unsigned hash3(const uint8_t *p) {
    return ((load32(p) & 0xFFFFFFu) * 0x9E3779B1u) >> (32 - kHashBits);
}
inline unsigned hash2(const uint8_t *p) {
    return ((load32(p) & 0xFFFFu) * 0x9E3779B1u) >> (32 - kHash2Bits);
}

// a if take, else b, without a branch (compilers like to branch on ?: here,
// and which way it goes is data dependent).
inline uint32_t pick(bool take, uint32_t a, uint32_t b) {
    return b ^ ((a ^ b) & (0u - static_cast<uint32_t>(take)));
}

// Length of the common prefix of a and b, at most max (8 bytes must be
// readable at both).
inline unsigned match_len(const uint8_t *a, const uint8_t *b, unsigned max) {
    unsigned n = 0;
    for (;;) {
        if (uint64_t d = load64(a + n) ^ load64(b + n)) {
            n += std::countr_zero(d) >> 3;
            break;
        }
        n += 8;
        if (n >= max) break;
    }
    return std::min(n, max);
}

struct Match {
    uint16_t len, dist;
};

// What a search at one position found: for each length from 2 up to the best
// (at most kShort) the price and distance of the closest match that long
// (price[2] is kNone when there is no length-2 match), and the matches longer
// than kShort, of growing length and distance.
struct Found {
    unsigned best = 0; // longest length found, 0 for none
    uint16_t price[kShort + 1];
    uint16_t dist[kShort + 1];
    unsigned nlong = 0;
    Match longer[kChain];
};

// Branch-free bit writer: stores the whole buffer each time and keeps only the
// partial byte. The caller flushes once pos passes kOut.
struct Bits {
    uint8_t *out;
    uint64_t buf = 0;
    unsigned n = 0, pos = 0;

    void put(uint32_t v, unsigned count) {
        buf |= uint64_t(v) << n;
        n += count;
        uint64_t w = buf;
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        std::memcpy(out + pos, &w, 8);
        unsigned bytes = n >> 3;
        pos += bytes;
        buf >>= bytes * 8;
        n &= 7;
    }
};

struct Encoder {
    State *st;
    kit_read_fn read;
    kit_write_fn write;
    unsigned dict, dbits;
    const Code *lit_enc;
    Bits bits; // kept here between blocks, in a local while a block is written

    size_t win_abs = 0; // absolute input offset of win[0]
    unsigned avail = 0; // bytes of input in win
    bool eof = false;

    // --- output ---

    void flush(Bits &o) {
        if (o.pos == 0) return;
        uint16_t size = static_cast<uint16_t>(o.pos);
        write(reinterpret_cast<char *>(o.out), &size);
        o.pos = 0;
    }
    void put_literal(Bits &o, uint8_t c) {
        o.put(lit_enc[c].bits, lit_enc[c].n);
        if (o.pos > kOut) flush(o);
    }
    void put_match(Bits &o, unsigned len, unsigned dist) {
        const Code &e = len_enc[len];
        unsigned lb = len == 2 ? 2 : dbits;
        unsigned x = dist - 1, s = x >> lb;
        unsigned dv = dist_code[s] | (x & ((1u << lb) - 1)) << dist_bits[s];
        o.put(e.bits | dv << e.n, e.n + dist_bits[s] + lb); // at most 16 + 14 bits
        if (o.pos > kOut) flush(o);
    }
    void finish() {
        Bits o = bits;
        const Code &e = len_enc[end_code];
        o.put(e.bits, e.n);
        if (o.n) o.put(0, 8 - o.n); // pad the last byte with zeros
        // The stream of empty input is 4 bytes, which some readers (libstorm
        // among them) refuse as too short; a byte after the end is ignored
        // by all of them.
        if (win_abs + avail == 0) o.put(0, 8);
        flush(o);
    }

    // --- input ---

    void fill(unsigned want) {
        while (!eof && avail < want) {
            const uint16_t ask = static_cast<uint16_t>(kWin - avail);
            uint16_t size = ask;
            uint16_t got = read(reinterpret_cast<char *>(st->win + avail), &size);
            if (got > ask) got = ask; // a callback claiming more than asked gets no more
            avail += got;
            if (got == 0) {
                eof = true;
                std::memset(st->win + avail, 0, 8); // what compares read past the end
            }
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
        if (i + 1 < avail) st->head2[hash2(cur)] = a;
    }

    // Searches position i (and indexes it).
    void find(unsigned i, Found &f) {
        const uint8_t *cur = st->win + i;
        const uint16_t a = static_cast<uint16_t>(win_abs + i);
        const unsigned reach = static_cast<unsigned>(std::min<size_t>(dict, win_abs + i));
        const unsigned max = std::min(max_match, avail - i);
        f.price[2] = kNone;
        f.dist[2] = 0;
        if (max < 2) return;
        {
            // Only the last occurrence: length 2 saves little, so it gets
            // little search.
            unsigned h = hash2(cur);
            unsigned d = static_cast<uint16_t>(a - st->head2[h]);
            st->head2[h] = a;
            // Branch-free; a distance out of reach is checked at 0, harmlessly.
            bool ok = d - 1 < std::min(reach, 256u);
            d = pick(ok, d, 0);
            ok = ok & (load16(cur - d) == load16(cur));
            f.best = pick(ok, 2, 0);
            f.price[2] = static_cast<uint16_t>(pick(ok, dist_bits[((d - 1) >> 2) & 63] + 2, kNone));
            f.dist[2] = static_cast<uint16_t>(d);
        }
        if (max < 3) return;
        unsigned h = hash3(cur);
        unsigned cand = st->head[h];
        // Linking i first only cuts the chain after a candidate exactly 4096 back.
        st->prev[a % kRing] = static_cast<uint16_t>(cand);
        st->head[h] = a;
        unsigned last = 0, best = 2;
        for (unsigned depth = kChain; depth; --depth) {
            unsigned d = static_cast<uint16_t>(a - cand);
            // Distances must grow along the chain and stay in reach; a stale
            // link fails here and ends the walk.
            if (d - last - 1 >= reach - last) break;
            last = d;
            const uint8_t *q = cur - d;
            if (q[best] == cur[best]) {
                unsigned len = match_len(q, cur, max);
                if (len > best) {
                    // This distance is now the closest for lengths best+1..len.
                    auto pr = static_cast<uint16_t>(dist_bits[(d - 1) >> dbits] + dbits);
                    for (unsigned l = best + 1, top = std::min(len, kShort); l <= top; ++l) {
                        f.price[l] = pr;
                        f.dist[l] = static_cast<uint16_t>(d);
                    }
                    if (len > kShort)
                        f.longer[f.nlong++] = {static_cast<uint16_t>(len),
                                               static_cast<uint16_t>(d)};
                    best = len;
                    if (len >= max || len >= kNice) break;
                }
            }
            cand = st->prev[cand % kRing];
        }
        if (best > 2) f.best = best;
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
        Bits o = bits;
        for (j = 0; j < t - s;) {
            unsigned len = step[j] & 0xFFFF, dist = step[j] >> 16;
            if (dist == 0)
                put_literal(o, st->win[s + j]);
            else
                put_match(o, len, dist);
            j += len;
        }
        bits = o;
    }

    // Parses the block [s, e) and emits it; returns where the next block starts
    // (earlier than e only when a long match cut the block short, later when
    // that match ran past e).
    unsigned parse_block(unsigned s, unsigned e) {
        uint16_t *cost = st->cost;
        uint32_t *step = st->step;
        const unsigned n = e - s;
        step[0] = 0;
        std::fill(cost + 1, cost + n + 1 + kShort, kInf);
        // Branch-free: which step wins is data dependent and unpredictable.
        auto relax = [cost, step](unsigned to, unsigned c, uint32_t how) {
            unsigned old = cost[to];
            bool better = c < old;
            cost[to] = static_cast<uint16_t>(pick(better, c, old));
            step[to] = pick(better, how, step[to]);
        };
        unsigned skip_until = 0;
        // cost[k] is final once position k is reached; the literal step into
        // k + 1 is the last to arrive there, so the running cost stays in a
        // register instead of going through memory.
        unsigned c0 = 0, cn;
        for (unsigned i = s; i < e; ++i, c0 = cn) {
            const unsigned k = i - s;
            {
                unsigned lit = c0 + lit_enc[st->win[i]].n, old = cost[k + 1];
                bool better = lit < old;
                cn = pick(better, lit, old);
                step[k + 1] = pick(better, 1, step[k + 1]);
            }
            if (i < skip_until) {
                // Inside a long match: its own steps cover these positions
                // well enough.
                insert(i);
                continue;
            }
            Found f;
            find(i, f);
            if (f.best == 0) continue;
            if (f.best >= kNice) {
                // Take it: a parse around a match this long gains nearly nothing.
                const Match m = f.longer[f.nlong - 1];
                emit_path(s, i);
                put_match(bits, m.len, m.dist);
                for (unsigned j = i + 1; j < i + m.len; ++j) insert(j);
                return i + m.len;
            }
            skip_until = std::max(skip_until, f.best >= kSkip ? i + f.best : 0);
            for (unsigned l = 2, top = std::min(f.best, kShort); l <= top; ++l)
                relax(k + l, c0 + len_enc[l].n + f.price[l], l | unsigned(f.dist[l]) << 16);
            if (f.best > kShort) {
                const unsigned room = e - i;
                unsigned from = kShort + 1;
                for (unsigned p = 0; p < f.nlong && from <= room; ++p) {
                    const unsigned top = std::min<unsigned>(f.longer[p].len, room);
                    const unsigned dist = f.longer[p].dist;
                    const unsigned cd = c0 + dist_bits[(dist - 1) >> dbits] + dbits;
                    for (unsigned l = from; l <= top; ++l)
                        relax(k + l, cd + len_enc[l].n, l | dist << 16);
                    from = top + 1;
                }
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
    auto *st = static_cast<State *>(std::align(alignof(State), sizeof(State), p, space));
    std::memset(st->head, 0, sizeof st->head);
    std::memset(st->head2, 0, sizeof st->head2);

    Encoder enc{st,       read,  write,
                *dsize,   dbits, *type == CMP_ASCII ? lit_enc_coded.data() : lit_enc_plain.data(),
                {st->out}};
    enc.bits.put(*type, 8);
    enc.bits.put(dbits, 8);
    enc.run();
    return CMP_NO_ERROR;
}
