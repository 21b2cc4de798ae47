// EXPLODE against damaged, truncated and malicious streams: every one must end
// with an error result (and no sanitizer report), never with a crash or a hang.
#include "compress.h"
#include "kit_harness.h"
#include "implode_ref.h"
#include "kit_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>

using namespace kit_harness;

namespace {

// Writes streams token by token, to make the ones IMPLODE never would.
struct Crafter {
    unsigned type, dbits;
    Bytes out;
    uint32_t buf = 0;
    unsigned n = 0;

    Crafter(unsigned t, unsigned db) : type(t), dbits(db) { out = {uint8_t(t), uint8_t(db)}; }
    void bits(uint32_t v, unsigned count) {
        buf |= v << n;
        n += count;
        for (; n >= 8; n -= 8, buf >>= 8) out.push_back(static_cast<uint8_t>(buf));
    }
    Crafter &lit(uint8_t c) {
        bits(0, 1);
        if (type)
            bits(kit::lit_code[c], kit::lit_bits[c]);
        else
            bits(c, 8);
        return *this;
    }
    Crafter &length(unsigned len) {
        bits(1, 1);
        unsigned s = kit::len_symbol[len];
        bits(kit::len_code[s], kit::len_bits[s]);
        bits(len - kit::len_base[s], kit::len_extra[s]);
        return *this;
    }
    Crafter &match(unsigned len, unsigned dist) {
        length(len);
        unsigned lb = len == 2 ? 2 : dbits, x = dist - 1;
        bits(kit::dist_code[x >> lb], kit::dist_bits[x >> lb]);
        bits(x & ((1u << lb) - 1), lb);
        return *this;
    }
    Bytes end() {
        length(kit::end_code);
        if (n) out.push_back(static_cast<uint8_t>(buf));
        return out;
    }
};

// Reads a stream the slow way, a bit at a time, matching each code against the
// tables IMPLODE writes from: what EXPLODE must make of any input, including
// where it must stop and why.
struct Decoder {
    const Bytes &in;
    size_t bit = 0;

    bool bits(unsigned count, unsigned &v) {
        if (bit + count > in.size() * 8) return false;
        v = 0;
        for (unsigned i = 0; i < count; ++i, ++bit) v |= ((in[bit / 8] >> (bit % 8)) & 1u) << i;
        return true;
    }
    template <size_t N>
    bool symbol(const std::array<uint8_t, N> &len, const std::array<uint16_t, N> &code,
                unsigned &sym) {
        unsigned v = 0, b;
        for (unsigned l = 1; l <= 16; ++l) {
            if (!bits(1, b)) return false;
            v |= b << (l - 1);
            for (sym = 0; sym < N; ++sym)
                if (len[sym] == l && code[sym] == v) return true;
        }
        return false;
    }
    Result run() {
        Result r{CMP_ABORT, {}};
        unsigned type, dbits, v, s;
        if (!bits(8, type) || !bits(8, dbits)) return r;
        if (type > 1 || dbits < 4 || dbits > 6) return {CMP_BAD_DATA, {}};
        for (;;) {
            if (!bits(1, v)) return r;
            if (!v) {
                if (!(type ? symbol(kit::lit_bits, kit::lit_code, s) : bits(8, s))) return r;
                r.out.push_back(static_cast<uint8_t>(s));
                continue;
            }
            if (!symbol(kit::len_bits, kit::len_code, s) || !bits(kit::len_extra[s], v)) return r;
            unsigned len = kit::len_base[s] + v;
            if (len == kit::end_code) return {CMP_NO_ERROR, r.out};
            unsigned lb = len == 2 ? 2 : dbits;
            if (!symbol(kit::dist_bits, kit::dist_code, s) || !bits(lb, v)) return r;
            unsigned dist = (s << lb | v) + 1;
            if (dist > r.out.size()) return {CMP_BAD_DATA, {}};
            for (unsigned i = 0; i < len; ++i) r.out.push_back(r.out[r.out.size() - dist]);
        }
    }
};

Bytes text(size_t n) {
    std::string s;
    while (s.size() < n) s += "Thanks for the reply, the echo mail arrived tonight at the node. ";
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

bool is_prefix(const Bytes &part, const Bytes &whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Streams written by both implementations, both types, small and large dictionary.
std::vector<std::pair<std::string, Bytes>> small_streams(const Bytes &plain) {
    std::vector<std::pair<std::string, Bytes>> s;
    for (unsigned type : {0u, 1u})
        for (unsigned dsize : {1024u, 4096u}) {
            std::string tag = " type " + std::to_string(type) + " dict " + std::to_string(dsize);
            s.push_back({"ours" + tag, ours_implode(plain, type, dsize).out});
            s.push_back({"libstorm" + tag, storm_implode(plain, type, dsize).out});
        }
    return s;
}

TEST(KitHostile, TruncatedAtEveryLengthAborts) {
    const Bytes plain = text(300);
    for (const auto &[name, stream] : small_streams(plain)) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ours_explode(stream).out == plain);
        for (size_t len = 0; len < stream.size(); ++len) {
            Result r = ours_explode(Bytes(stream.begin(), stream.begin() + len));
            EXPECT_EQ(r.rc, CMP_ABORT) << "cut at " << len;
            EXPECT_TRUE(is_prefix(r.out, plain)) << "cut at " << len;
        }
    }
}

// Each flipped bit gives what the slow decoder makes of the stream: the same
// result, and on success the same bytes.
TEST(KitHostile, EveryBitFlipEndsAsTheSlowDecoderSays) {
    const Bytes plain = text(120);
    for (const auto &[name, stream] : small_streams(plain)) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Decoder{stream}.run().out == plain);
        std::map<unsigned, unsigned> endings;
        for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
            Bytes bad = stream;
            bad[bit / 8] ^= static_cast<uint8_t>(1u << bit % 8);
            Result r = ours_explode(bad);
            Result want = Decoder{bad}.run();
            EXPECT_EQ(r.rc, want.rc) << "bit " << bit;
            // A failed stream this short writes nothing (output goes out in
            // 16 KiB steps or at the end code).
            EXPECT_TRUE(r.out == (want.rc == CMP_NO_ERROR ? want.out : Bytes{})) << "bit " << bit;
            endings[want.rc]++;
        }
        // The flips reach all three endings.
        EXPECT_GT(endings[CMP_NO_ERROR], 0u);
        EXPECT_GT(endings[CMP_BAD_DATA], 0u);
        EXPECT_GT(endings[CMP_ABORT], 0u);
    }
}

TEST(KitHostile, RandomGarbageEndsCleanly) {
    // The slow decoder reads what both implementations write.
    const Bytes plain = text(300);
    for (const auto &[name, stream] : small_streams(plain))
        ASSERT_TRUE(Decoder{stream}.run().out == plain) << name;

    std::mt19937 rng(11); // fixed: the same 3000 inputs every run
    for (int round = 0; round < 3000; ++round) {
        Bytes junk(rng() % 80);
        for (auto &c : junk) c = static_cast<uint8_t>(rng());
        if (junk.size() >= 2 && round % 2) { // mostly get past the header
            junk[0] = static_cast<uint8_t>(rng() % 2);
            junk[1] = static_cast<uint8_t>(4 + rng() % 3);
        }
        Result r = ours_explode(junk, 1 + rng() % 16);
        Result want = Decoder{junk}.run();
        EXPECT_EQ(r.rc, want.rc) << "round " << round;
        // Output goes out in 16 KiB steps or at the end code, and 80 bytes
        // never expand that far: a failed stream writes nothing.
        EXPECT_TRUE(r.out == (want.rc == CMP_NO_ERROR ? want.out : Bytes{})) << "round " << round;
    }
}

TEST(KitHostile, BadHeaderIsBadData) {
    struct {
        Bytes stream;
        unsigned rc;
    } cases[] = {
        {{}, CMP_ABORT},
        {{1}, CMP_ABORT},
        {{1, 4}, CMP_ABORT},
        {{2, 4, 0xFF, 0xFF}, CMP_BAD_DATA},
        {{0xFF, 4, 0xFF, 0xFF}, CMP_BAD_DATA},
        {{0, 3, 0xFF, 0xFF}, CMP_BAD_DATA},
        {{1, 7, 0xFF, 0xFF}, CMP_BAD_DATA},
        {{1, 0, 0xFF, 0xFF}, CMP_BAD_DATA},
    };
    for (const auto &c : cases) EXPECT_EQ(ours_explode(c.stream).rc, c.rc) << c.stream.size();
}

TEST(KitHostile, DistanceBeforeTheStartIsBadData) {
    std::string a4095(4095, 'a');
    struct {
        const char *name;
        Bytes stream;
        const char *want; // null: must be refused
    } cases[] = {
        {"match first", Crafter(0, 4).match(3, 1).end(), nullptr},
        {"length 2 first", Crafter(1, 4).match(2, 1).end(), nullptr},
        {"one back", Crafter(0, 4).lit('a').match(2, 1).end(), "aaa"},
        {"two back of one", Crafter(0, 4).lit('a').match(2, 2).end(), nullptr},
        {"three back of two", Crafter(1, 5).lit('a').lit('b').match(5, 3).end(), nullptr},
        {"two back of two", Crafter(1, 5).lit('a').lit('b').match(5, 2).end(), "abababa"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = ours_explode(c.stream);
        if (c.want) {
            EXPECT_EQ(r.rc, CMP_NO_ERROR);
            EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.want);
            // The crafted stream is the format's: libstorm reads it the same.
            Result s = storm_explode(c.stream);
            EXPECT_TRUE(s.out == r.out);
        } else {
            EXPECT_EQ(r.rc, CMP_BAD_DATA);
        }
    }

    // The whole dictionary back: fine once that much is out, not a byte before.
    for (unsigned produced : {4095u, 4096u}) {
        Crafter c(0, 6);
        for (unsigned i = 0; i < produced; ++i) c.lit(static_cast<uint8_t>('a' + i % 26));
        Result r = ours_explode(c.match(3, 4096).end());
        EXPECT_EQ(r.rc, produced == 4096 ? CMP_NO_ERROR : CMP_BAD_DATA) << produced;
    }
}

// The strict reference decoder takes what a compressor may write and refuses,
// with its reason, every other stream; EXPLODE agrees on each stream it takes.
TEST(KitHostile, TheStrictDecoderRefusesWhatNoCompressorWrites) {
    using implode_ref::Status;
    auto with = [](Crafter c, std::initializer_list<std::pair<uint32_t, unsigned>> more) {
        for (auto [v, count] : more) c.bits(v, count);
        if (c.n) c.out.push_back(static_cast<uint8_t>(c.buf));
        return c.out;
    };
    const Crafter ab = Crafter(1, 4).lit('a').lit('b');
    Crafter ended = ab; // the end code, then nothing
    ended.length(kit::end_code);
    Bytes cut = Crafter(ab).match(2, 2).end();
    cut.pop_back();
    Bytes spare = Crafter(ab).end(), two_spare = spare, nonzero_spare = spare;
    spare.push_back(0);
    two_spare.insert(two_spare.end(), {0, 0});
    nonzero_spare.push_back(1);
    struct {
        const char *name;
        Bytes stream;
        Status want;
        const char *out;
    } cases[] = {
        {"literals", Crafter(ab).end(), Status::ok, "ab"},
        {"plain type", Crafter(0, 6).lit(0xFF).lit('z').match(3, 2).end(), Status::ok, "\xFFz\xFFz\xFF"},
        {"length 2 back 2", Crafter(ab).match(2, 2).end(), Status::ok, "abab"},
        {"longest match", Crafter(ab).match(518, 1).end(), Status::ok, nullptr},
        {"one spare zero byte", spare, Status::ok, "ab"},
        {"type 2", {2, 4, 0xFF, 0xFF}, Status::bad_header, nullptr},
        {"7 distance bits", {1, 7, 0xFF, 0xFF}, Status::bad_header, nullptr},
        {"3 distance bits", {0, 3, 0xFF, 0xFF}, Status::bad_header, nullptr},
        {"header only", {1, 4}, Status::truncated, nullptr},
        {"no end code", with(ab, {}), Status::truncated, nullptr},
        {"cut in the end code", cut, Status::truncated, nullptr},
        {"back 3 of 2", Crafter(ab).match(3, 3).end(), Status::too_far, nullptr},
        {"length 2 back 3 of 2", Crafter(ab).match(2, 3).end(), Status::too_far, nullptr},
        {"match first", Crafter(1, 6).match(4, 1).end(), Status::too_far, nullptr},
        {"a set bit after the end", with(ended, {{1, 1}}), Status::trailing, nullptr},
        {"a set bit in a later byte", with(ended, {{0, 8}, {0x80, 8}}), Status::trailing, nullptr},
        {"two spare bytes", two_spare, Status::trailing, nullptr},
        {"a spare byte not zero", nonzero_spare, Status::trailing, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const implode_ref::Result r = implode_ref::decode(c.stream);
        EXPECT_EQ(r.status, c.want) << implode_ref::status_name(r.status);
        if (c.out) {
            EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.out);
        }
        if (r.status == Status::ok) {
            EXPECT_TRUE(ours_explode(c.stream).out == r.out);
        }
    }
    // The whole dictionary back, once that much is out, and not a byte before.
    for (unsigned produced : {4095u, 4096u}) {
        Crafter c(0, 6);
        for (unsigned i = 0; i < produced; ++i) c.lit(static_cast<uint8_t>('a' + i % 26));
        EXPECT_EQ(implode_ref::decode(c.match(3, 4096).end()).status,
                  produced == 4096 ? Status::ok : Status::too_far)
            << produced;
    }
}

TEST(KitHostile, TinyStreamHugeOutputStreamsThrough) {
    Crafter c(1, 4);
    c.lit('x');
    for (int i = 0; i < 2000; ++i) c.match(518, 1); // 1 MB out of 6 KB
    Bytes stream = c.end();
    Result r = ours_explode(stream);
    ASSERT_EQ(r.rc, CMP_NO_ERROR);
    EXPECT_EQ(r.out.size(), 1u + 2000u * 518u);
    EXPECT_TRUE(r.out == storm_explode(stream).out);
}

TEST(KitHostile, TrailingBytesAfterTheEndAreIgnored) {
    const Bytes plain = text(500);
    Bytes stream = ours_implode(plain, CMP_ASCII, 1024).out;
    stream.insert(stream.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    Result r = ours_explode(stream);
    EXPECT_EQ(r.rc, CMP_NO_ERROR);
    EXPECT_TRUE(r.out == plain);
}

// A callback that claims more than it was asked for must not make EXPLODE read
// past its own buffer: it gets the buffer's whole asked-for size, real bytes
// and whatever follows them, and no more. `seen` keeps exactly that.
Io *g_io;
Bytes g_seen;
uint16_t boasting_read(char *buf, uint16_t *size) {
    size_t n = give(*g_io, buf, *size);
    if (n) g_seen.insert(g_seen.end(), buf, buf + *size);
    return n ? static_cast<uint16_t>(std::min<size_t>(0xFFFF, n + 5000)) : 0;
}
void sink_write(char *buf, uint16_t *size) {
    g_io->out->insert(g_io->out->end(), buf, buf + *size);
}

TEST(KitHostile, ReadClaimingTooMuchIsClamped) {
    const Bytes plain = text(3000);
    const Bytes stream = ours_implode(plain, CMP_BINARY, 2048).out;
    auto boasted = [&](size_t chunk) {
        Result r{};
        Io io{stream.data(), stream.size(), 0, chunk, &r.out};
        g_io = &io;
        g_seen.clear();
        std::vector<char> work(KIT_WORK_SIZE);
        r.rc = EXPLODE(boasting_read, sink_write, work.data());
        return r;
    };

    // All of the stream in one read: the end code comes before the padding.
    Result whole = boasted(0xFFFF);
    EXPECT_EQ(whole.rc, CMP_NO_ERROR);
    EXPECT_TRUE(whole.out == plain);

    // 7 real bytes a read, each followed by the rest of the buffer (zeros: a
    // run of plain 0x00 literals in type 0), until the input runs out with no
    // end code. libstorm expands the same bytes; EXPLODE hands out only its
    // two full steps (the first 4 KiB of history plus 16 KiB, then 16 KiB)
    // and drops the unfinished one when it aborts.
    Result small = boasted(7);
    Result oracle = storm_explode(g_seen);
    EXPECT_EQ(oracle.rc, CMP_ABORT);
    EXPECT_EQ(small.rc, CMP_ABORT);
    ASSERT_EQ(small.out.size(), 20480u + 16384u);
    EXPECT_TRUE(is_prefix(small.out, oracle.out));
}

} // namespace
