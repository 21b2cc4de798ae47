// Share-aware streams over the platform's buffered streams and region locks.
#include "sfiles.h"

#include "os.h"

#include <cerrno>
#include <cstdarg>

namespace {

// Takes [start, start+len) with the product's retry policy.
bool lock_range(FILE *stream, uint32_t start, uint32_t len) {
    for (int attempt = 0; attempt < os_retry_attempts; attempt++) {
        if (os_lock(stream, start, len)) return true;
        os_delay(os_retry_delay_ms);
    }
    return false;
}

// Runs op with the whole file locked; giveup when the lock cannot be had.
template <typename T, typename Op> T whole_file(FILE *stream, T giveup, Op op) {
    long len = os_filelength(stream);
    uint32_t llength = len > 0 ? static_cast<uint32_t>(len) : 0;
    bool locked = IsShare() && llength != 0;
    if (locked && !lock_range(stream, 0, llength)) return giveup;
    T r = op();
    if (IsShare() && locked) os_unlock(stream, 0, llength);
    return r;
}

} // namespace

int IsShare() {
    return os_sharing_installed() ? 1 : 0;
}

FILE *fsopen(const char *filename, const char *mode, int shflg) {
    for (int attempt = 0; attempt < os_retry_attempts; attempt++) {
        FILE *f = os_shared_open(filename, mode, shflg);
        if (f) return f;
        if (errno != EACCES) return nullptr;
        os_delay(os_retry_delay_ms);
    }
    return nullptr;
}

unsigned fsread(void *ptr, uint16_t size, uint16_t n, FILE *stream) {
    long cpos = ftell(stream);
    uint32_t llength = uint32_t(size) * uint32_t(n);
    bool locked = IsShare() && llength != 0 && cpos >= 0;
    if (locked && !lock_range(stream, static_cast<uint32_t>(cpos), llength)) return 0;
    unsigned nd = static_cast<unsigned>(fread(ptr, size, n, stream));
    if (IsShare() && locked) os_unlock(stream, static_cast<uint32_t>(cpos), llength);
    return nd;
}

unsigned fswrite(const void *ptr, uint16_t size, uint16_t n, FILE *stream) {
    long cpos = ftell(stream);
    uint32_t llength = uint32_t(size) * uint32_t(n);
    bool locked = IsShare() && llength != 0 && cpos >= 0;
    if (locked && !lock_range(stream, static_cast<uint32_t>(cpos), llength)) return 0;
    unsigned nd = static_cast<unsigned>(fwrite(ptr, size, n, stream));
    // The data must be in the file before another process may read the range.
    if (fflush(stream) != 0) nd = 0;
    if (IsShare() && locked) os_unlock(stream, static_cast<uint32_t>(cpos), llength);
    return nd;
}

char *fsgets(char *s, int n, FILE *stream) {
    return whole_file<char *>(stream, nullptr, [&] { return fgets(s, n, stream); });
}

int fsgetc(FILE *stream) {
    return whole_file<int>(stream, -1, [&] { return fgetc(stream); });
}

int fsputc(int c, FILE *stream) {
    return whole_file<int>(stream, -1, [&] {
        int r = fputc(c, stream);
        fflush(stream);
        return r;
    });
}

int fsputs(const char *s, FILE *stream) {
    return whole_file<int>(stream, -1, [&] {
        int r = fputs(s, stream);
        fflush(stream);
        return r;
    });
}

int fsprintf(FILE *stream, const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    int r = vfprintf(stream, f, ap);
    va_end(ap);
    return r;
}

bool fsunit_lock(FILE *stream, uint32_t key) {
    for (int attempt = 0; attempt < os_retry_attempts; attempt++) {
        if (os_unit_lock(stream, key)) return true;
        os_delay(os_retry_delay_ms);
    }
    return false;
}

void fsunit_unlock(FILE *stream, uint32_t key) {
    os_unit_unlock(stream, key);
}
