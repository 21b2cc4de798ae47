// pkzip.exe <archive> *.*
// Map (doc/DESIGN.md): a tool; the platform layer, libzip, libdeflate and zlib only.
//
// Stores every plain, non-hidden file of the current directory into the archive,
// deflated, adding to an existing archive and replacing entries whose names match
// ignoring ASCII case. "*.*" is taken literally (no shell expands it) and is the only
// file selection understood.
//
// The archive is written whole or not at all: as a new file of our own, made from the
// files and the entries of an existing archive as they are read, and renamed over the
// archive only once it is whole; on any failure the existing archive stays untouched
// and no temporary file is left. A success is on the disk, the archive and its name in
// its directory: the run records the reply as made next.
//
// Started by a Lobrax run, it puts nothing in place once that run has ended: a packet
// put there by an orphan would hold messages the run never handed off, and could
// replace the packet of a later run. The archive is then written only when the run is
// seen to be there still, and the making is cancelled as soon as it is gone.
//
// Exit status: 0 done, 1 usage or nothing to store, 2 existing archive unusable,
// 3 a file could not be read or the archive could not be written. Every failure is
// explained in one line on standard output.

#include "deflate_chunks.h"
#include "zip_file.h"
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

// A file's modification time in whole seconds, rounded down.
time_t seconds_of(const os_file_stamp &st) {
    return time_t(st.mtime_ns / 1000000000 - (st.mtime_ns % 1000000000 < 0));
}

// The source of the file open as fd (which it takes), deflated whole or in
// chunks; null with libzip's error in za.
zip_source_t *file_source(zip_t *za, int fd, const os_file_stamp &st) {
    if (st.size == 0) { // nothing to deflate, nothing to read
        os_close_fd(fd);
        return zip_source_buffer(za, nullptr, 0, 0);
    }
    size_t forced = test_chunk_bytes(), chunk = forced ? forced : kChunkBytes;
    unsigned threads = std::min(os_usable_cpus(), kMaxThreads);
    Deflated *d = new Deflated{};
    d->fd = fd;
    d->size = zip_uint64_t(st.size);
    d->mtime = seconds_of(st);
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

// Where the new archive is written before it takes the archive's name: a
// hidden name of this process's own, so never stored itself, beside the
// archive; for a run, in the current directory (its work directory, which
// the run clears of what a killed helper leaves) when the archive's
// directory is on the same file system.
std::string temp_for(const char *archive, bool by_run) {
    std::string name = ziptool::hidden_name(".pkzip-", os_process_id());
    std::string dir = ziptool::directory_of(archive);
    os_file_stamp here, there;
    if (dir == "." || (by_run && os_stamp_path(".", &here) && os_stamp_path(dir, &there) &&
                       here.dev == there.dev))
        return name;
    return dir + "/" + name;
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
    // An empty file's source holds no time of its own.
    if (st.size == 0 && zip_file_set_mtime(za, zip_uint64_t(index), seconds_of(st), 0) != 0)
        return "cannot store " + name + ": " + zip_strerror(za);
    *line = (replaced ? "replaced " : "added ") + name;
    return "";
}

// Says that the archive stays as it was, with why.
int left_unchanged(const char *archive, const std::string &what) {
    std::printf("pkzip: %s: %s; archive left unchanged\n", archive, what.c_str());
    return kFailure;
}

bool run_still_there() {
    return !ziptool::run_gone();
}

// Writes the archive open as za in its place, replacing it; only while the
// run that started us is there, when there is one. It is on the disk, its
// name with it, before this program ends: the run records the reply as made
// then.
int write_archive(zip_t *za, const char *archive, bool by_run) {
    // libzip asks between entries and between the blocks it writes.
    if (by_run)
        zip_register_cancel_callback_with_state(
            za, [](zip_t *, void *) { return ziptool::run_gone() ? 1 : 0; }, nullptr, nullptr);
    if (zip_close(za) == 0) return kOk;
    std::string why = ziptool::run_gone()
                          ? ziptool::kRunGone
                          : "cannot write archive: " + std::string(zip_strerror(za));
    zip_discard(za);
    return left_unchanged(archive, why);
}

int run(const char *given, bool by_run) {
    // Read and written by one spelling: the archive's own when it differs
    // from the given one only in case.
    const std::string host = os_path(given);
    const char *archive = host.c_str();
    std::vector<std::string> names = files_to_store(archive);
    if (names.empty()) {
        std::printf("pkzip: %s: no files to store in the current directory\n", archive);
        return kUsage;
    }

    // Each file stays open until zip_close() writes it, so allow as many as we may.
    os_raise_open_files();

    // Read from the old archive as it is written anew beside it: the old
    // one stays as it is until the new one is on the disk. The new file is
    // there while the archive is made, so that a run that is gone meanwhile
    // is seen as the making goes on, and asked after once more just before
    // the rename.
    zip_error_t error;
    zip_error_init(&error);
    zip_t *za = os_zip_open(host, temp_for(archive, by_run), OS_ZIP_REPLACE, os_umasked(0666),
                            ZIP_CREATE | ZIP_CHECKCONS, by_run ? run_still_there : nullptr, &error);
    if (!za) {
        std::printf("pkzip: %s: cannot open archive: %s\n", archive, zip_error_strerror(&error));
        zip_error_fini(&error);
        return kBadArchive;
    }
    zip_error_fini(&error);
    std::vector<std::string> done;
    for (const auto &name : names) {
        std::string line, problem = store_file(za, name, &line);
        if (!problem.empty()) {
            zip_discard(za);
            return left_unchanged(archive, problem);
        }
        done.push_back(line);
    }
    int status = write_archive(za, archive, by_run);
    if (status == kOk)
        for (const auto &line : done) std::printf("%s\n", line.c_str());
    return status;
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
