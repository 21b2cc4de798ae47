// Harness shared by the compression kit's tests, benchmark and fuzz target:
// runs our IMPLODE/EXPLODE, and libstorm's implode/explode (the test-only
// interoperability oracle, linked with -lstorm), between byte buffers.
#pragma once
#include "compress.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// libstorm exports the classic C entry points of the format's library; its
// header does not declare them. Checked against the library's symbols: both
// are plain C, and the sizes are 32-bit.
extern "C" {
using storm_read_fn = unsigned int (*)(char *buf, unsigned int *size, void *param);
using storm_write_fn = void (*)(char *buf, unsigned int *size, void *param);
unsigned int implode(storm_read_fn read_buf, storm_write_fn write_buf, char *work_buf, void *param,
                     unsigned int *type, unsigned int *dsize);
unsigned int explode(storm_read_fn read_buf, storm_write_fn write_buf, char *work_buf, void *param);
}

namespace kit_harness {

using Bytes = std::vector<uint8_t>;

// The largest work area libstorm might want (it is not documented); generous.
constexpr size_t kStormWork = 65536;

struct Io {
    const uint8_t *in = nullptr;
    size_t len = 0, pos = 0;
    size_t chunk = 0xFFFF; // most a read call hands out, to test short reads
    Bytes *out = nullptr;
};

// Our callbacks take no context pointer, so the current transfer is global.
inline thread_local Io *current;

inline size_t give(Io &io, char *buf, size_t want) {
    size_t n = std::min({want, io.len - io.pos, io.chunk});
    if (n) std::memcpy(buf, io.in + io.pos, n);
    io.pos += n;
    return n;
}
inline uint16_t our_read(char *buf, uint16_t *size) {
    return static_cast<uint16_t>(give(*current, buf, *size));
}
inline void our_write(char *buf, uint16_t *size) {
    current->out->insert(current->out->end(), buf, buf + *size);
}
inline unsigned int storm_read(char *buf, unsigned int *size, void *param) {
    return static_cast<unsigned int>(give(*static_cast<Io *>(param), buf, *size));
}
inline void storm_write(char *buf, unsigned int *size, void *param) {
    Bytes &out = *static_cast<Io *>(param)->out;
    out.insert(out.end(), buf, buf + *size);
}

struct Result {
    unsigned rc;
    Bytes out;
};

// work: KIT_WORK_SIZE bytes (or more); null means a fresh exact-size one, so
// the sanitizers see any overrun.
// Runs call(work, io) with in fed in pieces of chunk bytes and the output
// kept; a null work is a fresh one of work_size bytes.
template <class Call>
Result run_kit(const Bytes &in, size_t chunk, char *work, size_t work_size, Call call) {
    std::vector<char> own;
    if (!work) {
        own.resize(work_size);
        work = own.data();
    }
    Result r{};
    Io io{in.data(), in.size(), 0, chunk, &r.out};
    current = &io;
    r.rc = call(work, &io);
    current = nullptr;
    return r;
}

inline Result ours_implode(const Bytes &in, unsigned type, unsigned dsize, size_t chunk = 0xFFFF,
                           char *work = nullptr) {
    uint16_t t = static_cast<uint16_t>(type), d = static_cast<uint16_t>(dsize);
    return run_kit(in, chunk, work, KIT_WORK_SIZE,
                   [&](char *w, Io *) { return IMPLODE(our_read, our_write, w, &t, &d); });
}

inline Result ours_explode(const Bytes &in, size_t chunk = 0xFFFF, char *work = nullptr) {
    return run_kit(in, chunk, work, KIT_WORK_SIZE,
                   [](char *w, Io *) { return EXPLODE(our_read, our_write, w); });
}

inline Result storm_implode(const Bytes &in, unsigned type, unsigned dsize, char *work = nullptr) {
    unsigned int t = type, d = dsize;
    return run_kit(in, 0xFFFF, work, kStormWork, [&](char *w, Io *io) {
        return implode(storm_read, storm_write, w, io, &t, &d);
    });
}

inline Result storm_explode(const Bytes &in, char *work = nullptr) {
    return run_kit(in, 0xFFFF, work, kStormWork,
                   [](char *w, Io *io) { return explode(storm_read, storm_write, w, io); });
}

} // namespace kit_harness
