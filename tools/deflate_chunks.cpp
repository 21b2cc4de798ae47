// A file deflated in chunks on several threads into one raw deflate stream
// (see deflate_chunks.h).

#include "deflate_chunks.h"

#include "os.h"

#include <libdeflate.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>

namespace deflate_chunks {

namespace {

constexpr size_t kWindow = 32768; // deflate's distance limit: the dictionary's size

struct worker_state {
    z_stream z{};
    std::unique_ptr<unsigned char[]> input; // the dictionary, then the chunk
};

void fail(job &j, int error, int sys_error) {
    std::lock_guard<std::mutex> lock(j.mu);
    if (!j.error) {
        j.error = error;
        j.sys_error = sys_error;
    }
    j.stopping = true;
    j.wake_workers.notify_all();
    j.wake_reader.notify_all();
}

// Deflates `n` bytes at `in`, after the `dict` bytes before them, into p; the
// last chunk finishes the stream, every other ends in a sync flush.
bool deflate_into(worker_state &w, size_t dict, size_t n, bool last, piece &p) {
    z_stream &z = w.z;
    if (deflateReset(&z) != Z_OK) return false;
    if (dict && deflateSetDictionary(&z, w.input.get(), uInt(dict)) != Z_OK) return false;
    // Room for the worst case and the flush's marker; grown only if ever short.
    size_t room = deflateBound(&z, uLong(n)) + 16;
    if (p.room < room) {
        p.data.reset(new unsigned char[room]);
        p.room = room;
    }
    z.next_in = w.input.get() + dict;
    z.avail_in = uInt(n);
    z.next_out = p.data.get();
    z.avail_out = uInt(p.room);
    int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        int rc = deflate(&z, flush);
        // A flush is complete once deflate returns with room to spare (after
        // one that filled the room exactly, with nothing more to do).
        bool flushed = (rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_in == 0 && z.avail_out > 0;
        if (last ? rc == Z_STREAM_END : flushed) break;
        if (rc == Z_STREAM_ERROR || z.avail_out > 0) return false;
        // Out of room: move what there is into a larger piece and go on.
        size_t have = p.room - z.avail_out, larger = p.room * 2;
        std::unique_ptr<unsigned char[]> grown(new unsigned char[larger]);
        std::memcpy(grown.get(), p.data.get(), have);
        p.data = std::move(grown);
        p.room = larger;
        z.next_out = p.data.get() + have;
        z.avail_out = uInt(larger - have);
    }
    p.size = p.room - z.avail_out;
    return true;
}

// Reads chunk i with the window before it and deflates it into its piece.
bool do_chunk(job &j, worker_state &w, uint64_t i, piece &p) {
    uint64_t from = i * j.chunk;
    size_t n = size_t(std::min<uint64_t>(j.chunk, j.size - from));
    size_t dict = size_t(std::min<uint64_t>(kWindow, from));
    long got = os_read_at(j.fd, w.input.get(), dict + n, int64_t(from - dict));
    if (got != long(dict + n)) { // a file cut meanwhile is not stored cut
        fail(j, ZIP_ER_READ, got < 0 ? errno : EIO);
        return false;
    }
    p.crc = uint32_t(libdeflate_crc32(0, w.input.get() + dict, n));
    p.input = n;
    p.at = 0;
    if (!deflate_into(w, dict, n, i + 1 == j.chunks, p)) {
        fail(j, ZIP_ER_INTERNAL, 0);
        return false;
    }
    return true;
}

// A worker: takes the next chunk while its piece in the ring is free.
void work(job &j) {
    worker_state w;
    try {
        w.input.reset(new unsigned char[kWindow + j.chunk]);
    } catch (const std::bad_alloc &) {
        fail(j, ZIP_ER_MEMORY, ENOMEM);
        return;
    }
    if (deflateInit2(&w.z, j.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        fail(j, ZIP_ER_MEMORY, ENOMEM);
        return;
    }
    std::unique_lock<std::mutex> lock(j.mu);
    for (;;) {
        j.wake_workers.wait(lock, [&] {
            return j.stopping || j.next_to_deflate >= j.chunks ||
                   j.next_to_deflate < j.next_to_read + j.ring.size();
        });
        if (j.stopping || j.next_to_deflate >= j.chunks) break;
        uint64_t i = j.next_to_deflate++;
        piece &p = j.ring[i % j.ring.size()];
        lock.unlock();
        bool ok = false;
        try {
            ok = do_chunk(j, w, i, p);
        } catch (const std::bad_alloc &) {
            fail(j, ZIP_ER_MEMORY, ENOMEM);
        }
        lock.lock();
        if (!ok) break;
        p.ready = true;
        j.wake_reader.notify_one();
    }
    lock.unlock();
    deflateEnd(&w.z);
}

} // namespace

bool start(job &j, int fd, uint64_t size, size_t chunk, unsigned threads, int level) {
    j.fd = fd;
    j.size = size;
    j.chunk = std::max<size_t>(chunk, 1);
    j.chunks = (size + j.chunk - 1) / j.chunk;
    j.level = level;
    unsigned n = unsigned(std::clamp<uint64_t>(j.chunks, 1, std::max(threads, 1u)));
    // Two pieces a thread: one being deflated, one done and waiting its turn.
    j.ring = std::vector<piece>(2 * size_t(n));
    for (unsigned t = 0; t < n; ++t) {
        try {
            j.workers.emplace_back(work, std::ref(j));
        } catch (const std::system_error &) { // as many as the system gives
            break;
        }
    }
    if (j.workers.empty()) {
        j.error = ZIP_ER_MEMORY;
        j.sys_error = EAGAIN;
        return false;
    }
    return true;
}

long read(job &j, unsigned char *buf, size_t len) {
    if (finished(j)) return 0;
    piece *p;
    {
        std::unique_lock<std::mutex> lock(j.mu);
        p = &j.ring[j.next_to_read % j.ring.size()];
        j.wake_reader.wait(lock, [&] { return p->ready || j.error; });
        if (j.error) return -1;
    }
    // A ready piece is the reader's alone until next_to_read passes it.
    size_t n = std::min(len, p->size - p->at);
    std::memcpy(buf, p->data.get() + p->at, n);
    p->at += n;
    if (p->at == p->size) {
        j.crc = uint32_t(crc32_combine(j.crc, p->crc, z_off_t(p->input)));
        j.out += p->size;
        std::lock_guard<std::mutex> lock(j.mu);
        p->ready = false;
        ++j.next_to_read;
        j.wake_workers.notify_all();
    }
    return long(n);
}

bool finished(const job &j) {
    return j.next_to_read == j.chunks;
}

void stop(job &j) {
    {
        std::lock_guard<std::mutex> lock(j.mu);
        j.stopping = true;
        j.wake_workers.notify_all();
    }
    for (std::thread &t : j.workers) t.join();
    j.workers.clear();
    std::vector<piece>().swap(j.ring);
}

} // namespace deflate_chunks
