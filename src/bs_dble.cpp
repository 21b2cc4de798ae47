// MBF single precision to IEEE double. Exact: MBF has fewer mantissa bits.
// Map (doc/DESIGN.md): a leaf; it calls nothing of ours.
#include "bs_dble.h"

ndxdata NDXDATA;

double bassngltodouble(const bassngl *OldNum) {
    const unsigned char *b = OldNum->b;
    IEEEdouble d{};
    unsigned e = b[3];
    unsigned sign = b[2] >> 7;
    // 23 mantissa bits: b[2] low 7 bits, b[1], b[0]; they become the top of the fraction.
    uint64_t mant = (uint64_t(b[2] & 0x7f) << 16) | (uint64_t(b[1]) << 8) | b[0];
    uint64_t exp = e == 0 ? 0 : uint64_t(e) + 894u;
    uint64_t bits = (uint64_t(sign) << 63) | (exp << 52) | (e == 0 ? 0 : mant << 29);
    for (int i = 0; i < 8; i++) d.byte[i] = static_cast<unsigned char>(bits >> (8 * i));
    return d.value;
}
