// The compression kit against libstorm, in both directions, and the contract
// of IMPLODE/EXPLODE as the board's callers use it.
#include "compress.h"
#include "implode_ref.h"
#include "kit_harness.h"
#include "kit_tables.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <stdexcept>
#include <string>

using namespace kit_harness;

namespace {

// A file that can't be opened gives an empty result, not an error. Callers that need the content
// have to check its size.
Bytes file_bytes(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The license texts the system ships: real prose, the stuff of messages.
const Bytes &licenses() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and the files are read once. Names that are absent add nothing.
    static const Bytes all = [] {
        Bytes b;
        for (const char *name : {"GPL-3", "Apache-2.0", "LGPL-2.1", "Artistic", "BSD", "MPL-2.0"}) {
            Bytes f = file_bytes(std::filesystem::path("/usr/share/common-licenses") / name);
            b.insert(b.end(), f.begin(), f.end());
        }
        return b;
    }();
    return all;
}

Bytes random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &c : b) c = static_cast<uint8_t>(rng());
    return b;
}

// A mail message: header lines, quoted text, CR LF line ends, a tagline.
Bytes message(size_t n, unsigned seed) {
    static const char *words[] = {"the",    "board",   "message", "echo", "sysop", "node",
                                  "packet", "reply",   "thanks",  "for",  "and",   "you",
                                  "mail",   "tonight", "is",      "a",    "to",    "of",
                                  "it",     "on",      "Re:",     "BBS",  "net"};
    std::mt19937 rng(seed);
    std::string s = "From: Joe Sysop\r\nTo: All\r\nSubj: Re: echo mail tonight\r\n\r\n";
    // Whole lines are added until there are at least n bytes, then the text is cut to exactly n.
    // It may therefore end in the middle of a word or between CR and LF, and an n below the
    // header's length gives just the start of the header.
    while (s.size() < n) {
        if (rng() % 5 == 0) s += " > ";
        // Each line has 3 to 11 words, since rng() % 9 adds 0 to 8 to the minimum.
        for (unsigned w = 3 + rng() % 9; w; --w) {
            s += words[rng() % std::size(words)];
            s += rng() % 7 ? " " : ", ";
        }
        s += rng() % 3 ? ".\r\n" : "!\r\n";
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

// The name serves both as the trace label on a failure and as the key for case_data, so it has to
// be unique.
struct Case {
    const char *name;
    Bytes data;
};

const std::vector<Case> &cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> c;
        c.push_back({"empty", {}});
        c.push_back({"one byte", {'x'}});
        c.push_back({"Hi NUL", {'H', 'i', 0}});
        // More than 65535 bytes, so a 16-bit size can't carry this input in a single read.
        c.push_back({"run of 70000", Bytes(70000, 'a')});
        Bytes values;
        // The values go up, down and up again. The third pass repeats the first at a distance of
        // 512, which lies within even the smallest dictionary.
        for (int r = 0; r < 3; ++r)
            for (int v = 0; v < 256; ++v)
                values.push_back(static_cast<uint8_t>(r == 1 ? 255 - v : v));
        c.push_back({"all 256 values", values});
        c.push_back({"random 64 KiB", random_bytes(65536, 1)});
        c.push_back({"message 200", message(200, 2)});
        c.push_back({"message 4000", message(4000, 3)});
        c.push_back({"licenses", licenses()});
        // Past 64 KiB of input the 16-bit positions of the match index wrap.
        Bytes big = licenses();
        // The 20000 bytes of noise are wider than the largest dictionary of 4096, so the second
        // copy of the texts can't be matched against the first.
        Bytes noise = random_bytes(20000, 4);
        big.insert(big.end(), noise.begin(), noise.end());
        big.insert(big.end(), licenses().begin(), licenses().end());
        c.push_back({"mixed 200+ KiB", big});
        return c;
    }();
    return all;
}

// The reference points into the static list of cases() and stays valid. An unknown name throws, so
// a misspelt case fails its test instead of running on empty data.
const Bytes &case_data(const std::string &name) {
    for (const Case &c : cases())
        if (name == c.name) return c.data;
    throw std::logic_error("no case " + name);
}

constexpr unsigned kTypes[] = {CMP_BINARY, CMP_ASCII};
constexpr unsigned kSizes[] = {1024, 2048, 4096};

TEST(Kit, CorpusSurvivesEveryPairingWithTheOracle) {
    ASSERT_GT(licenses().size(), 50000u) << "license texts missing from /usr/share/common-licenses";
    for (const Case &c : cases())
        for (unsigned type : kTypes)
            for (unsigned dsize : kSizes) {
                SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(type) + " dict " +
                             std::to_string(dsize));
                Result ours = ours_implode(c.data, type, dsize);
                ASSERT_EQ(ours.rc, CMP_NO_ERROR);
                EXPECT_LE(ours.out.size(), implode_bound(c.data.size(), type));
                Result back = storm_explode(ours.out);
                EXPECT_EQ(back.rc, 0u);
                EXPECT_TRUE(back.out == c.data) << "libstorm does not read our stream back";
                Result self = ours_explode(ours.out);
                EXPECT_EQ(self.rc, CMP_NO_ERROR);
                EXPECT_TRUE(self.out == c.data);
                // The strict reference decoder: nothing malformed, nothing after the end.
                const implode_ref::Result ref = implode_ref::decode(ours.out);
                EXPECT_EQ(ref.status, implode_ref::Status::ok)
                    << implode_ref::status_name(ref.status);
                EXPECT_TRUE(ref.out == c.data) << "the reference decoder reads another text";

                Result theirs = storm_implode(c.data, type, dsize);
                ASSERT_EQ(theirs.rc, 0u);
                Result read = ours_explode(theirs.out);
                EXPECT_EQ(read.rc, CMP_NO_ERROR);
                EXPECT_TRUE(read.out == c.data) << "we do not read libstorm's stream";
            }
}

uint64_t fnv1a(const Bytes &b) {
    uint64_t h = 0xcbf29ce484222325u;
    for (uint8_t c : b) h = (h ^ c) * 0x100000001b3u;
    return h;
}

// Boards hold streams that older builds of IMPLODE wrote, and keep them for
// good: EXPLODE must give back exactly what each of them was made from.
// tests/data/old_implode_streams.bin holds such streams, one after the other
// (a 16-bit little-endian length, then the stream), for the generated inputs
// below, in the order of the table; the digests were taken from the older
// build itself, so they show the file holds what it wrote. Messages long and
// short, text past 64 KiB (where its 16-bit positions wrapped), runs, noise.
TEST(Kit, StreamsOlderBuildsWroteExpandAsBefore) {
    Bytes mixed = message(40000, 11);
    const Bytes noise = random_bytes(9000, 12), more = message(30000, 13);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), more.begin(), more.end());
    Bytes runs;
    for (unsigned r = 0; r < 300; ++r)
        runs.insert(runs.end(), 1 + r % 37, static_cast<uint8_t>('a' + r % 5));
    const Bytes inputs[] = {message(300, 7), message(2500, 8), message(9000, 9),
                            mixed,           runs,             random_bytes(3000, 10)};
    const struct {
        unsigned input, type, dsize;
        uint64_t digest;
    } old[] = {
        {0, 0, 1024, 0x4b25639f084683df}, {0, 0, 2048, 0x0b034a7e81b494dd},
        {0, 0, 4096, 0x6cac457290450671}, {0, 1, 1024, 0xe694d0535b7d8937},
        {0, 1, 2048, 0x44a9d29ee473de54}, {0, 1, 4096, 0x48aaac0dcd40d915},
        {1, 0, 1024, 0x0627582b55fa77b4}, {1, 0, 2048, 0x3cd6495407680571},
        {1, 0, 4096, 0xea5dd485b03cf144}, {1, 1, 1024, 0x2f0ab5218cf3b6f5},
        {1, 1, 2048, 0x5921ed9a3aeacd1a}, {1, 1, 4096, 0x2cfcfa2c1fd28cf6},
        {2, 0, 1024, 0x852f2b02a59e4f96}, {2, 0, 2048, 0xc5b64e7ed470df0d},
        {2, 0, 4096, 0x5b0eb631e7edb895}, {2, 1, 1024, 0x472f66474bc67c00},
        {2, 1, 2048, 0x63992b1a0f2e564c}, {2, 1, 4096, 0x7543211fd702606a},
        {3, 1, 1024, 0xe8b6fa9502b57910}, // what the board writes
        {4, 0, 1024, 0xf955a623ff513f6b}, {4, 0, 2048, 0xe5d6a7cde782f6d7},
        {4, 0, 4096, 0x90cb75a7c17c7fde}, {4, 1, 1024, 0x3104e28ddf76061f},
        {4, 1, 2048, 0xb08bcf619f637c54}, {4, 1, 4096, 0x7788acc868f42445},
        {5, 0, 1024, 0xb43b56952ab456c9}, {5, 1, 1024, 0x0a1d01d1664d34fe},
    };
    const Bytes file =
        file_bytes(std::filesystem::path(LOBRAX_SOURCE_DIR) / "tests/data/old_implode_streams.bin");
    size_t at = 0;
    for (const auto &o : old) {
        SCOPED_TRACE("input " + std::to_string(o.input) + " type " + std::to_string(o.type) +
                     " dict " + std::to_string(o.dsize));
        ASSERT_LE(at + 2, file.size());
        const size_t len = file[at] | file[at + 1] << 8;
        ASSERT_LE(at + 2 + len, file.size());
        const Bytes stream(file.begin() + at + 2, file.begin() + at + 2 + len);
        at += 2 + len;
        ASSERT_EQ(fnv1a(stream), o.digest) << "not the stream the older build wrote";
        EXPECT_EQ(stream[0], o.type);
        EXPECT_EQ(stream[1], kit::dict_bits(o.dsize));
        for (size_t chunk : {size_t(0xFFFF), size_t(7)}) {
            Result back = ours_explode(stream, chunk);
            EXPECT_EQ(back.rc, CMP_NO_ERROR);
            EXPECT_TRUE(back.out == inputs[o.input]) << "chunk " << chunk;
        }
        const implode_ref::Result ref = implode_ref::decode(stream);
        EXPECT_EQ(ref.status, implode_ref::Status::ok) << implode_ref::status_name(ref.status);
        EXPECT_TRUE(ref.out == inputs[o.input]);
    }
    EXPECT_EQ(at, file.size());
}

TEST(Kit, HeaderNamesTypeAndDictionary) {
    const Bytes text = message(500, 5);
    for (unsigned type : kTypes)
        for (unsigned dsize : kSizes) {
            Result r = ours_implode(text, type, dsize);
            // Must be fatal, because the next two lines index the first two bytes.
            ASSERT_GE(r.out.size(), 2u);
            EXPECT_EQ(r.out[0], type);
            // The second byte n stands for a dictionary of 64 << n bytes: 4 gives 1024, 5 gives
            // 2048 and 6 gives 4096.
            EXPECT_EQ(r.out[1], dsize == 1024 ? 4 : dsize == 2048 ? 5 : 6);
        }
    // What the system writes: type 1, 1024.
    Result r = ours_implode(text, CMP_ASCII, 1024);
    EXPECT_EQ(r.out[0], 1);
    EXPECT_EQ(r.out[1], 4);
}

// These two callbacks make the test fail if they are called at all: bad parameters have to be
// refused before any input is read or output written.
uint16_t no_read(char *, uint16_t *) {
    ADD_FAILURE() << "read called";
    return 0;
}
void no_write(char *, uint16_t *) {
    ADD_FAILURE() << "write called";
}

TEST(Kit, RejectsBadTypeAndDictionarySize) {
    std::vector<char> work(KIT_WORK_SIZE);
    struct {
        uint16_t type, dsize;
        unsigned rc;
    } bad[] = {{2, 1024, CMP_INVALID_MODE},     {0xFFFF, 4096, CMP_INVALID_MODE},
               {1, 512, CMP_INVALID_DICTSIZE},  {0, 3000, CMP_INVALID_DICTSIZE},
               {1, 8192, CMP_INVALID_DICTSIZE}, {0, 0, CMP_INVALID_DICTSIZE}};
    // IMPLODE takes the type and size through pointers, so each round passes fresh local copies
    // and the table entries remain as written for the failure message.
    for (auto b : bad) {
        uint16_t t = b.type, d = b.dsize;
        EXPECT_EQ(IMPLODE(no_read, no_write, work.data(), &t, &d), b.rc)
            << b.type << "/" << b.dsize;
    }
}

TEST(Kit, ThreeByteTextRoundTrips) {
    // The last byte is a NUL that belongs to the data, so it must come back like any other byte
    // and not be taken for a string end.
    const Bytes hi = {'H', 'i', 0};
    Result ours = ours_implode(hi, CMP_ASCII, 1024);
    EXPECT_TRUE(ours_explode(ours.out).out == hi);
    EXPECT_TRUE(storm_explode(ours.out).out == hi);
    EXPECT_TRUE(ours_explode(storm_implode(hi, CMP_ASCII, 1024).out).out == hi);
}

// A repeat exactly a dictionary back is the furthest a match may reach, one
// byte further is out of reach: random bytes with a 24-byte piece that comes
// again at that distance, from the input's start and from just below 64 KiB
// (where the 16-bit positions of the match index wrap between the two).
// Taken, the repeat saves far more than the one byte the longer gap adds.
TEST(Kit, ARepeatADictionaryBackIsMatchedAndOneFurtherIsNot) {
    const Bytes piece = random_bytes(24, 21);
    for (size_t lead : {size_t(0), size_t(65530)})
        for (unsigned type : kTypes)
            for (unsigned dsize : kSizes) {
                SCOPED_TRACE("lead " + std::to_string(lead) + " type " + std::to_string(type) +
                             " dict " + std::to_string(dsize));
                size_t got[2];
                for (unsigned beyond : {0u, 1u}) {
                    Bytes in = random_bytes(lead, 22);
                    in.insert(in.end(), piece.begin(), piece.end());
                    const Bytes gap = random_bytes(dsize + beyond - piece.size(), 23);
                    in.insert(in.end(), gap.begin(), gap.end());
                    in.insert(in.end(), piece.begin(), piece.end());
                    const Bytes out = ours_implode(in, type, dsize).out;
                    got[beyond] = out.size();
                    EXPECT_TRUE(ours_explode(out).out == in) << beyond;
                    EXPECT_TRUE(storm_explode(out).out == in) << beyond;
                    const implode_ref::Result ref = implode_ref::decode(out);
                    EXPECT_EQ(ref.status, implode_ref::Status::ok);
                    EXPECT_TRUE(ref.out == in) << beyond;
                }
                EXPECT_LT(got[0] + 16, got[1]) << "the repeat in reach was not matched";
            }
}

// The published example stream of the format: "AIAIAIAIAIAIA".
TEST(Kit, ReadsThePublishedExample) {
    // After the two header bytes (type 0, dictionary 1024) come the literals 'A' and 'I', then a
    // match of length 11 from two bytes back. The match overlaps its own output, so the copy has
    // to go byte by byte: 2 + 11 gives the 13 letters.
    Result r = ours_explode({0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f});
    EXPECT_EQ(r.rc, CMP_NO_ERROR);
    EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "AIAIAIAIAIAIA");
}

// read() may hand out less than asked (100 when 4096 are asked, or a byte at a
// time); only 0 ends the input. Neither side may depend on how it is cut.
TEST(Kit, ShortReadsChangeNothing) {
    const Bytes text = case_data("mixed 200+ KiB"); // the window slides many times
    for (unsigned type : kTypes) {
        const Bytes whole = ours_implode(text, type, 4096).out;
        for (size_t chunk : {size_t(1), size_t(100), size_t(4095)}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            Result r = ours_implode(text, type, 4096, chunk);
            // Equal bytes are required, not just a stream that decodes: the choice of matches must
            // not change because a read came back short.
            EXPECT_TRUE(r.out == whole) << "the stream depends on the read sizes";
            Result back = ours_explode(whole, chunk);
            EXPECT_EQ(back.rc, CMP_NO_ERROR);
            EXPECT_TRUE(back.out == text);
        }
    }
}

// The work area is the caller's and may hold anything, at any alignment: the
// output must not depend on it.
TEST(Kit, WorkAreaContentsAndAlignmentDoNotMatter) {
    const Bytes text = message(30000, 6);
    const Bytes clean = ours_implode(text, CMP_ASCII, 1024).out;
    for (int fill : {0x00, 0xFF, 0x5A})
        for (size_t offset : {1, 3}) {
            // Storage from operator new is aligned for ordinary types, so an offset of 1 or 3
            // makes the work area start at an odd address. The buffer is longer by the same offset
            // to keep the whole area inside it.
            std::vector<char> buf(KIT_WORK_SIZE + offset, static_cast<char>(fill));
            EXPECT_TRUE(ours_implode(text, CMP_ASCII, 1024, 0xFFFF, buf.data() + offset).out ==
                        clean);
            // Reuse right after, as the board's writer does for the next message.
            EXPECT_TRUE(ours_implode(text, CMP_ASCII, 1024, 0xFFFF, buf.data() + offset).out ==
                        clean);
            // EXPLODE gets the area as IMPLODE left it, so it too must set up everything it relies
            // on.
            Result back = ours_explode(clean, 0xFFFF, buf.data() + offset);
            EXPECT_TRUE(back.out == text);
        }
}

// The bound is exact: bytes with the longest literal code, none repeated,
// leave nothing to match and cost it in full.
TEST(Kit, WorstCaseBoundHoldsAndIsReached) {
    Bytes dear;
    // These are 48 different values, so no pair of bytes occurs twice and each byte goes out as a
    // literal. In binary with n = 5, 16 header bits, 5 times 9 literal bits and 16 end bits make
    // 77 bits, which fill 10 bytes.
    for (unsigned c = 0x80; c <= 0xAF; ++c) dear.push_back(static_cast<uint8_t>(c));
    for (size_t n : {size_t(0), size_t(1), size_t(5), dear.size()}) {
        Bytes in(dear.begin(), dear.begin() + n);
        EXPECT_EQ(ours_implode(in, CMP_ASCII, 1024).out.size(), implode_bound(n, CMP_ASCII)) << n;
        EXPECT_EQ(ours_implode(in, CMP_BINARY, 1024).out.size(), implode_bound(n, CMP_BINARY)) << n;
    }
    // Data that does not compress.
    for (size_t n : {size_t(1000), size_t(32767), size_t(70000)}) {
        Bytes in = random_bytes(n, 7);
        for (unsigned type : kTypes) {
            size_t got = ours_implode(in, type, 1024).out.size();
            // Only an upper limit here, because random data can contain a few short repeats that
            // save some bits.
            EXPECT_LE(got, implode_bound(n, type));
        }
    }
}

// No heap use per call: count operator new while the kit runs, with callbacks
// that do not allocate either.
size_t g_allocs = 0;
// Limits the count to the kit's own run; the vectors and GoogleTest allocate through the same
// operators.
bool g_counting = false;

// Static storage, so collecting the output needs no heap. The output of one run has to fit in this
// 1 MiB, which the 20000 bytes of the test do.
uint8_t g_sink[1 << 20];
size_t g_sink_len = 0;
const uint8_t *g_src = nullptr;
size_t g_src_len = 0, g_src_pos = 0;

uint16_t fixed_read(char *buf, uint16_t *size) {
    // Once the source is used up this gives 0, which tells the kit that the input has ended.
    size_t n = std::min<size_t>(*size, g_src_len - g_src_pos);
    std::memcpy(buf, g_src + g_src_pos, n);
    g_src_pos += n;
    return static_cast<uint16_t>(n);
}
void fixed_write(char *buf, uint16_t *size) {
    std::memcpy(g_sink + g_sink_len, buf, *size);
    g_sink_len += *size;
}

TEST(Kit, NoHeapAllocationPerCall) {
    const Bytes text = message(20000, 8);
    static char work[KIT_WORK_SIZE];
    g_src = text.data();
    g_src_len = text.size();
    g_src_pos = g_sink_len = 0;
    uint16_t type = CMP_ASCII, dsize = 1024;
    g_counting = true;
    g_allocs = 0;
    unsigned rc = IMPLODE(fixed_read, fixed_write, work, &type, &dsize);
    g_counting = false;
    ASSERT_EQ(rc, CMP_NO_ERROR);
    EXPECT_EQ(g_allocs, 0u);

    // The packed bytes are copied out before g_sink_len goes back to 0, because EXPLODE writes its
    // output over the same sink.
    Bytes packed(g_sink, g_sink + g_sink_len);
    g_src = packed.data();
    g_src_len = packed.size();
    g_src_pos = g_sink_len = 0;
    // The count is not reset here, so the check after EXPLODE covers both calls.
    g_counting = true;
    rc = EXPLODE(fixed_read, fixed_write, work);
    g_counting = false;
    ASSERT_EQ(rc, CMP_NO_ERROR);
    EXPECT_EQ(g_allocs, 0u);
    EXPECT_TRUE(Bytes(g_sink, g_sink + g_sink_len) == text);
}

// Smaller than libstorm's on the message corpus (the benchmark measures how
// much, and the speed).
TEST(Kit, SmallerThanTheOracleOnMessages) {
    size_t ours = 0, theirs = 0;
    const Bytes &text = licenses();
    // Cuts the texts into pieces of 200 to 4000 bytes, the same ones every run. pos moves on by
    // the old n before n changes: 200 * 7919 % 3801 is 2584, so the second piece starts at 200 and
    // is 2784 bytes long.
    for (size_t pos = 0, n = 200; pos < text.size(); pos += n, n = 200 + (n * 7919) % 3801) {
        Bytes msg(text.begin() + pos, text.begin() + std::min(text.size(), pos + n));
        ours += ours_implode(msg, CMP_ASCII, 1024).out.size();
        theirs += storm_implode(msg, CMP_ASCII, 1024).out.size();
    }
    // Only the totals are compared, so a single message may come out larger than libstorm's.
    EXPECT_LT(ours, theirs);
}

} // namespace

// The whole set, so every new pairs with a delete of the same kind.
void *operator new(size_t n) {
    if (g_counting) ++g_allocs;
    // malloc(0) may return null, which would look like a failure here, so a request for nothing
    // asks for one byte.
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n) {
    // Goes through the single-object form, so an array allocation is counted exactly once.
    return operator new(n);
}
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    if (g_counting) ++g_allocs;
    // This form reports failure by returning null instead of throwing, so the result of malloc is
    // passed on as it is.
    return std::malloc(n ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept {
    return operator new(n, t);
}
// Memory from the operators above comes from malloc, so each delete has to use free, which also
// accepts null.
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete[](void *p) noexcept {
    std::free(p);
}
// The compiler may call the sized forms instead of the plain ones. The size is not needed, since
// free finds the block from the pointer alone.
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void *p, size_t) noexcept {
    std::free(p);
}
