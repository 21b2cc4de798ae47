// Fuzz target: EXPLODE of any byte string, handed over by read() in pieces of
// a size the input picks. It must end with one of its results, within its
// buffers. When it decodes, the output must come back unchanged through
// IMPLODE and EXPLODE again, which puts the compressor under the fuzzer too.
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

constexpr size_t kKeep = 1 << 16; // round trips are tried up to this much output
std::vector<uint8_t> g_out;       // what write() got, up to g_limit bytes
size_t g_total = 0, g_limit = 0;

uint16_t source_read(char *buf, uint16_t *size) {
    size_t n = *size;
    if (n > g_src.chunk) n = g_src.chunk;
    if (n > g_src.size - g_src.pos) n = g_src.size - g_src.pos;
    if (n) std::memcpy(buf, g_src.data + g_src.pos, n); // data is null for empty input
    g_src.pos += n;
    return static_cast<uint16_t>(n);
}

void sink_write(char *buf, uint16_t *size) {
    g_total += *size;
    size_t room = g_limit - std::min(g_out.size(), g_limit);
    g_out.insert(g_out.end(), buf, buf + std::min<size_t>(*size, room));
}

unsigned explode(const uint8_t *data, size_t size, size_t chunk) {
    static std::vector<char> work(KIT_WORK_SIZE); // exact size: an overrun is caught
    g_src = {data, size, 0, chunk};
    g_out.clear();
    g_total = 0;
    g_limit = kKeep + 1;
    unsigned rc = EXPLODE(source_read, sink_write, work.data());
    if (rc != CMP_NO_ERROR && rc != CMP_BAD_DATA && rc != CMP_ABORT) std::abort();
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The last byte picks the read size, so short reads get their share.
    size_t chunk = size && data[size - 1] % 4 ? 1 + data[size - 1] % 61 : 0xFFFF;
    if (explode(data, size, chunk) != CMP_NO_ERROR || g_total > kKeep) return 0;

    const std::vector<uint8_t> plain = g_out;
    // Decoded, so the header is valid: compress with the stream's own settings.
    uint16_t type = data[0], dsize = static_cast<uint16_t>(64u << data[1]);
    static std::vector<char> work(KIT_WORK_SIZE);
    g_src = {plain.data(), plain.size(), 0, chunk};
    g_out.clear();
    g_total = 0;
    g_limit = SIZE_MAX;
    if (IMPLODE(source_read, sink_write, work.data(), &type, &dsize) != CMP_NO_ERROR) std::abort();
    if (g_total > implode_bound(plain.size(), type)) std::abort();
    const std::vector<uint8_t> packed = g_out;
    if (explode(packed.data(), packed.size(), 0xFFFF) != CMP_NO_ERROR || g_out != plain)
        std::abort();
    return 0;
}
