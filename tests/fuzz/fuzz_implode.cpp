// Fuzz target: IMPLODE of any byte string, at both types and every dictionary
// size, read in pieces of a size the input picks. The stream must stay within
// implode_bound(), and EXPLODE and the strict reference decoder must both
// give back the input byte for byte.
//
// Input: byte 0 picks the type (bit 0) and the dictionary (bits 1-2: 1024,
// 2048, 4096, and 4096 again), byte 1 the read size; the rest is compressed.
#include "../implode_ref.h"
#include "compress.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Source {
    const uint8_t *data = nullptr;
    size_t size = 0, pos = 0, chunk = 0;
} g_src;

std::vector<uint8_t> g_out;

uint16_t source_read(char *buf, uint16_t *size) {
    size_t n = std::min({size_t{*size}, g_src.chunk, g_src.size - g_src.pos});
    if (n) std::memcpy(buf, g_src.data + g_src.pos, n); // data is null for empty input
    g_src.pos += n;
    return static_cast<uint16_t>(n);
}

void sink_write(char *buf, uint16_t *size) {
    g_out.insert(g_out.end(), buf, buf + *size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint16_t dsizes[4] = {1024, 2048, 4096, 4096};
    uint16_t type = data[0] & 1 ? CMP_ASCII : CMP_BINARY, dsize = dsizes[data[0] >> 1 & 3];
    // Mostly whole reads, sometimes short ones of 1 to 61 bytes.
    const size_t chunk = data[1] % 4 ? 1 + data[1] % 61 : 0xFFFF;
    const uint8_t *plain = data + 2;
    const size_t n = size - 2;

    static std::vector<char> work(KIT_WORK_SIZE); // exact size: an overrun is caught
    g_src = {plain, n, 0, chunk};
    g_out.clear();
    if (IMPLODE(source_read, sink_write, work.data(), &type, &dsize) != CMP_NO_ERROR) std::abort();
    if (g_out.size() > implode_bound(n, type)) std::abort();

    const std::vector<uint8_t> packed = g_out;
    g_src = {packed.data(), packed.size(), 0, chunk};
    g_out.clear();
    if (EXPLODE(source_read, sink_write, work.data()) != CMP_NO_ERROR) std::abort();
    if (g_out.size() != n || (n && std::memcmp(g_out.data(), plain, n) != 0)) std::abort();
    const implode_ref::Result ref = implode_ref::decode(packed);
    if (ref.status != implode_ref::Status::ok || ref.out != g_out) std::abort();
    return 0;
}
