// pkunzip.exe [--max-bytes N] <archive>
// Map (doc/DESIGN.md): a tool; the platform layer and libzip only.
//
// Extracts every entry of a mail packet archive into the current directory. Packets
// come from outside, so the whole archive is checked before anything is written, and
// a damaged entry leaves nothing behind: each entry is expanded into a temporary file
// of its own first, and only when every entry has expanded cleanly are they renamed
// into place. Started by a Lobrax run, it renames nothing once that run has ended.
//
// Expansion limit: a packet may expand to at most 256 MiB in all (so no single entry
// can exceed that either). Real packets are a few megabytes at most; the limit keeps a
// hostile archive from filling the disk. It is enforced on the sizes the archive
// declares and, since those can lie, again on the bytes actually produced.
// --max-bytes can only lower it; the tests use it to exercise the limit cheaply.
//
// Exit status: 0 done, 1 usage, 2 archive missing, damaged or refused, 3 could not
// write here. Every failure is explained in one line on standard output.

#include "zip_util.h"

#include <libdeflate.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

constexpr zip_uint64_t kMaxExpandedBytes = zip_uint64_t{256} << 20;
// A packet holds a handful of files; thousands of entries are an attack on the directory.
constexpr zip_int64_t kMaxEntries = 10000;

enum Status { kOk = 0, kUsage = 1, kBadArchive = 2, kLocalFailure = 3 };

const char kHelp[] =
    "Usage: pkunzip.exe [--max-bytes N] <archive>\n"
    "Extracts every entry of <archive> into the current directory, replacing files\n"
    "of the same name (ignoring case). The whole archive is checked first, and one\n"
    "bad entry leaves nothing extracted. Refused: entries with a directory part or a\n"
    "hidden name, directories, links, special files, encrypted entries, more than\n"
    "10000 entries, more than 256 MiB expanded in all.\n"
    "  --max-bytes N  expand at most N bytes in all (it only lowers the limit)\n"
    "Exit status: 0 done, 1 usage, 2 archive missing, damaged or refused, 3 could\n"
    "not write here.\n"
    "  -h, --help, --version (alone; an archive named -h is given as ./-h)\n";

struct Failure {
    Status status;
    std::string message;
};

struct Entry {
    zip_uint64_t index;
    std::string name;
    zip_uint64_t size;
    std::string temp;     // where it has been expanded, until renamed into place
    zip_stat_t stat = {}; // as the central directory has it
};

// A deflated entry of at most this size (expanded and as stored) is expanded
// whole in memory by libdeflate: pkunzip.exe then takes two thirds of the
// time on a packet of 10,000 messages, holding the entry and its expansion at
// once. Larger ones, and any entry that does not expand cleanly so, go
// through libzip in steps, whose checks then say what is wrong with it.
constexpr zip_uint64_t kWholeBytes = zip_uint64_t{16} << 20;

std::string quoted(const std::string &name) {
    return "\"" + name + "\"";
}

// Temporary files not yet renamed into place are removed whatever the outcome.
struct TempFiles {
    std::vector<Entry> *entries;
    ~TempFiles() {
        for (auto &e : *entries)
            if (!e.temp.empty()) os_unlink(e.temp);
    }
};

std::string entry_kind_problem(zip_t *za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0)
        return "has unreadable attributes";
    if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
        mode_t type = (attr >> 16) & S_IFMT;
        if (type == S_IFLNK) return "is a symbolic link";
        if (type == S_IFDIR) return "is a directory";
        if (type != 0 && type != S_IFREG) return "is a device or special file";
    }
    constexpr zip_uint32_t kDosDirectory = 0x10;
    bool dos_attributes = opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_OS_2 ||
                          opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT ||
                          opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X;
    if (dos_attributes && (attr & kDosDirectory)) return "is a directory";
    return {};
}

// Checks every entry before anything is written.
Failure check_archive(zip_t *za, zip_uint64_t limit, std::vector<Entry> &entries) {
    zip_int64_t count = zip_get_num_entries(za, 0);
    if (count > kMaxEntries)
        return {kBadArchive, "refused: " + std::to_string(count) + " entries is too many"};
    zip_uint64_t declared_total = 0;
    for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return {kBadArchive, "entry " + std::to_string(i) + " is unreadable"};
        std::string name = st.name;
        std::string problem = ziptool::bad_name_reason(name);
        if (problem.empty()) problem = entry_kind_problem(za, i);
        if (problem.empty() && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
            st.encryption_method != ZIP_EM_NONE)
            problem = "is encrypted";
        if (problem.empty() && (!(st.valid & ZIP_STAT_COMP_METHOD) ||
                                !zip_compression_method_supported(st.comp_method, 0)))
            problem = "uses an unsupported compression method";
        if (problem.empty() && !(st.valid & ZIP_STAT_SIZE)) problem = "has no size";
        if (problem.empty()) {
            declared_total += st.size;
            if (st.size > limit || declared_total > limit)
                problem = "would expand the packet beyond " + std::to_string(limit) + " bytes";
        }
        if (!problem.empty())
            return {kBadArchive, "refused: entry " + quoted(name) + " " + problem};
        entries.push_back({i, name, st.size, {}, st});
    }
    return {kOk, {}};
}

// Plain files of the current directory that an entry of this name replaces:
// its own name and its other spellings in case.
std::vector<std::string> spellings_here(const std::string &name) {
    std::vector<std::string> here, found;
    os_list_names(".", &here);
    os_file_stamp st;
    for (const std::string &h : here)
        if (ziptool::iequals(h, name) && os_stamp_link(h, &st) && st.regular) found.push_back(h);
    return found;
}

enum Whole { kExpanded, kInSteps, kWriteFailed };

// All n bytes into out: false with errno.
bool put_bytes(FILE *out, const void *data, size_t n) {
    errno = 0;
    if (std::fwrite(data, 1, n, out) == n) return true;
    if (!errno) errno = ENOSPC;
    return false;
}

// The entry expanded whole and written to out, when it is deflated and small
// enough and expands to its declared size and CRC; kInSteps (nothing written)
// for anything else.
Whole expand_whole(zip_t *za, const Entry &e, FILE *out_file) {
    const zip_stat_t &st = e.stat;
    constexpr zip_uint64_t kNeeded = ZIP_STAT_COMP_METHOD | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
    if ((st.valid & kNeeded) != kNeeded || st.comp_method != ZIP_CM_DEFLATE ||
        e.size > kWholeBytes || st.comp_size > kWholeBytes || e.size == 0)
        return kInSteps;
    static libdeflate_decompressor *inflater = libdeflate_alloc_decompressor();
    // Not filled first: the pages are touched only as the data comes.
    std::unique_ptr<char[]> in(new char[st.comp_size]), out(new char[e.size]);
    zip_file_t *zf = zip_fopen_index(za, e.index, ZIP_FL_COMPRESSED);
    if (!inflater || !zf) {
        if (zf) zip_fclose(zf);
        return kInSteps;
    }
    zip_uint64_t got = 0;
    zip_int64_t n = 1;
    while (got < st.comp_size && (n = zip_fread(zf, in.get() + got, st.comp_size - got)) > 0)
        got += zip_uint64_t(n);
    zip_fclose(zf);
    size_t expanded = 0;
    if (got != st.comp_size ||
        libdeflate_deflate_decompress(inflater, in.get(), st.comp_size, out.get(), e.size,
                                      &expanded) != LIBDEFLATE_SUCCESS ||
        expanded != e.size || libdeflate_crc32(0, out.get(), e.size) != st.crc)
        return kInSteps;
    return put_bytes(out_file, out.get(), e.size) ? kExpanded : kWriteFailed;
}

// A hidden name of this process's own for the ith entry, so that pkzip.exe
// never picks one up and a helper killed midway leaves what the run's clean-up
// knows: ".pkunzip-" and six letters and digits.
std::string temp_name(size_t i) {
    return ziptool::hidden_name(".pkunzip-", (os_process_id() % 46656ul) * 46656ul + i % 46656ul);
}

// The entry read out of the archive in steps into out: checked against the
// limit and its declared size as the bytes come.
Failure expand_in_steps(zip_t *za, const Entry &e, FILE *out, zip_uint64_t limit,
                        zip_uint64_t &produced) {
    zip_file_t *zf = zip_fopen_index(za, e.index, 0);
    if (!zf) return {kBadArchive, "entry " + quoted(e.name) + ": " + zip_strerror(za)};
    zip_uint64_t entry_bytes = 0;
    zip_int64_t n = 0;
    std::vector<char> buffer(1 << 16);
    Failure f{kOk, {}};
    while (f.status == kOk && (n = zip_fread(zf, buffer.data(), buffer.size())) > 0) {
        entry_bytes += zip_uint64_t(n);
        produced += zip_uint64_t(n);
        if (produced > limit)
            f = {kBadArchive, "refused: entry " + quoted(e.name) + " expands the packet beyond " +
                                  std::to_string(limit) + " bytes"};
        else if (entry_bytes > e.size)
            f = {kBadArchive,
                 "refused: entry " + quoted(e.name) + " expands beyond its declared size"};
        else if (!put_bytes(out, buffer.data(), size_t(n)))
            f = {kLocalFailure, "cannot write " + quoted(e.name) + ": " + strerror(errno)};
    }
    if (f.status == kOk && n < 0)
        f = {kBadArchive,
             "entry " + quoted(e.name) + ": " + zip_error_strerror(zip_file_get_error(zf))};
    int close_error = zip_fclose(zf);
    if (f.status == kOk && close_error != 0)
        f = {kBadArchive, "entry " + quoted(e.name) + ": " + ziptool::zip_error_text(close_error)};
    if (f.status == kOk && entry_bytes != e.size)
        f = {kBadArchive, "entry " + quoted(e.name) + " is shorter than declared"};
    return f;
}

// Expands one entry into a new file of our own in the current directory, on
// the disk when it is done (the first half of replacing a file; install
// does the rest). `produced` counts the bytes of the whole packet so far.
Failure expand(zip_t *za, Entry &e, size_t i, zip_uint64_t limit, zip_uint64_t &produced,
               mode_t mode) {
    std::string temp = temp_name(i);
    FILE *out = os_create_own(temp, "wb", mode); // never follows or reuses anything there
    if (!out) return {kLocalFailure, std::string("cannot create a file here: ") + strerror(errno)};
    e.temp = temp;
    Failure f{kOk, {}};
    Whole whole = expand_whole(za, e, out);
    if (whole == kWriteFailed)
        f = {kLocalFailure, "cannot write " + quoted(e.name) + ": " + strerror(errno)};
    else if (whole == kExpanded)
        produced += e.size;
    else
        f = expand_in_steps(za, e, out, limit, produced);
    if (f.status != kOk) {
        fclose(out);
        return f;
    }
    if (os_sync_close(out) != 0)
        return {kLocalFailure, "cannot write " + quoted(e.name) + ": " + strerror(errno)};
    return {kOk, {}};
}

// Moves the expanded entry over its target. An existing plain file whose name
// differs only in case is the file being replaced, so it goes too.
Failure install(Entry &e) {
    std::vector<std::string> old_spellings = spellings_here(e.name);
    std::erase(old_spellings, e.name);
    // The rename replaces a link or file of that name itself, never what a link points to.
    if (os_move_over(e.temp.c_str(), e.name.c_str()) != 0)
        return {kLocalFailure, "cannot write " + quoted(e.name) + ": " + strerror(errno)};
    e.temp.clear();
    os_file_stamp now, old;
    if (!os_stamp_link(e.name, &now)) return {kOk, {}};
    for (auto &o : old_spellings) // on a case-insensitive mount it is the same file
        if (os_stamp_link(o, &old) && old.regular && !old.same_file(now)) os_unlink(o);
    return {kOk, {}};
}

Failure run(const char *path, zip_uint64_t limit) {
    std::string open_error;
    zip_t *za = ziptool::open_archive(path, ZIP_RDONLY | ZIP_CHECKCONS, open_error);
    if (!za) {
        std::string why = ziptool::not_a_zip_reason(path);
        return {kBadArchive, why.empty() ? "cannot open archive: " + open_error : why};
    }

    std::vector<Entry> entries;
    TempFiles temps{&entries};
    Failure f = check_archive(za, limit, entries);

    mode_t mode = os_umasked(0644);
    zip_uint64_t produced = 0;
    for (size_t i = 0; i < entries.size() && f.status == kOk; ++i)
        f = expand(za, entries[i], i, limit, produced, mode);
    zip_discard(za); // done reading before anything of the same name is replaced
    if (f.status != kOk) {
        f.message += "; nothing extracted";
        return f;
    }

    for (size_t i = 0; i < entries.size(); ++i) {
        Entry &e = entries[i];
        if (ziptool::run_gone()) {
            std::string done =
                i ? std::to_string(i) + " of " + std::to_string(entries.size()) + " entries"
                  : "nothing";
            return {kLocalFailure, std::string(ziptool::kRunGone) + "; " + done + " extracted"};
        }
        f = install(e);
        if (f.status != kOk) return f;
        std::printf("extracted %s (%llu bytes)\n", e.name.c_str(), (unsigned long long)e.size);
    }
    return {kOk, {}};
}

} // namespace

int main(int argc, char **argv) {
    os_size_limit_fails_writes();
    // Only alone: with --max-bytes the next word is an archive, whatever it is.
    // An archive named -h is given as ./-h.
    if (ziptool::help_or_version(argc, argv, kHelp, "pkunzip.exe")) return kOk;
    zip_uint64_t limit = kMaxExpandedBytes;
    int arg = 1;
    if (argc == 4 && std::strcmp(argv[1], "--max-bytes") == 0) {
        const char *text = argv[2];
        const char *end = text + std::strlen(text);
        zip_uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(text, end, value);
        if (ec != std::errc() || ptr != end || *text == '\0') {
            std::printf("pkunzip: --max-bytes needs a number of bytes\n");
            return kUsage;
        }
        if (value < limit) limit = value;
        arg = 3;
    }
    if (argc != arg + 1) {
        std::printf("usage: pkunzip.exe <archive>\n");
        return kUsage;
    }
    const char *path = argv[arg];
    ziptool::watch_run(path);
    Failure f = run(path, limit);
    if (f.status != kOk) std::printf("pkunzip: %s: %s\n", path, f.message.c_str());
    std::fflush(stdout);
    return f.status;
}
