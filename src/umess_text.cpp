// Stored message text: the compression callbacks over the process-wide text
// buffers, and the entries of M####.TXT (2-byte length, then the stream).
#include "compress.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"
#include "os.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

char *ibuffer;
int16_t ilength;
char *obuffer;
int16_t olength;
bool text_overflow;

uint16_t READFILE(char *buff, uint16_t *size) {
    uint16_t left = static_cast<uint16_t>(ilength); // counts compare as unsigned
    if (left == 0) return 0;
    uint16_t n = *size < left ? *size : left;
    memcpy(buff, ibuffer, n);
    ibuffer += n;
    ilength = static_cast<int16_t>(left - n);
    return n;
}

void WRITEFILE(char *buff, uint16_t *size) {
    // Never past MAX_TEXT: what does not fit is dropped and noted.
    int room = MAX_TEXT - olength;
    int n = *size;
    if (n > room) {
        n = room;
        text_overflow = true;
    }
    memcpy(obuffer, buff, size_t(n));
    obuffer += n;
    olength = static_cast<int16_t>(olength + n);
}

bool compress_text() {
    uint16_t type = CMP_ASCII, dsize = 1024;
    ibuffer = inbuffer;
    olength = 0;
    obuffer = outbuffer + 2; // the entry's length goes in front
    text_overflow = false;
    unsigned r = IMPLODE(READFILE, WRITEFILE, workbuffer, &type, &dsize);
    return r == CMP_NO_ERROR && !text_overflow;
}

// ---- Compressing on a second thread ----
// The import compresses a message's text while it stores the message before
// it: compression is nearly half of its work. The thread has buffers of its
// own. A hand-over between the threads comes within microseconds, far
// sooner than a sleeping thread wakes, so each side spins a little before it
// sleeps.
namespace {
struct ahead_state {
    std::mutex m; // for sleeping only
    std::condition_variable cv;
    std::atomic<bool> job{false}, done{false};
    uint16_t in_len = 0;
    int16_t out_len = 0;
    bool ok = false, overflow = false;
    char in[TEXT_BUF_SIZE], out[TEXT_BUF_SIZE], work[TEXT_BUF_SIZE];
};
// Made once and never destroyed: a fatal exit may come while the thread waits.
ahead_state *ahead;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until flag is set (and clears it).
void take(std::atomic<bool> &flag) {
    for (int i = 0; i < 4000; i++) {
        if (flag.exchange(false, std::memory_order_acquire)) return;
        cpu_relax();
    }
    std::unique_lock<std::mutex> lock(ahead->m);
    ahead->cv.wait(lock, [&] { return flag.exchange(false, std::memory_order_acquire); });
}

void give(std::atomic<bool> &flag) {
    flag.store(true, std::memory_order_release);
    // Taken so that a side between its last look and its sleep is woken.
    { std::lock_guard<std::mutex> lock(ahead->m); }
    ahead->cv.notify_all();
}

// The callbacks over the thread's buffers, used by that thread alone.
const char *ahead_ip;
uint16_t ahead_left;
int16_t ahead_olen;
bool ahead_overflow;

uint16_t ahead_read(char *buff, uint16_t *size) {
    uint16_t n = *size < ahead_left ? *size : ahead_left;
    memcpy(buff, ahead_ip, n);
    ahead_ip += n;
    ahead_left = uint16_t(ahead_left - n);
    return n;
}

void ahead_write(char *buff, uint16_t *size) {
    int room = MAX_TEXT - ahead_olen; // never past MAX_TEXT, as WRITEFILE
    int n = *size;
    if (n > room) {
        n = room;
        ahead_overflow = true;
    }
    memcpy(ahead->out + ahead_olen, buff, size_t(n));
    ahead_olen = int16_t(ahead_olen + n);
}

void ahead_main() {
    for (;;) {
        take(ahead->job);
        ahead_ip = ahead->in;
        ahead_left = ahead->in_len;
        ahead_olen = 0;
        ahead_overflow = false;
        uint16_t type = CMP_ASCII, dsize = 1024;
        unsigned r = IMPLODE(ahead_read, ahead_write, ahead->work, &type, &dsize);
        ahead->out_len = ahead_olen;
        ahead->ok = r == CMP_NO_ERROR && !ahead_overflow;
        ahead->overflow = ahead_overflow;
        give(ahead->done);
    }
}
} // namespace

void compress_text_begin() {
    // A forked child (a test's) has no such thread: it starts its own.
    static pid_t owner;
    if (!ahead || owner != getpid()) {
        ahead = new ahead_state;
        owner = getpid();
        std::thread(ahead_main).detach();
    }
    ahead->in_len = static_cast<uint16_t>(ilength);
    memcpy(ahead->in, inbuffer, ahead->in_len);
    give(ahead->job);
}

bool compress_text_end() {
    take(ahead->done);
    olength = ahead->out_len;
    memcpy(outbuffer + 2, ahead->out, size_t(olength));
    obuffer = outbuffer + 2 + olength;
    text_overflow = ahead->overflow;
    return ahead->ok;
}

bool write_text_entry(FILE *file) {
    uint16_t len = static_cast<uint16_t>(olength);
    memcpy(outbuffer, &len, 2);
    return fswrite(outbuffer, uint16_t(len + 2), 1, file) == 1;
}

bool write_text_entry_at(FILE *file, long at) {
    uint16_t len = static_cast<uint16_t>(olength);
    memcpy(outbuffer, &len, 2);
    return fswrite_at(outbuffer, uint32_t(len) + 2u, 1, at, file) == 1;
}

bool text_unreadable;

// A read of bytes that the file holds failed (a lock not granted in the
// retry window, an I/O error): the text is there but could not be had.
static bool read_entry_bytes(FILE *file, long at, void *buf, uint16_t n) {
    if (fsread_at(buf, n, 1, at, file) == 1) return true;
    long flen = os_filelength(file);
    if (flen < 0 || at + long(n) <= flen) text_unreadable = true;
    return false;
}

bool expand_text(FILE *file, int32_t offset) {
    olength = 0;
    obuffer = outbuffer;
    text_overflow = false;
    text_unreadable = false;
    uint16_t len = 0;
    if (offset < 0) return false;
    if (!read_entry_bytes(file, offset, &len, 2)) return false;
    if (len > TEXT_BUF_SIZE) return false;
    if (len > 0 && !read_entry_bytes(file, long(offset) + 2, inbuffer, len)) return false;
    ilength = static_cast<int16_t>(len);
    ibuffer = inbuffer;
    unsigned r = EXPLODE(READFILE, WRITEFILE, workbuffer);
    obuffer = outbuffer;
    return r == CMP_NO_ERROR && !text_overflow;
}
