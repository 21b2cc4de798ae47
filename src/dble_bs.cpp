// IEEE double to MBF single precision, truncating the fraction. Exponents
// outside MBF's range keep the low 8 bits of the biased exponent, so the
// conversion never fails and every index record can be written.
//
// Map (doc/DESIGN.md): a leaf; it calls nothing of ours.
#include "dble_bs.h"

void doubletobassngl(bassngl *New, double Old) {
    IEEEdouble d;
    d.value = Old;
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++) bits |= uint64_t(d.byte[i]) << (8 * i);
    unsigned sign = unsigned(bits >> 63);
    unsigned E = unsigned(bits >> 52) & 0x7ff;
    uint32_t mant = uint32_t((bits >> 29) & 0x7fffff);
    unsigned char exp = E == 0 ? 0 : static_cast<unsigned char>((E - 894u) & 0xff);
    New->b[0] = static_cast<unsigned char>(mant);
    New->b[1] = static_cast<unsigned char>(mant >> 8);
    New->b[2] = static_cast<unsigned char>(((mant >> 16) & 0x7f) | (sign << 7));
    New->b[3] = exp;
}
