// pkzip.exe <archive> *.*
// Map (doc/DESIGN.md): a tool; the platform layer, libzip, libdeflate and zlib only.
//
// Stores every plain, non-hidden file of the current directory into the archive,
// deflated, adding to an existing archive and replacing entries whose names match
// ignoring ASCII case. "*.*" is taken literally (no shell expands it) and is the only
// file selection understood.
//
// The archive is written whole or not at all: libzip writes a temporary file beside it
// and renames it into place on zip_close(); on any failure we discard, which leaves an
// existing archive untouched and removes the temporary file. A success is on the disk,
// the archive and its name in its directory: the run records the reply as made next.
//
// Started by a Lobrax run, it puts nothing in place once that run has ended: a packet
// put there by an orphan would hold messages the run never handed off, and could
// replace the packet of a later run. The archive is then made under a hidden name of
// its own in the current directory (the run's work directory), holding the existing
// archive as a second link, and renamed into place only when the run is seen to be
// there still; the write is cancelled as soon as it is gone.
//
// Exit status: 0 done, 1 usage or nothing to store, 2 existing archive unusable,
// 3 a file could not be read or the archive could not be written. Every failure is
// explained in one line on standard output.

#include "deflate_chunks.h"
#include "zip_util.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr zip_uint32_t kLevel = 6; // deflate level

// A file of at most this size may be deflated whole in memory by libdeflate,
// which takes 0.44 of zlib's time at the same level for 0.6% more bytes on a
// reply of 10,000 messages, and handed to libzip as data deflated already,
// which it stores as it is. A larger one, or one that enough cores deflate
// sooner in chunks, is deflated by zlib in chunks side by side (see
// deflate_chunks.h), streamed to libzip as deflated data in the same way: the
// chunks in hand are all the memory there is of it, whatever its size.
constexpr off_t kWholeBytes = off_t{24} << 20;
// Chunks of 1 MiB cost 0.01% in bytes against one zlib stream; smaller ones more.
constexpr size_t kChunkBytes = size_t{1} << 20;
// With fewer threads at work than this, libdeflate alone is sooner.
constexpr unsigned kMinThreads = 3;
// Threads at most, one a core: each holds a chunk and a deflate state (1.3 MiB).
constexpr unsigned kMaxThreads = 16;
// For the tests only: chunks of this many bytes, whatever the file's size, so
// that a small file gives several.
constexpr char kChunkVariable[] = "LOBRAX_TEST_DEFLATE_CHUNK";

enum Status { kOk = 0, kUsage = 1, kBadArchive = 2, kFailure = 3 };

const char kHelp[] =
    "Usage: pkzip.exe <archive> *.*\n"
    "Stores every plain, non-hidden file of the current directory into <archive>,\n"
    "deflated. An existing archive is added to; an entry whose name matches a file's\n"
    "ignoring case is replaced. \"*.*\" is the only file selection (give it quoted\n"
    "from a shell). The archive is written whole or left as it was.\n"
    "Exit status: 0 done, 1 usage or nothing to store, 2 existing archive unusable,\n"
    "3 a file could not be read or the archive could not be written.\n"
    "  -h, --help, --version\n";

// Plain, non-hidden files of the current directory, sorted, other than the archive.
std::vector<std::string> files_to_store(const char *archive) {
    os_file_stamp archive_st;
    bool archive_exists = os_stamp_path(archive, &archive_st);
    std::vector<std::string> here, names;
    if (!os_list_names(".", &here)) { // never an archive of what a cut listing gave
        std::printf("pkzip: %s: the current directory cannot be listed: %s\n", archive,
                    std::strerror(errno));
        std::exit(kFailure);
    }
    for (const std::string &name : here) {
        os_file_stamp st;
        if (name.front() == '.' || !os_stamp_link(name, &st) || !st.regular) continue;
        if (archive_exists && st.same_file(archive_st)) continue;
        std::string problem = ziptool::bad_name_reason(name);
        if (!problem.empty()) { // the receiving side would refuse the whole packet
            std::printf("skipped %s: it %s\n", name.c_str(), problem.c_str());
            continue;
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file's data for libzip, deflated when libzip opens it to write the entry,
// either whole (one file's data and its deflated form in memory at a time,
// let go when libzip closes it) or in chunks side by side while libzip reads
// it (the threads start at the open and end at the close). Its stat says
// deflated, with the file's size and time, and once it is deflated the
// deflated size and the CRC, which libzip puts in the headers.
struct Deflated {
    int fd;
    zip_uint64_t size;
    time_t mtime;
    size_t chunk; // 0: whole
    unsigned threads;
    std::unique_ptr<unsigned char[]> deflated; // whole: pages untouched until written
    size_t at = 0;
    std::unique_ptr<deflate_chunks::job> job; // in chunks
    zip_uint64_t deflated_size = 0;
    uint32_t crc = 0;
    bool done = false;
    zip_error_t error;
};

bool deflate_whole(Deflated &w) {
    static libdeflate_compressor *deflater = libdeflate_alloc_compressor(int(kLevel));
    if (!deflater) {
        zip_error_set(&w.error, ZIP_ER_MEMORY, 0);
        return false;
    }
    std::unique_ptr<unsigned char[]> data(new unsigned char[w.size]);
    long got = os_read_at(w.fd, data.get(), w.size, 0);
    if (got != long(w.size)) { // a file cut meanwhile is not stored cut
        zip_error_set(&w.error, ZIP_ER_READ, got < 0 ? errno : EIO);
        return false;
    }
    w.crc = libdeflate_crc32(0, data.get(), w.size);
    size_t room = libdeflate_deflate_compress_bound(deflater, w.size);
    w.deflated.reset(new unsigned char[room]);
    w.deflated_size =
        libdeflate_deflate_compress(deflater, data.get(), w.size, w.deflated.get(), room);
    if (w.deflated_size == 0) { // cannot be, with room for the worst case
        zip_error_set(&w.error, ZIP_ER_INTERNAL, 0);
        return false;
    }
    w.done = true;
    return true;
}

void chunks_stop(Deflated &c) {
    if (!c.job) return;
    deflate_chunks::stop(*c.job);
    c.job.reset();
}

bool chunks_start(Deflated &c) {
    chunks_stop(c);
    c.job = std::make_unique<deflate_chunks::job>();
    if (deflate_chunks::start(*c.job, c.fd, c.size, c.chunk, c.threads, int(kLevel))) return true;
    zip_error_set(&c.error, c.job->error, c.job->sys_error);
    chunks_stop(c);
    return false;
}

zip_int64_t deflated_read(Deflated &d, void *data, zip_uint64_t len) {
    if (!d.chunk) {
        size_t n = std::min(size_t(len), size_t(d.deflated_size) - d.at);
        memcpy(data, d.deflated.get() + d.at, n);
        d.at += n;
        return zip_int64_t(n);
    }
    deflate_chunks::job &j = *d.job;
    long n = deflate_chunks::read(j, static_cast<unsigned char *>(data), size_t(len));
    if (n < 0) {
        zip_error_set(&d.error, j.error, j.sys_error);
        return -1;
    }
    if (deflate_chunks::finished(j)) {
        d.deflated_size = j.out;
        d.crc = j.crc;
        d.done = true;
    }
    return n;
}

zip_int64_t deflated_stat(Deflated &d, void *data, zip_uint64_t len) {
    zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &d.error);
    if (!st) return -1;
    zip_stat_init(st);
    st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
    st->size = d.size;
    st->mtime = d.mtime;
    st->comp_method = ZIP_CM_DEFLATE;
    if (d.done) {
        st->valid |= ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
        st->comp_size = d.deflated_size;
        st->crc = d.crc;
    }
    return sizeof *st;
}

zip_int64_t deflated_source(void *state, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
    Deflated &d = *static_cast<Deflated *>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        d.at = 0;
        if (d.chunk) return chunks_start(d) ? 0 : -1;
        return d.deflated || deflate_whole(d) ? 0 : -1;
    case ZIP_SOURCE_READ:
        return deflated_read(d, data, len);
    case ZIP_SOURCE_CLOSE: // its size and CRC stay for the stat after
        d.deflated.reset();
        chunks_stop(d);
        return 0;
    case ZIP_SOURCE_STAT:
        return deflated_stat(d, data, len);
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&d.error, data, len);
    case ZIP_SOURCE_FREE:
        chunks_stop(d);
        os_close_fd(d.fd);
        zip_error_fini(&d.error);
        delete &d;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
    default:
        zip_error_set(&d.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// The chunk size the tests ask for, or 0.
size_t test_chunk_bytes() {
    const char *v = getenv(kChunkVariable);
    if (!v || !*v) return 0;
    char *end = nullptr;
    unsigned long long n = strtoull(v, &end, 10);
    return *end == '\0' && n > 0 && n <= (1u << 30) ? size_t(n) : 0;
}

// Deflated whole by libdeflate, or in chunks by zlib: whichever is sooner for
// a file of `size` bytes with the cores this process may use.
bool in_chunks(off_t size, size_t chunk, bool forced, unsigned threads) {
    if (forced || size > kWholeBytes) return true;
    uint64_t chunks = (uint64_t(size) + chunk - 1) / chunk;
    return std::min<uint64_t>(chunks, threads) >= kMinThreads;
}

// The source of the file open as fd (which it takes), deflated whole or in
// chunks; null with libzip's error in za.
zip_source_t *file_source(zip_t *za, int fd, const os_file_stamp &st) {
    if (st.size == 0) { // nothing to deflate
        FILE *fp = fdopen(fd, "rb");
        if (!fp) {
            int e = errno;
            os_close_fd(fd);
            zip_error_set(zip_get_error(za), ZIP_ER_OPEN, e);
            return nullptr;
        }
        zip_source_t *src = zip_source_filep(za, fp, 0, -1);
        if (!src) fclose(fp);
        return src;
    }
    size_t forced = test_chunk_bytes(), chunk = forced ? forced : kChunkBytes;
    unsigned threads = std::min(os_usable_cpus(), kMaxThreads);
    Deflated *d = new Deflated{};
    d->fd = fd;
    d->size = zip_uint64_t(st.size);
    d->mtime = time_t(st.mtime_ns / 1000000000 - (st.mtime_ns % 1000000000 < 0));
    d->chunk = in_chunks(st.size, chunk, forced != 0, threads) ? chunk : 0;
    d->threads = threads;
    zip_error_init(&d->error);
    zip_source_t *src = zip_source_function(za, deflated_source, d);
    if (!src) {
        zip_error_fini(&d->error);
        delete d;
        os_close_fd(fd);
    }
    return src;
}

// Puts `src` into the archive under `name`, replacing any entry of that name ignoring
// case. Returns the entry's index, or -1.
zip_int64_t put(zip_t *za, const std::string &name, zip_source_t *src, bool &replaced) {
    std::vector<zip_uint64_t> matches;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
        const char *existing = zip_get_name(za, i, 0);
        if (!existing || !ziptool::iequals(existing, name)) continue;
        if (existing == name)
            matches.insert(matches.begin(), i); // keep the exact spelling's slot
        else
            matches.push_back(i);
    }
    replaced = !matches.empty();
    if (!replaced) return zip_file_add(za, name.c_str(), src, 0);
    // Several spellings of one name would extract as one file: keep only the new one.
    for (size_t k = 1; k < matches.size(); ++k)
        if (zip_delete(za, matches[k]) != 0) return -1;
    zip_uint64_t index = matches[0];
    // Renamed first so that on any failure here `src` is still ours to free.
    if (zip_get_name(za, index, 0) != name && zip_file_rename(za, index, name.c_str(), 0) != 0)
        return -1;
    if (zip_file_replace(za, index, src, 0) != 0) return -1;
    return zip_int64_t(index);
}

// A name of our own in the current directory for the archive being made, holding the
// existing archive (if any) as a second link; "" when there can be none (another file
// system): the archive is then made in place.
std::string stage(const char *archive) {
    char name[] = ".pkzip-XXXXXX"; // hidden, so never stored itself
    int fd = os_make_temp(name);
    if (fd < 0) return "";
    os_close_fd(fd);
    os_unlink(name);
    if (os_link(archive, name) != 0 && errno != ENOENT) return "";
    return name;
}

// The directory that holds path, for the sync of its names.
std::string directory_of(const char *path) {
    std::string p(path);
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// One file into the archive; "" when it is there (*line then says so for
// the closing list), else what failed.
std::string store_file(zip_t *za, const std::string &name, std::string *line) {
    // Opened now, not when libzip gets to it, so that an unreadable file fails
    // before anything is written, and a link swapped in meanwhile is not followed.
    os_file_stamp st;
    int fd = os_open_plain(name.c_str(), &st);
    if (fd < 0)
        return "cannot read " + name + ": " +
               (errno == EISDIR ? "not a plain file" : strerror(errno));
    zip_source_t *src = file_source(za, fd, st);
    if (!src) return "cannot read " + name + ": " + zip_strerror(za);
    bool replaced = false;
    zip_int64_t index = put(za, name, src, replaced);
    if (index < 0) {
        zip_source_free(src);
        return "cannot store " + name + ": " + zip_strerror(za);
    }
    // Always deflate (libzip would otherwise choose), and record a plain file that
    // is nobody's program, whatever the mode here. Level 6, not libzip's
    // default 9: on a reply packet of 10,000 messages it takes 0.70 of the
    // time for 0.6% more bytes.
    if (zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, kLevel) != 0 ||
        zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t(S_IFREG | 0644) << 16) != 0)
        return "cannot store " + name + ": " + zip_strerror(za);
    *line = (replaced ? "replaced " : "added ") + name;
    return "";
}

int run(const char *archive, bool by_run) {
    std::vector<std::string> names = files_to_store(archive);
    if (names.empty()) {
        std::printf("pkzip: %s: no files to store in the current directory\n", archive);
        return kUsage;
    }

    // Each file stays open until zip_close() writes it, so allow as many as we may.
    os_raise_open_files();

    std::string staged = by_run ? stage(archive) : "";
    auto unstage = [&] {
        if (!staged.empty()) os_unlink(staged);
    };
    std::string message;
    zip_t *za = ziptool::open_archive(staged.empty() ? archive : staged.c_str(),
                                      ZIP_CREATE | ZIP_CHECKCONS, message);
    if (!za) {
        unstage();
        std::printf("pkzip: %s: cannot open archive: %s\n", archive, message.c_str());
        return kBadArchive;
    }
    auto left_unchanged = [&](const std::string &what) {
        unstage();
        std::printf("pkzip: %s: %s; archive left unchanged\n", archive, what.c_str());
        return kFailure;
    };
    auto fail = [&](const std::string &what) {
        zip_discard(za);
        return left_unchanged(what);
    };

    std::vector<std::string> done;
    for (const auto &name : names) {
        std::string line, problem = store_file(za, name, &line);
        if (!problem.empty()) return fail(problem);
        done.push_back(line);
    }

    // libzip asks between entries and between the blocks it writes.
    if (by_run)
        zip_register_cancel_callback_with_state(
            za, [](zip_t *, void *) { return ziptool::run_gone() ? 1 : 0; }, nullptr, nullptr);
    if (zip_close(za) != 0) {
        if (ziptool::run_gone()) return fail(ziptool::kRunGone);
        return fail("cannot write archive: " + std::string(zip_strerror(za)));
    }
    // On the disk before it has its name, and the name with it: the run
    // records the reply as made once this program has ended.
    if (!staged.empty()) {
        if (ziptool::run_gone()) return left_unchanged(ziptool::kRunGone);
        if (os_sync_path(staged.c_str()) != 0 || os_rename(staged.c_str(), archive) != 0)
            return left_unchanged(std::string("cannot write archive: ") + strerror(errno));
    } else if (os_sync_path(archive) != 0) {
        std::printf("pkzip: %s: cannot put the archive on the disk: %s\n", archive,
                    strerror(errno));
        return kFailure;
    }
    os_sync_dir(directory_of(archive).c_str());
    for (const auto &line : done) std::printf("%s\n", line.c_str());
    return kOk;
}

} // namespace

int main(int argc, char **argv) {
    os_size_limit_fails_writes();
    // Only alone: "pkzip.exe --help *.*" names an archive.
    if (ziptool::help_or_version(argc, argv, kHelp, "pkzip.exe")) return kOk;
    if (argc != 3 || std::strcmp(argv[2], "*.*") != 0) {
        std::printf("usage: pkzip.exe <archive> *.*\n");
        return kUsage;
    }
    int status = run(argv[1], ziptool::watch_run(argv[1]));
    std::fflush(stdout);
    return status;
}
