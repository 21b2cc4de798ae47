// Microsoft Binary Format single-precision numbers of QWK index records.
// Map (doc/DESIGN.md): a leaf; it calls nothing of ours.
#pragma once
#include <cstdint>

#pragma pack(push, 1)
struct bassngl {
    unsigned char b[4];
};
union IEEEdouble {
    double value;
    unsigned char byte[8];
};
struct ndxdata {
    bassngl ptr;
    unsigned char conf;
};
#pragma pack(pop)
static_assert(sizeof(bassngl) == 4);
static_assert(sizeof(IEEEdouble) == 8);
static_assert(sizeof(ndxdata) == 5);
static_assert(__builtin_offsetof(ndxdata, conf) == 4);

extern ndxdata NDXDATA;

double bassngltodouble(const bassngl *OldNum);
