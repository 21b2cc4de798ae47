// Share-aware streams over the platform's buffered streams and region locks.
// Map (doc/DESIGN.md): streams (SFILES); calls the leaves and the platform.
#include "sfiles.h"

#include "os.h"
#include "run_context.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// Runs attempt under the product's retry policy until it succeeds or the
// window ends. A wait that lasts (two seconds, or half of a shorter window) is
// said once on standard output, naming what is held, so that a sysop watching
// a quiet run knows why it is quiet.
template <typename Attempt, typename Name> bool retried(Attempt attempt, Name name) {
    using clock = std::chrono::steady_clock;
    clock::time_point start;
    long long window = (long long)os_retry_attempts * os_retry_delay_ms;
    long long notice_ms = window / 2 < 2000 ? window / 2 : 2000;
    bool said = false;
    for (int n = 0; n < os_retry_attempts; n++) {
        if (attempt()) return true;
        // Nearly every first attempt succeeds: the clock is read only after
        // one has not.
        if (n == 0) start = clock::now();
        if (!said && n + 1 < os_retry_attempts &&
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count() >=
                notice_ms) {
            said = true;
            printf("\nWaiting for %s (held by another program)...\n", name().c_str());
            fflush(stdout);
        }
        os_delay(os_retry_delay_ms);
    }
    return false;
}

// Takes [start, start+len) with the product's retry policy.
bool lock_range(FILE *stream, uint32_t start, uint32_t len) {
    return retried([&] { return os_lock(stream, start, len); },
                   [&] { return os_stream_path(stream); });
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
    FILE *f = nullptr;
    int err = 0;
    retried(
        [&] {
            f = os_shared_open(filename, mode, shflg);
            err = errno;
            // Only a denial is worth waiting for; any other failure ends the
            // attempts at once.
            return f != nullptr || err != EACCES;
        },
        [&] { return os_path(filename); });
    if (!f) errno = err ? err : EACCES;
    return f;
}

FILE *fsopen_or_create(const char *filename, int shflg, bool nofollow) {
    const char *mode = nofollow ? "r+bn" : "r+b";
    FILE *f = fsopen(filename, mode, shflg);
    if (f || errno != ENOENT) return f;
    // Never a truncating open: a file that appears meanwhile is kept whole.
    if (os_create_new(filename) != 0) return nullptr;
    return fsopen(filename, mode, shflg);
}

unsigned fsread(void *ptr, uint16_t size, uint16_t n, FILE *stream) {
    long cpos = ftell(stream);
    uint32_t llength = uint32_t(size) * uint32_t(n);
    bool locked = IsShare() && llength != 0 && cpos >= 0;
    if (locked && !lock_range(stream, static_cast<uint32_t>(cpos), llength)) return 0;
    unsigned nd = cpos >= 0 ? unsigned(os_read_here(stream, ptr, size, n, cpos)) : 0;
    if (IsShare() && locked) os_unlock(stream, static_cast<uint32_t>(cpos), llength);
    return nd;
}

unsigned fsread_at(void *ptr, uint32_t size, uint32_t n, long pos, FILE *stream) {
    uint32_t llength = size * n;
    if (llength == 0 || pos < 0) return 0;
    if (IsShare() && !lock_range(stream, static_cast<uint32_t>(pos), llength)) return 0;
    long got = os_pread(stream, ptr, llength, pos);
    if (IsShare()) os_unlock(stream, static_cast<uint32_t>(pos), llength);
    return got < 0 ? 0 : unsigned(got / long(size));
}

unsigned fswrite_at(const void *ptr, uint32_t size, uint32_t n, long pos, FILE *stream) {
    uint32_t llength = size * n;
    if (llength == 0 || pos < 0) return 0;
    if (IsShare() && !lock_range(stream, static_cast<uint32_t>(pos), llength)) return 0;
    long put = os_pwrite(stream, ptr, llength, pos);
    if (IsShare()) os_unlock(stream, static_cast<uint32_t>(pos), llength);
    return put < 0 ? 0 : unsigned(put / long(size));
}

int fsclose_synced(FILE *stream) {
    return os_sync_close(stream);
}

int fsupdate_at(void *buf, uint32_t n, long pos, FILE *stream, void (*change)(void *buf, void *arg),
                void *arg) {
    if (n == 0 || pos < 0) return FS_READ_FAILED;
    const auto at = static_cast<uint32_t>(pos);
    if (IsShare() && !lock_range(stream, at, n)) return FS_READ_FAILED;
    int r = FS_UPDATED;
    long got = os_pread(stream, buf, n, pos);
    if (got != long(n)) {
        r = got < 0 ? FS_READ_FAILED : FS_SHORT;
    } else {
        change(buf, arg);
        if (os_pwrite(stream, buf, n, pos) != long(n)) r = FS_WRITE_FAILED;
    }
    if (IsShare()) os_unlock(stream, at, n);
    return r;
}

bool fswrite_own_at(const void *ptr, uint32_t n, long pos, FILE *stream) {
    return pos >= 0 && os_pwrite(stream, ptr, n, pos) == long(n);
}

int fsread_own_whole(const char *path, const char *mode, std::string *text, size_t limit) {
    text->clear();
    FILE *f = os_shared_open(path, mode, SH_DENYNO);
    if (!f) return errno == ENOENT ? 0 : -1;
    // A binary stream is unbuffered: read by the piece at its place.
    char buf[65536];
    int err = 0;
    for (long at = 0;;) {
        errno = 0;
        long n = os_pread(f, buf, sizeof buf, at);
        if (n > 0) text->append(buf, size_t(n)), at += n;
        if (text->size() > limit) {
            err = EFBIG;
            break;
        }
        if (n < long(sizeof buf)) {
            if (n < 0 || errno != 0) err = EIO; // fewer at the end, or an error said
            break;
        }
    }
    fclose(f);
    if (err) {
        text->clear();
        errno = err;
        return -1;
    }
    return 1;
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
    return retried([&] { return os_unit_lock(stream, key); },
                   [&] { return os_stream_path(stream); });
}

bool fsretry(bool (*attempt)(void *), void *arg, const char *what) {
    return retried([&] { return attempt(arg); }, [&] { return std::string(what); });
}

void fsunit_unlock(FILE *stream, uint32_t key) {
    os_unit_unlock(stream, key);
}

int fslock_start_dir() {
    int err = 0;
    auto try_lock = [](void *e) {
        bool ok = os_lock_directory(".");
        *static_cast<int *>(e) = ok ? 0 : errno;
        return ok || errno != EWOULDBLOCK;
    };
    if (!fsretry(try_lock, &err, os_start_dir().c_str())) return EWOULDBLOCK;
    return err;
}

std::string fsclaim_start_dir(const char *program, std::initializer_list<std::string> own_files) {
    // Before anything is made in the start directory.
    if (std::string why = root_run_problem(program); !why.empty()) return why;
    // Sharing the board's files needs the kernel's locks: without them every
    // open would wait a minute and blame another program.
    const std::string &dir = os_start_dir();
    if (std::string why = os_lock_kind_problem(dir.c_str()); !why.empty()) return why;
    // One run per start directory: two would share WORK and empty it under
    // each other. Only a lock held by another run is waited for; a program a
    // run starts works under the run's lock, proved, not taken on trust.
    int err = os_inherited_lock(".") ? 0 : fslock_start_dir();
    if (err == EWOULDBLOCK)
        return "Another Lobrax run is in progress in " + dir + "; try again when it has ended.";
    if (err) return "Unable to lock the start directory " + dir + ": " + strerror(err);
    // The run's records are read and written in place or replaced whole: a
    // link would be written through, and a FIFO would hold the run.
    for (const std::string &name : own_files)
        if (std::string why = own_file_problem(dir.c_str(), name.c_str()); !why.empty()) return why;
    return "";
}
