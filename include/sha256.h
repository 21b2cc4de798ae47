// SHA-256 (FIPS 180-4), fed piece by piece: a packet is recognised by it when
// it comes again, so a file of hundreds of MiB is digested in one streaming
// pass and never held whole.
// Map (doc/DESIGN.md): a leaf; it calls nothing of ours.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct sha256_state {
    uint32_t h[8];
    uint64_t length; // bytes fed so far
    unsigned char block[64];
    size_t used; // bytes waiting in block
};

// The plain rounds even where the processor has SHA-256 instructions of its
// own (which are used otherwise): the tests hold the two to each other.
extern bool sha256_plain_rounds;

void sha256_begin(sha256_state *s);
void sha256_add(sha256_state *s, const void *data, size_t n);
// The digest as 64 lower-case hex digits; s is spent.
std::string sha256_end(sha256_state *s);
