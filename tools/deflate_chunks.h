// A file deflated in chunks on several threads into one raw deflate stream.
// Map (doc/DESIGN.md): a tool's part (pkzip.exe); the platform layer and zlib only.
//
// Each chunk is deflated on its own, primed with the 32 KiB before it as its
// dictionary and ended on a byte boundary (a sync flush, the last one a finish),
// so the pieces, put one after the other, are a single valid deflate stream that
// any inflater reads, for a few bytes more than one stream in all. The stream
// depends on the chunk size only, never on the number of threads.
//
// Memory is bounded whatever the file's size: each thread holds one chunk's input
// and its deflate state, and at most two chunks' output per thread wait to be read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace deflate_chunks {

// One chunk's deflated bytes, from a worker to the reader, in a ring of them.
struct piece {
    std::unique_ptr<unsigned char[]> data; // kept from chunk to chunk: no fresh pages
    size_t room = 0, size = 0, at = 0;     // allocated, deflated, read out so far
    uint32_t crc = 0;                      // of the chunk's input
    size_t input = 0;                      // the chunk's input bytes
    bool ready = false;
};

struct job {
    int fd = -1;         // the file, read with pread by every worker
    uint64_t size = 0;   // its bytes, as taken when it was opened
    size_t chunk = 0;    // input bytes of each chunk but the last
    uint64_t chunks = 0; // how many
    int level = 6;
    std::mutex mu;
    std::condition_variable wake_workers, wake_reader;
    std::vector<piece> ring; // chunk i is in ring[i % ring.size()]
    uint64_t next_to_deflate = 0, next_to_read = 0;
    bool stopping = false;
    int error = 0;     // a libzip error code (ZIP_ER_...), with the system's
    int sys_error = 0; // errno, when there was one
    uint32_t crc = 0;  // of the input read out so far
    uint64_t out = 0;  // deflated bytes read out so far
    std::vector<std::thread> workers;
};

// Starts deflating size bytes of fd in chunks of `chunk` bytes on `threads` threads
// (fewer when there are fewer chunks). False, with the error in j, when not even
// one thread could start.
bool start(job &j, int fd, uint64_t size, size_t chunk, unsigned threads, int level);
// Copies the stream's next bytes into buf: how many (0 at its end), or -1 with the
// error in j.
long read(job &j, unsigned char *buf, size_t len);
// Whether the whole stream has been read out (j.crc and j.out are then the file's).
bool finished(const job &j);
// Stops the workers and waits for them; the ring's memory is let go.
void stop(job &j);

} // namespace deflate_chunks
