// Compressor for the implode stream.
//
// The codes of the format are fixed, so the exact price in bits of every
// literal and every (length, distance) pair is known up front. That makes an
// optimal parse cheap: for each block of input we collect the closest match of
// each length (hash chains over 3-byte prefixes, plus the last occurrence of
// each 2-byte prefix for length 2, which reaches back only 256 bytes) and pick
// the cheapest path through the block by dynamic programming, over every
// length of every match found.
//
// Speed comes from searching less, not from parsing worse. Positions inside a
// match are only indexed, not searched, when it is kSkip bytes or longer, or
// 3 bytes at a distance of at most kCheap bits: a different match starting
// there rarely pays. What such a match would mostly be good for, starting a
// few bytes before the next searched position and running on past it, is
// found from that position instead: the matches found there are extended
// backwards into the skipped bytes, and the one reaching furthest is offered
// from where it starts. A very long match is taken at once.
//
// Each position's cheapest cost and the step that reached it share a 64-bit
// word (cost above, step below), so trying a step is one compare. Each length
// of a searched position is tried once, with its closest match, and a match
// of kSkip or more is not searched inside, so the steps tried are at most
// about twice the bytes: the parse stays linear on long repeats.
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
#include <utility>

namespace {
using namespace kit;

constexpr unsigned kWin = 7168;           // window buffer: history, the block, its lookahead
constexpr unsigned kBlock = 1024;         // positions per optimal-parse block
constexpr unsigned kLook = max_match + 3; // data wanted past a block's end
constexpr unsigned kHashBits = 12;        // chain heads, by hash of the 3-byte prefix
constexpr unsigned kHash2Bits = 10;       // last positions, by hash of the 2-byte prefix
constexpr unsigned kRing = 4096;          // chain links, one per position of the largest dictionary
constexpr unsigned kChain = 16;           // candidates tried per position
constexpr unsigned kSkip = 4;             // positions inside a match this long are not searched
constexpr unsigned kCheap = 9;  // ... nor inside 3 bytes whose distance costs at most this
constexpr unsigned kBack = 8;   // most bytes a match is extended backwards (compared at once)
constexpr unsigned kNice = 258; // a match this long is taken without parsing around it
constexpr unsigned kOut = 1024; // output gathered before it goes to write()
// After a slide the window holds the largest dictionary, a block and its lookahead.
static_assert(4096 + kBlock + kLook <= kWin && kBack <= 8);

struct State {
    uint8_t before[8];     // read (and ignored) by backward compares near the start
    uint8_t win[kWin + 8]; // matches are compared 8 bytes at a time
    // Positions are kept as the low 16 bits of the absolute input offset: a
    // distance is the 16-bit difference, and since every candidate is checked
    // against the window contents, a stale entry can only cost time.
    uint16_t head[1u << kHashBits];
    uint16_t prev[kRing];
    uint16_t head2[1u << kHash2Bits]; // last position of each 2-byte hash
    // Per block position: cheapest cost to reach it << 32 | the step that got
    // there, length | distance << 16 (distance 0 for a literal).
    uint64_t node[kBlock + 1];
    uint8_t out[kOut + 8]; // the bit writer stores 8 bytes at a time
};
static_assert(sizeof(State) + alignof(State) - 1 <= KIT_WORK_SIZE);

// Chain heads start out as kEmpty, not as position 0. The stream has always
// read an unwritten head as position 0, and within the first dictionary of
// input that offers the input's first bytes at every search of an empty
// bucket: a candidate that cannot match 3 bytes (its hash differs, or the
// bucket would not be empty), that adds nothing, and after which the walk
// ends anyway, yet it was a third of all candidates on message text. kEmpty
// is out of reach (and so ends the walk, as that candidate did) for every
// position below 32768; before the input gets that far, at kClear, the
// remaining kEmpty entries of both tables become 0 again, so every later
// search sees exactly what it always did.
constexpr uint16_t kEmpty = 0x8000;
constexpr unsigned kClear = 16384;
static_assert(kClear + kBlock + max_match < kEmpty);

constexpr uint64_t kCost = ~uint64_t(0) << 32; // the cost half of a node
constexpr uint64_t kUnreached = ~uint64_t(0);
// A block costs at most 14 bits a byte, far below the unreached mark.
static_assert(14ull * (kBlock + 1) + 32 < 0xFFFFFFFFull);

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

// The distance part of a match's code by distance, for `low` plain low bits
// (2 for length 2, else the dictionary's): the code of the high bits, then
// the low bits, with their count above them (value | count << 16).
template <unsigned Low, unsigned N> constexpr std::array<uint32_t, N + 1> dist_enc_table() {
    std::array<uint32_t, N + 1> t{};
    for (unsigned d = 1; d <= N; ++d) {
        const unsigned x = d - 1, sym = x >> Low;
        const unsigned v = dist_code[sym] | (x & ((1u << Low) - 1)) << dist_bits[sym];
        t[d] = v | (dist_bits[sym] + Low) << 16;
    }
    return t;
}
constexpr auto dist2_enc = dist_enc_table<2, 256>();
template <unsigned DBits> constexpr auto dist_enc_of = dist_enc_table<DBits, 64u << DBits>();

// The same prices as node increments: price << 32 | length.
constexpr std::array<uint64_t, end_code + 1> len_step = [] {
    std::array<uint64_t, end_code + 1> t{};
    for (unsigned l = min_match; l <= end_code; ++l) t[l] = uint64_t(len_enc[l].n) << 32 | l;
    return t;
}();
constexpr std::array<uint64_t, 256> lit_steps(const std::array<Code, 256> &enc) {
    std::array<uint64_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = uint64_t(enc[c].n) << 32 | 1;
    return t;
}
constexpr auto lit_step_coded = lit_steps(lit_enc_coded);
constexpr auto lit_step_plain = lit_steps(lit_enc_plain);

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
#if defined(__x86_64__)
    const uint32_t t = take;
    asm("testl %2, %2\n\tcmovnzl %1, %0" : "+r"(b) : "r"(a), "r"(t) : "cc");
    return b;
#else
    return b ^ ((a ^ b) & (0u - static_cast<uint32_t>(take)));
#endif
}

// length | distance << 16, stored and read as one word: two 16-bit stores
// read back as one 32-bit load cannot be forwarded and stall the parse.
struct Match {
    uint32_t v;
    unsigned len() const { return v & 0xFFFF; }
    unsigned dist() const { return v >> 16; }
};
inline Match match(unsigned len, unsigned dist) {
    return {len | dist << 16};
}

// What a search at one position found: the closest match of each length, as
// matches of growing length and distance (the first may be of length 2), and
// the match that reaches furthest back into the bytes before the position.
struct Found {
    unsigned n = 0;
    Match m[kChain + 1];
    unsigned back_len = 0, back_dist = 0, back = 0; // back: bytes before the position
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

// One encoder per dictionary size and literal mode, so the shifts, masks and
// tables those choose are constants in the hot loops.
template <unsigned DBits, bool Coded> struct Encoder {
    static constexpr unsigned dict = 64u << DBits, dbits = DBits;
    static constexpr const Code *lit_enc = Coded ? lit_enc_coded.data() : lit_enc_plain.data();
    static constexpr const uint64_t *lit_step =
        Coded ? lit_step_coded.data() : lit_step_plain.data();
    static constexpr const uint32_t *dist_enc = dist_enc_of<DBits>.data();
    State *st;
    kit_read_fn read;
    kit_write_fn write;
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
    // A match's code, flag bit first, and its bit count (at most 16 + 14).
    static std::pair<uint32_t, unsigned> match_code(unsigned len, unsigned dist) {
        const Code &mc = len_enc[len];
        const uint32_t dc = pick(len == 2, dist2_enc[std::min(dist, 256u)], dist_enc[dist]);
        return {mc.bits | (dc & 0xFFFF) << mc.n, mc.n + (dc >> 16)};
    }
    void put_match(Bits &o, unsigned len, unsigned dist) {
        const auto [code, count] = match_code(len, dist);
        o.put(code, count);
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

    // What the search reads and writes, copied out of the encoder for a
    // block: the node array's 64-bit stores may alias the encoder's own size_t
    // and the matches' 32-bit stores its unsigned fields, so through `this`
    // the compiler would load them again after every store.
    struct View {
        State *st;  // one base register reaches every table
        size_t abs; // absolute input offset of win[0]
        unsigned avail;
    };
    View view() const { return {st, win_abs, avail}; }

    static void insert(const View &v, unsigned i) {
        const uint8_t *cur = v.st->win + i;
        uint16_t a = static_cast<uint16_t>(v.abs + i);
        // Near the end of the input the prefixes take in bytes past it: such
        // an entry can only point to a candidate that fails its compare.
        unsigned h = hash3(cur);
        v.st->prev[a % kRing] = v.st->head[h];
        v.st->head[h] = a;
        v.st->head2[hash2(cur)] = a;
    }

    // The table entries a search starts from, read ahead of the branches of
    // the position before it (see find).
    struct Probe {
        unsigned h2, h3;
        uint16_t last2, cand;
    };
    static Probe probe(const View &v, unsigned i) {
        const uint8_t *cur = v.st->win + i;
        const unsigned h2 = hash2(cur), h3 = hash3(cur);
        return {h2, h3, v.st->head2[h2], v.st->head[h3]};
    }

    // Searches position i (and indexes it), from pr = probe(i). With Back,
    // also measures how far each match of 3 or more runs on backwards, up to
    // `back` bytes. Leaves probe(i + 1) in pr, read as soon as i is indexed,
    // so its loads overlap this search and the parse's branches after it
    // instead of waiting behind them. Returns false when no match of 3 or
    // more was in reach, which most searches meet (without walking).
    template <bool Back>
    static bool find(const View &v, unsigned i, Found &f, unsigned back, Probe &pr) {
        const uint8_t *cur = v.st->win + i;
        const uint16_t a = static_cast<uint16_t>(v.abs + i);
        const unsigned reach = static_cast<unsigned>(std::min<size_t>(dict, v.abs + i));
        const unsigned max = std::min(max_match, v.avail - i);
        const unsigned first_cand = pr.cand;
        f.n = 0;
        if (max < 2) {
            pr = probe(v, i + 1);
            return false;
        }
        // Only the last occurrence: length 2 saves little, so it gets little
        // search. Branch-free; a distance out of reach is checked at 0,
        // harmlessly.
        unsigned d2 = static_cast<uint16_t>(a - pr.last2);
        v.st->head2[pr.h2] = a;
        if (max >= 3) {
            // Linking i first only cuts the chain after a candidate exactly 4096 back.
            v.st->prev[a % kRing] = static_cast<uint16_t>(first_cand);
            v.st->head[pr.h3] = a;
        }
        pr = probe(v, i + 1);
        bool ok = d2 - 1 < std::min(reach, 256u);
        d2 = pick(ok, d2, 0);
        ok = ok & (load16(cur - d2) == load16(cur));
        f.m[0] = match(2, d2);
        unsigned n = ok;
        f.n = n;
        // The walk's first test, as it would make it.
        if (max < 3 || static_cast<uint16_t>(a - first_cand) - 1u >= reach) return false;
        unsigned cand = first_cand;
        unsigned last = 0, best = 2;
        unsigned reach_back = 0, back_len = 0, back_dist = 0, back_t = 0;
        const uint64_t first = load64(cur);
        for (unsigned depth = kChain; depth; --depth) {
            unsigned d = static_cast<uint16_t>(a - cand);
            // Distances must grow along the chain and stay in reach; a stale
            // link fails here and ends the walk.
            if (d - last - 1 >= reach - last) break;
            last = d;
            const uint8_t *q = cur - d;
            uint64_t x = load64(q) ^ first;
            unsigned len;
            if (x) {
                len = std::countr_zero(x) >> 3;
            } else {
                len = 8;
                while (len < max) {
                    uint64_t y = load64(q + len) ^ load64(cur + len);
                    if (y) {
                        len += std::countr_zero(y) >> 3;
                        break;
                    }
                    len += 8;
                }
            }
            len = std::min(len, max);
            if (Back) {
                // The 8 bytes before both; the window's own start caps it.
                uint64_t y = load64(q - 8) ^ load64(cur - 8);
                // Equal bytes from the top, 8 when all are (without a branch).
                unsigned t = (std::countl_zero(y | 1) >> 3) + (y == 0);
                t = std::min(t, std::min(back, i - d));
                bool take = (len >= 3) & (t > 0) & (len + t > reach_back);
                reach_back = pick(take, len + t, reach_back);
                back_len = pick(take, len, back_len);
                back_dist = pick(take, d, back_dist);
                back_t = pick(take, t, back_t);
            }
            // A longer match at this distance: the closest for the lengths
            // best+1..len.
            bool up = len > best;
            f.m[n] = match(len, d);
            n += up;
            best = pick(up, len, best);
            if (best >= max || best >= kNice) break;
            cand = v.st->prev[cand % kRing];
        }
        f.n = n;
        if (Back) {
            f.back_len = back_len;
            f.back_dist = back_dist;
            f.back = back_t;
        }
        return true;
    }

    // --- parsing ---

    // Emits the cheapest path found from block start s to position t.
    void emit_path(unsigned s, unsigned t) {
        // Walk back from t along the steps that reached each position. That
        // walk waits on each load, so each step is coded on the way, in the
        // time the walk leaves idle, and stacked (code | bit count << 32) at
        // the top of the node array, where the walk has passed. The bits
        // then go out in order.
        uint64_t *node = st->node;
        const unsigned n = t - s;
        unsigned j = n, slot = n;
        uint64_t how = node[j];
        while (j > 0) {
            const unsigned len = how & 0xFFFF, dist = (how >> 16) & 0xFFFF;
            const unsigned p = j - len;
            const uint64_t next = node[p];
            const Code &lc = lit_enc[st->win[s + p]];
            // A literal (length 1, distance 0) reads harmless entries here.
            const auto [mcode, mcount] = match_code(len, dist);
            const bool lit = dist == 0;
            const uint32_t code = pick(lit, lc.bits, mcode);
            const uint32_t count = pick(lit, lc.n, mcount);
            node[slot--] = code | uint64_t(count) << 32;
            how = next;
            j = p;
        }
        Bits o = bits;
        for (unsigned q = slot + 1; q <= n; ++q) {
            const uint64_t w = node[q];
            o.put(static_cast<uint32_t>(w), static_cast<unsigned>(w >> 32));
            if (o.pos > kOut) flush(o);
        }
        bits = o;
    }

    // Parses the block [s, e) and emits it; returns where the next block starts
    // (earlier than e only when a long match cut the block short, later when
    // that match ran past e).
    unsigned parse_block(unsigned s, unsigned e) {
        const View v = view();
        uint64_t *node = st->node;
        node[0] = 0;
        std::fill(node + 1, node + (e - s) + 1, kUnreached);
        auto relax = [node](unsigned to, uint64_t step) { node[to] = std::min(node[to], step); };
        // Bytes skipped before i that its search may extend matches into.
        unsigned back = 0;
        // node[k] is final once position k is reached; the literal step into
        // k + 1 is the last to arrive there, so it is kept in a register too.
        uint64_t here = 0;
        Probe pr = probe(v, s);
        for (unsigned i = s; i < e;) {
            const unsigned k = i - s;
            const unsigned c0 = static_cast<unsigned>(here >> 32);
            here = std::min(node[k + 1], (here & kCost) + lit_step[v.st->win[i]]);
            node[k + 1] = here;
            Found f;
            const bool walked = back ? find<true>(v, i, f, back, pr) : find<false>(v, i, f, 0, pr);
            if (!walked) {
                // At most a match of 2, at f.m[0] (kUnreached when none).
                if (e - i >= 2) {
                    const unsigned d = f.m[0].dist(); // 0 when there is none
                    const uint64_t step =
                        (uint64_t(c0 + dist_bits[((d - 1) >> 2) & 63] + 2) << 32 | d << 16) +
                        len_step[2];
                    relax(k + 2, step | (0 - uint64_t(f.n == 0)));
                }
                back = 0;
                ++i;
                continue;
            }
            if (f.n == 0) {
                back = 0;
                ++i;
                continue;
            }
            const Match longest = f.m[f.n - 1];
            if (longest.len() >= kNice) {
                // Take it: a parse around a match this long gains nearly nothing.
                emit_path(s, i);
                put_match(bits, longest.len(), longest.dist());
                for (unsigned j = i + 1; j < i + longest.len(); ++j) insert(v, j);
                return i + longest.len();
            }
            const unsigned room = e - i;
            if (back && f.back) {
                // From where the match starts: lengths b + 1 .. b + len.
                const unsigned b = f.back, dist = f.back_dist;
                const unsigned top = std::min({f.back_len, room, max_match - b});
                const uint64_t base =
                    (node[k - b] & kCost) +
                    (uint64_t(dist_bits[(dist - 1) >> dbits] + dbits) << 32 | dist << 16);
                for (unsigned m = b >= 2 ? 1 : 2; m <= top; ++m)
                    relax(k + m, base + len_step[b + m]);
            }
            back = 0;
            if (room >= 2) {
                // Length 2 has its own distance code, reaching 256 back; the
                // closest match offers it. Whether it is in reach is data
                // dependent, so it is tried either way, at no cost if not.
                const unsigned dist = f.m[0].dist(), d = std::min(dist, 256u);
                const uint64_t step =
                    (uint64_t(c0 + dist_bits[(d - 1) >> 2] + 2) << 32 | d << 16) + len_step[2];
                relax(k + 2, step | (0 - uint64_t(dist > 256))); // kUnreached when out of reach
            }
            unsigned from = 3;
            for (unsigned p = f.m[0].len() < 3; p < f.n; ++p) {
                const unsigned top = std::min<unsigned>(f.m[p].len(), room);
                if (top < from) break;
                const unsigned dist = f.m[p].dist();
                const unsigned cd = c0 + dist_bits[(dist - 1) >> dbits] + dbits;
                const uint64_t base = uint64_t(cd) << 32 | dist << 16;
                for (unsigned l = from; l <= top; ++l) relax(k + l, base + len_step[l]);
                from = top + 1;
            }
            ++i;
            if (longest.len() >= kSkip ||
                (longest.len() == 3 &&
                 dist_bits[(longest.dist() - 1) >> dbits] + dbits <= kCheap)) {
                // Inside the match: indexed, not searched.
                const unsigned end = std::min(i - 1 + longest.len(), e);
                back = std::min(kBack, end - i);
                for (; i < end; ++i) {
                    const unsigned kk = i - s;
                    here = std::min(node[kk + 1], (here & kCost) + lit_step[v.st->win[i]]);
                    node[kk + 1] = here;
                    insert(v, i);
                }
                pr = probe(v, i);
            }
        }
        emit_path(s, e);
        return e;
    }

    void run() {
        unsigned s = 0;
        bool cleared = false;
        for (;;) {
            if (!cleared && win_abs + s >= kClear) {
                for (uint16_t &h : st->head) h = pick(h == kEmpty, 0, h);
                for (uint16_t &h : st->prev) h = pick(h == kEmpty, 0, h);
                cleared = true;
            }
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
    std::memset(st->before, 0, sizeof st->before);
    std::fill(std::begin(st->head), std::end(st->head), kEmpty);
    std::memset(st->head2, 0, sizeof st->head2);

    auto go = [&](auto enc) {
        enc.bits.put(*type, 8);
        enc.bits.put(dbits, 8);
        enc.run();
    };
    const bool coded = *type == CMP_ASCII;
    switch (dbits * 2 + coded) {
    case 8:
        go(Encoder<4, false>{st, read, write, {st->out}});
        break;
    case 9:
        go(Encoder<4, true>{st, read, write, {st->out}});
        break;
    case 10:
        go(Encoder<5, false>{st, read, write, {st->out}});
        break;
    case 11:
        go(Encoder<5, true>{st, read, write, {st->out}});
        break;
    case 12:
        go(Encoder<6, false>{st, read, write, {st->out}});
        break;
    default:
        go(Encoder<6, true>{st, read, write, {st->out}});
        break;
    }
    return CMP_NO_ERROR;
}
