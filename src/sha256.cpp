// SHA-256 as FIPS 180-4 gives it, written out plainly: no library of the
// build offers one, and a packet's identity must not be something a
// different packet can share by chance (a CRC or a 64-bit hash of the bytes
// could, over the years of a board's packets).
// Map (doc/DESIGN.md): a leaf; it calls nothing of ours.
#include "sha256.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// Hashes data that arrives in pieces of any size: sha256_begin sets the state, sha256_add may
// follow any number of times, and sha256_end pads the rest and returns the digest as text. Whole
// blocks of 64 bytes go through compress_blocks, which picks the processor's instructions or the
// plain rounds, and a remainder waits in the state's block. Setting this flag forces the plain
// rounds there, and it is looked at on each call.
bool sha256_plain_rounds = false;

namespace {

// The order matters to both versions of the rounds: compress takes one entry a round,
// compress_sha_ni loads four neighbours at a time.
const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value.
inline uint32_t rotr(uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

void compress(uint32_t h[8], const unsigned char *p) {
    uint32_t w[64];
    // Words are big-endian whatever the machine: the bytes 61 62 63 80 give 0x61626380. The casts
    // come before the shifts so that a high byte does not land in the sign bit of an int.
    for (int i = 0; i < 16; i++)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
               uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 =
            k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move from the last to the first, so each takes its neighbour's old value;
        // t1 and t2 had to be computed before that.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

#if defined(__x86_64__)
// The processor's SHA-256 instructions, where it has them, take a packet of
// hundreds of MiB in a fraction of the plain rounds' time; the plain rounds
// stay the reference and the fallback.
__attribute__((target("sha,ssse3,sse4.1"))) void
compress_sha_ni(uint32_t h[8], const unsigned char *p, size_t blocks) {
    // Reverses the bytes within each 32-bit word, the vector form of the big-endian load in
    // compress.
    const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0xB1);
    __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + 4)), 0x1B);
    // The round instruction wants the state as a, b, e, f in one register and c, d, g, h in the
    // other, not in the order of h[].
    __m128i abef = _mm_alignr_epi8(t, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, t, 0xF0);
    for (; blocks > 0; blocks--, p += 64) {
        const __m128i abef_was = abef, cdgh_was = cdgh;
        __m128i w[4];
        for (int g = 0; g < 16; g++) {
            __m128i m;
            if (g < 4) {
                m = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * g)),
                                     order);
            } else {
                // W[4g..4g+3] from W[4g-16..4g-1], held in w[] by g mod 4.
                m = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                // For g = 4 this adds W[9..12], the words seven places before W[16..19]. The step
                // before it used W[0..4], and the next one brings in W[14] and W[15].
                m = _mm_add_epi32(m, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                m = _mm_sha256msg2_epu32(m, w[(g + 3) & 3]);
            }
            // Replaces the four oldest words, which no later group needs.
            w[g & 3] = m;
            __m128i k =
                _mm_add_epi32(m, _mm_loadu_si128(reinterpret_cast<const __m128i *>(K + 4 * g)));
            // Each instruction does two rounds with the low two words of k, and the old abef
            // serves as the next cdgh. The names therefore swap roles after the first and are
            // right again after the second, which gets the high two words through the shuffle.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_was);
        cdgh = _mm_add_epi32(cdgh, cdgh_was);
    }
    // Undoes the regrouping, so h[] is again a to h and either version can take the next block.
    t = _mm_shuffle_epi32(abef, 0x1B);
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_blend_epi16(t, cdgh, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h + 4), _mm_alignr_epi8(cdgh, t, 8));
}

bool has_sha_ni() {
    unsigned a, b, c, d;
    // The call gives 0 when the processor lacks this leaf, and b is then not looked at.
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b >> 29 & 1) != 0;
}
#endif

void compress_blocks(uint32_t h[8], const unsigned char *p, size_t blocks) {
#if defined(__x86_64__)
    static const bool fast = has_sha_ni();
    if (fast && !sha256_plain_rounds) return compress_sha_ni(h, p, blocks);
#endif
    for (; blocks > 0; blocks--, p += 64) compress(h, p);
}

} // namespace

void sha256_begin(sha256_state *s) {
    static const uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(s->h, H0, sizeof H0);
    s->length = 0;
    s->used = 0;
}

// With 60 bytes waiting and 200 new ones, 4 fill the block, 192 are hashed straight from data as
// three blocks, and 4 wait. Between calls used stays below 64, which leaves sha256_end room for
// its first padding byte.
void sha256_add(sha256_state *s, const void *data, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    s->length += n;
    if (s->used) {
        size_t take = std::min(n, sizeof s->block - s->used);
        memcpy(s->block + s->used, p, take);
        s->used += take;
        p += take;
        n -= take;
        // The data ran out before the block was full; hashing it now would take in stale bytes.
        if (s->used < sizeof s->block) return;
        compress_blocks(s->h, s->block, 1);
        s->used = 0;
    }
    compress_blocks(s->h, p, n / 64);
    p += n / 64 * 64;
    n %= 64;
    memcpy(s->block, p, n);
    s->used = n;
}

std::string sha256_end(sha256_state *s) {
    uint64_t bits = s->length * 8;
    s->block[s->used++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes waiting, the 0x80 makes 56 and one block is
    // enough; with 56 it makes 57, so this block is closed with zeros and the length goes into
    // another.
    if (s->used > 56) {
        memset(s->block + s->used, 0, 64 - s->used);
        compress(s->h, s->block);
        s->used = 0;
    }
    memset(s->block + s->used, 0, 56 - s->used);
    for (int i = 0; i < 8; i++) s->block[56 + i] = (unsigned char)(bits >> (56 - 8 * i));
    compress(s->h, s->block);
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    // Each word gives eight digits from the top down, leading zeros kept, so the text has 64
    // characters. The state is used up by now and needs sha256_begin before it can hash again.
    for (uint32_t v : s->h)
        for (int shift = 28; shift >= 0; shift -= 4) out += HEX[(v >> shift) & 15];
    return out;
}
