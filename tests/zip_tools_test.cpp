// Runs the built pkzip.exe and pkunzip.exe in temporary directories, against archives
// they wrote, archives Info-ZIP checks, and hostile archives built here with libzip.

#include <gtest/gtest.h>
#include <zip.h>

#include "test_util.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The status alone cannot tell a program's own refusal from a failed setup, since `run` makes the
// child exit with 126 when it cannot drop its privileges. The failure tests therefore look for the
// message in `output` as well.
struct Result {
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string output;
};

struct Limits {
    // Makes every write past it fail, like a full disk.
    std::optional<rlim_t> file_size = {};
    // Mode bits do not stop root, so as root the program runs as nobody.
    bool unprivileged = false;
    // pkzip.exe deflates in chunks of this many bytes, whatever the file's size.
    size_t deflate_chunk = 0;
    // Runs on one processor only, the first this test may use.
    bool one_cpu = false;
};

// Runs `program` from the build directory in `cwd`, capturing standard output.
Result run(const std::string &program, const std::vector<std::string> &args, const fs::path &cwd,
           Limits limits = {}) {
    std::string path = limits.unprivileged && geteuid() == 0
                           ? tu::runnable_by_nobody(program)
                           : std::string(LOBRAX_BIN_DIR) + "/" + program;
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    tu::run_result r = tu::run(argv, cwd.string(), "", [&limits] {
        if (limits.file_size) {
            signal(SIGXFSZ, SIG_IGN); // stays ignored across exec: writes fail with EFBIG
            struct rlimit limit = {*limits.file_size, *limits.file_size};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (limits.deflate_chunk)
            setenv("LOBRAX_TEST_DEFLATE_CHUNK", std::to_string(limits.deflate_chunk).c_str(), 1);
        if (limits.one_cpu) {
            cpu_set_t all, one;
            CPU_ZERO(&one);
            if (sched_getaffinity(0, sizeof all, &all) != 0) _exit(126);
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &all)) {
                    CPU_SET(cpu, &one);
                    break;
                }
            if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(126);
        }
        if (limits.unprivileged && !tu::drop_to_nobody()) _exit(126);
    });
    return {r.status, r.out};
}

// The pattern also has to match names without a dot: the tests expect files such as "empty" and
// "extra" in the archive.
Result pkzip(const fs::path &cwd, const std::string &archive, Limits limits = {}) {
    return run("pkzip.exe", {archive, "*.*"}, cwd, limits);
}

// A file that cannot be opened gives an empty string, so comparing with "" does not prove that the
// file exists. Tests that care also compare a `snapshot`.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path &p, const std::string &data) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a program started next sees all of it. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << data;
}

std::string random_bytes(size_t n) {
    // The fixed seed gives the same bytes on each run, and a shorter result is a prefix of a
    // longer one. Such data hardly compresses, which tests rely on when an archive has to stay
    // large.
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto &c : s) c = char(gen());
    return s;
}

// Every path under `root` with its kind and content, to show nothing was written.
std::map<std::string, std::string> snapshot(const fs::path &root) {
    std::map<std::string, std::string> tree;
    for (auto &e : fs::recursive_directory_iterator(root)) {
        std::string key = e.path().lexically_relative(root).string();
        // Links are tested first because `is_directory` follows them: a link to a directory would
        // be recorded as "dir", and a link to a file as that file's content. Modes and times are
        // not recorded, so a change to those alone goes unseen.
        if (e.is_symlink())
            tree[key] = "link:" + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            tree[key] = "dir";
        else
            tree[key] = slurp(e.path());
    }
    return tree;
}

// `make_zip` lends `data` to libzip without copying it, so an entry has to stay alive and
// unchanged until `make_zip` returns. With no `attributes` given, libzip's defaults stand.
struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<std::pair<zip_uint8_t, zip_uint32_t>> attributes = {}; // opsys, external ones
    zip_int32_t method = ZIP_CM_DEFLATE;
};

// A Unix mode sits in the upper 16 bits of the external attributes. S_IFREG | 04777 is 0x89FF, for
// instance, and becomes 0x89FF0000.
zip_uint32_t unix_mode(mode_t mode) {
    return zip_uint32_t(mode) << 16;
}

// Writes an archive with libzip, which puts no rules on names or attributes.
void make_zip(const fs::path &path, const std::vector<ZipEntry> &entries) {
    // The ASSERT macros below return from this function only, so the caller goes on after a
    // failure unless it checks for one itself.
    int error = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr) << error;
    for (auto &e : entries) {
        // The final 0 leaves the buffer with the caller. libzip reads it when the archive is
        // closed, not here, so `entries` must outlive the `zip_close` below.
        zip_source_t *src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        ASSERT_NE(src, nullptr);
        // The raw flag passes the name's bytes through unconverted, which lets tests store names
        // such as "../x" or one with a line break.
        zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        ASSERT_GE(i, 0) << e.name << ": " << zip_strerror(za);
        ASSERT_EQ(zip_set_file_compression(za, zip_uint64_t(i), e.method, 0), 0);
        if (e.attributes) {
            ASSERT_EQ(zip_file_set_external_attributes(za, zip_uint64_t(i), 0, e.attributes->first,
                                                       e.attributes->second),
                      0);
        }
    }
    // The archive is written at this point; until then the entries are merely queued.
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

struct Stored {
    std::string data;
    zip_int32_t method;
};

// Name -> content and compression method, as libzip reads the archive.
std::map<std::string, Stored> read_zip(const fs::path &path) {
    std::map<std::string, Stored> out;
    int error = 0;
    // ZIP_CHECKCONS adds stricter consistency checks on the archive, so headers that disagree make
    // the open fail instead of passing unnoticed.
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    EXPECT_NE(za, nullptr) << path << ": " << error;
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded by
    // the EXPECT and ends here with an empty map.
    if (!za) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, zip_uint64_t(i), 0, &st);
        // The buffer has the declared uncompressed size. An entry that yields fewer bytes, or a
        // read error, which returns -1, fails the comparison below.
        std::string data(st.size, '\0');
        zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(i), 0);
        EXPECT_EQ(zip_fread(zf, data.data(), data.size()), zip_int64_t(data.size()));
        zip_fclose(zf);
        // Names are map keys compared with case, so "News.Pkt" and "NEWS.PKT" stay apart, while an
        // exact duplicate would leave just the later entry.
        out[st.name] = {data, st.comp_method};
    }
    zip_discard(za);
    return out;
}

bool unzip_accepts(const fs::path &archive) {
    // `-t` tests the entries without extracting them. unzip exits with 1 for mere warnings, so an
    // archive it complains about counts as not accepted.
    return tu::run_tool({"/usr/bin/unzip", "-tqq", archive.string()}).status == 0;
}

// `lstat` describes a link itself, not what it points to. A missing path gives 0, which fails a
// later S_ISREG check.
mode_t mode_of(const fs::path &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Overwrites the 32-bit little-endian field `offset` bytes into every local (PK\3\4)
// and central (PK\1\2) header whose field holds `from`.
void patch_headers(std::string &zip, size_t local_offset, size_t central_offset, uint32_t from,
                   uint32_t to) {
    // Each match of the signature is examined, even one that turns up by chance inside compressed
    // data; comparing with `from` keeps such bytes, and the headers of other entries, unchanged.
    // `memcpy` is used because the field may lie at an unaligned address.
    auto patch = [&](const std::string &signature, size_t offset) {
        for (size_t at = zip.find(signature); at != std::string::npos;
             at = zip.find(signature, at + 1)) {
            uint32_t v;
            std::memcpy(&v, zip.data() + at + offset, 4);
            if (v == from) std::memcpy(zip.data() + at + offset, &to, 4);
        }
    };
    // The two offsets differ because the central header has an extra two-byte field near its
    // start: the CRC is at 14 here and at 16 there, the uncompressed size at 22 and 24.
    patch(std::string("PK\3\4", 4), local_offset);
    patch(std::string("PK\1\2", 4), central_offset);
}

// Programs run in `work` or in another directory under `root`, and files they must not touch lie
// beside it. A write that escapes through ".." therefore still lands in a tree that a snapshot of
// `root` covers.
class ZipTools : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zip_tools_test.XXXXXX";
        // `mkdtemp` fills in the X's in place, hence the writable array. It creates the directory
        // for its owner alone, so a test that runs a program as nobody has to open `root` first.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        work = root / "work";
        fs::create_directory(work);
    }
    void TearDown() override {
        std::error_code ec;
        // A test may have taken write permission from `work`, and without it an ordinary user
        // could not delete the files inside. The `error_code` overloads keep a failed cleanup from
        // throwing.
        fs::permissions(work, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }
    fs::path root, work;
};

TEST_F(ZipTools, RoundTripStoresOnlyPlainVisibleFilesDeflated) {
    std::string binary = random_bytes(200000);
    spit(work / "a.txt", std::string(5000, 'a'));
    spit(work / "B.DAT", binary);
    spit(work / "empty", "");
    spit(work / ".hidden", "secret");
    // The subdirectory, the hidden file and the link all match the pattern as names, yet none of
    // them may appear in the archive.
    fs::create_directory(work / "sub");
    spit(work / "sub" / "inner", "inner");
    fs::create_symlink("a.txt", work / "link");

    // The archive lies in the directory being stored: a second run must not store it.
    Result r = pkzip(work, "out.zip");
    ASSERT_EQ(r.status, 0) << r.output;
    r = pkzip(work, "out.zip");
    ASSERT_EQ(r.status, 0) << r.output;
    // The second run finds its entries already present, so it has to report them as replaced
    // rather than add them twice.
    EXPECT_NE(r.output.find("replaced a.txt"), std::string::npos) << r.output;

    auto stored = read_zip(work / "out.zip");
    std::set<std::string> names;
    for (auto &[name, s] : stored) {
        names.insert(name);
        EXPECT_EQ(s.method, ZIP_CM_DEFLATE) << name;
    }
    // Comparing the whole set also proves that out.zip did not store itself on the second run.
    EXPECT_EQ(names, (std::set<std::string>{"B.DAT", "a.txt", "empty"}));
    EXPECT_TRUE(unzip_accepts(work / "out.zip"));

    fs::path dst = root / "dst";
    fs::create_directory(dst);
    r = run("pkunzip.exe", {(work / "out.zip").string()}, dst);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(slurp(dst / "a.txt"), std::string(5000, 'a'));
    EXPECT_EQ(slurp(dst / "B.DAT"), binary);
    EXPECT_EQ(slurp(dst / "empty"), "");
    // The count catches stray files and, since `slurp` gives "" for a missing file, also shows
    // that "empty" was really created.
    EXPECT_EQ(snapshot(dst).size(), 3u);
    for (auto name : {"a.txt", "B.DAT", "empty"})
        EXPECT_NE(r.output.find(name), std::string::npos) << r.output;
}

// The directory at p, made again empty.
fs::path empty_dir(const fs::path &p) {
    fs::remove_all(p);
    fs::create_directory(p);
    return p;
}

// Text like a reply's, n bytes of it, the same every time.
std::string words(size_t n, unsigned seed) {
    static const char *const w[] = {"the ", "modem ", "of ",   "reply ",      "board ", "node ",
                                    "hub ", "sysop ", "echo ", "message\r\n", "and ",   "baud "};
    std::mt19937 gen(seed);
    std::string s;
    // The last word can overshoot `n`: the longest has 9 bytes, so the string reaches at most n +
    // 8 before it is cut back. The 12 in the loop must match the number of words in the table.
    s.reserve(n + 16);
    while (s.size() < n) s += w[gen() % 12];
    s.resize(n);
    return s;
}

// The largest resident size, in KiB, of a run of one of the built programs,
// or -1 when it failed. Measured by /usr/bin/time, a small process of its
// own: a child of this one would count the pages it shared with it.
long peak_kib(const std::string &program, const std::vector<std::string> &args,
              const fs::path &cwd) {
    // The report goes beside `cwd` and not into it, because pkzip would otherwise find it among
    // the files to store.
    fs::path report = cwd.parent_path() / "peak.txt";
    // `%M` is the peak resident size in KiB, and `-o` keeps it out of the program's own output.
    // The program's arguments follow its path at the end.
    std::vector<std::string> argv{"/usr/bin/time",
                                  "-f",
                                  "%M",
                                  "-o",
                                  report.string(),
                                  std::string(LOBRAX_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    tu::run_result r = tu::run(argv, cwd.string());
    // `time` passes on the exit status of the program it ran, so a failed run gives -1 and not a
    // misleading figure.
    return r.status == 0 ? std::atol(slurp(report).c_str()) : -1;
}

// A file small enough is deflated whole, a larger one in chunks on the cores in
// bounded memory: each is stored deflated with its CRC and sizes, Info-ZIP
// accepts the archive, and both unzips give back the same bytes.
TEST_F(ZipTools, SmallAndLargeFilesAreStoredDeflatedAndExtractIdentically) {
    struct size_case {
        const char *what;
        size_t bytes;
    };
    // Two chunks' worth are sooner whole, whatever the cores.
    for (const size_case &c : {size_case{"deflated whole", 3u << 19}, {"in chunks", 48u << 20}}) {
        SCOPED_TRACE(c.what);
        fs::path from = empty_dir(root / "from"), to = empty_dir(root / "to");
        std::string text = words(c.bytes, unsigned(c.bytes));
        spit(from / "HUB.MSG", text);
        spit(from / "NOTE.TXT", "a note\r\n");
        fs::path archive = root / "out.zip";
        fs::remove(archive);
        long kib = peak_kib("pkzip.exe", {archive.string(), "*.*"}, from);
        ASSERT_GT(kib, 0);
        // Whatever the file's size: 64 MiB at most, sanitizers' own included.
        EXPECT_LT(kib, 64 << 10);

        auto stored = read_zip(archive); // libzip checks each CRC as it reads
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored["HUB.MSG"].method, ZIP_CM_DEFLATE);
        EXPECT_TRUE(stored["HUB.MSG"].data == text);
        EXPECT_EQ(stored["NOTE.TXT"].data, "a note\r\n");
        EXPECT_LT(fs::file_size(archive), c.bytes / 3); // deflated, not stored
        EXPECT_TRUE(unzip_accepts(archive));

        Result r = run("pkunzip.exe", {archive.string()}, to);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(slurp(to / "HUB.MSG") == text);
        EXPECT_EQ(slurp(to / "NOTE.TXT"), "a note\r\n");
    }
}

// The deflated data of the one entry of a zip archive that pkzip.exe wrote.
std::string entry_data(const std::string &zip, size_t deflated_size) {
    if (zip.size() < 30) return {};
    size_t name = uint8_t(zip[26]) | size_t(uint8_t(zip[27])) << 8;
    size_t extra = uint8_t(zip[28]) | size_t(uint8_t(zip[29])) << 8;
    return zip.substr(30 + name + extra, deflated_size);
}

// Python's zipfile: the archive's CRCs check and the entry holds the file's bytes.
bool python_reads(const fs::path &archive, const std::string &entry, const fs::path &original) {
    const char *script = "import sys, zipfile\n"
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "assert z.testzip() is None\n"
                         "assert z.read(sys.argv[2]) == open(sys.argv[3], 'rb').read()\n";
    return tu::run_tool(
               {"/usr/bin/python3", "-c", script, archive.string(), entry, original.string()})
               .status == 0;
}

// A file deflated in chunks is one deflate stream, each chunk after the first
// primed with the window before it and every one but the last ended on a byte
// boundary (the empty stored block of a sync flush). Info-ZIP, Python and
// pkunzip.exe all read it back; on one processor the archive is byte for byte
// the same.
TEST_F(ZipTools, FileDeflatedInChunksIsOneStreamEveryUnzipReads) {
    struct chunk_case {
        const char *what;
        std::string data;
        size_t chunk;
    };
    const chunk_case cases[] = {
        {"chunks shorter than the window", words(300000, 1), 4096},
        {"a last chunk of one byte", words(3 * 65536 + 1, 2), 65536},
        {"chunks that fill the file exactly", words(4 * 65536, 3), 65536},
        {"data that does not deflate", random_bytes(5 * 50000 + 17), 50000},
        {"a single chunk", words(1000, 4), 65536},
    };
    for (const chunk_case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path from = empty_dir(root / "from"), to = empty_dir(root / "to");
        spit(from / "HUB.MSG", c.data);
        fs::path many = root / "many.zip", one = root / "one.zip";
        fs::remove(many);
        fs::remove(one);
        Result r = pkzip(from, many.string(), {.deflate_chunk = c.chunk});
        ASSERT_EQ(r.status, 0) << r.output;
        r = pkzip(from, one.string(), {.deflate_chunk = c.chunk, .one_cpu = true});
        ASSERT_EQ(r.status, 0) << r.output;
        std::string zip = slurp(many);
        EXPECT_TRUE(zip == slurp(one)) << "one processor wrote another archive";

        auto stored = read_zip(many); // libzip checks the CRC as it reads
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored["HUB.MSG"].method, ZIP_CM_DEFLATE);
        EXPECT_TRUE(stored["HUB.MSG"].data == c.data);
        zip_stat_t st;
        zip_t *za = zip_open(many.c_str(), ZIP_RDONLY, nullptr);
        ASSERT_NE(za, nullptr);
        ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
        zip_discard(za);
        std::string deflated = entry_data(zip, size_t(st.comp_size));
        size_t chunks = (c.data.size() + c.chunk - 1) / c.chunk, flushes = 0;
        for (size_t at = deflated.find(std::string("\0\0\xff\xff", 4)); at != std::string::npos;
             at = deflated.find(std::string("\0\0\xff\xff", 4), at + 1))
            ++flushes;
        EXPECT_EQ(flushes, chunks - 1); // it was deflated in chunks

        EXPECT_TRUE(unzip_accepts(many));
        EXPECT_TRUE(python_reads(many, "HUB.MSG", from / "HUB.MSG"));
        r = run("pkunzip.exe", {many.string()}, to);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(slurp(to / "HUB.MSG") == c.data);
    }
}

TEST_F(ZipTools, PkunzipExtractsInfoZipArchive) {
    fs::path src = root / "src";
    fs::create_directory(src);
    spit(src / "MAIL.PKT", random_bytes(30000));
    spit(src / "readme", "text\n");
    // The archive is written one level above `src`, so it does not show up in the snapshot of
    // `src` compared below.
    ASSERT_EQ(tu::run_tool({"/usr/bin/zip", "-q", "../iz.zip", "MAIL.PKT", "readme"}, src).status,
              0);

    Result r = run("pkunzip.exe", {(root / "iz.zip").string()}, work);
    ASSERT_EQ(r.status, 0) << r.output;
    // Equal snapshots cover names and contents, and rule out extra files as well.
    EXPECT_EQ(snapshot(work), snapshot(src));
}

TEST_F(ZipTools, PkzipAddsToArchiveAndReplacesEntryIgnoringCase) {
    fs::path archive = root / "out.zip";
    // Two entries differ from "news.pkt" in case alone, so a single new file has to replace both.
    make_zip(archive, {{"KEEP.TXT", "kept"}, {"News.Pkt", "old news"}, {"NEWS.PKT", "older"}});
    spit(work / "news.pkt", "new news");
    spit(work / "extra", "extra");

    Result r = pkzip(work, archive.string());
    ASSERT_EQ(r.status, 0) << r.output;
    auto stored = read_zip(archive);
    // Three entries go in, two collapse into "news.pkt" and "extra" is added, which makes three
    // again. A stale case variant would make it four.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored["KEEP.TXT"].data, "kept");
    EXPECT_EQ(stored["news.pkt"].data, "new news");
    EXPECT_EQ(stored["extra"].data, "extra");
    EXPECT_TRUE(unzip_accepts(archive));
}

// The new archive is written beside it, not in the current directory, which
// may be one the user cannot write; an empty file keeps its time as a full
// one does.
TEST_F(ZipTools, PkzipWritesBesideTheArchiveFromADirectoryItCannotWrite) {
    fs::path out = root / "out";
    fs::create_directory(out);
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(out, fs::perms::all);
    spit(work / "a.txt", "some text");
    spit(work / "empty", "");
    const auto sys = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) -
                     std::chrono::hours(24 * 400);
    const fs::file_time_type when = std::chrono::file_clock::from_sys(sys);
    for (const char *name : {"a.txt", "empty"}) fs::last_write_time(work / name, when);
    auto tree = snapshot(work);

    Result r = pkzip(work, (out / "new.zip").string(), {.unprivileged = true});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(snapshot(work), tree);
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"new.zip"});
    auto stored = read_zip(out / "new.zip");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored["a.txt"].data, "some text");
    EXPECT_EQ(stored["empty"].data, "");

    zip_t *za = zip_open((out / "new.zip").c_str(), ZIP_RDONLY, nullptr);
    ASSERT_NE(za, nullptr);
    for (const char *name : {"a.txt", "empty"}) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat(za, name, 0, &st), 0) << name;
        time_t expected = std::chrono::system_clock::to_time_t(sys);
        EXPECT_LE(std::llabs((long long)(st.mtime - expected)), 2) << name; // DOS time: 2 s
    }
    zip_discard(za);
}

// An archive named in another letter case is the one there: added to and
// replaced, never joined by a second file.
TEST_F(ZipTools, PkzipTakesTheArchiveInTheSpellingItHas) {
    make_zip(root / "out.zip", {{"OLD.TXT", "old"}});
    spit(work / "new.txt", "new");
    Result r = pkzip(work, (root / "OUT.ZIP").string());
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(fs::exists(root / "OUT.ZIP"));
    auto stored = read_zip(root / "out.zip");
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored["OLD.TXT"].data, "old");
    EXPECT_EQ(stored["new.txt"].data, "new");
}

TEST_F(ZipTools, PkzipFailureLeavesArchiveByteIdentical) {
    struct Case {
        const char *what;
        std::string expected; // in the message
        std::function<void(const fs::path &work)> prepare;
        Limits limits = {};
    };
    const Case cases[] = {
        {"unreadable file",
         "cannot read locked",
         [](const fs::path &w) {
             spit(w / "locked", "x");
             fs::permissions(w / "locked", fs::perms::none);
         },
         {.unprivileged = true}},
        {"unwritable directory",
         "cannot write archive",
         [](const fs::path &w) {
             fs::permissions(w, fs::perms::owner_read | fs::perms::owner_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
         },
         {.unprivileged = true}},
        {"write fails part way",
         "cannot write archive",
         [](const fs::path &w) { spit(w / "big.bin", random_bytes(1 << 20)); },
         {.file_size = 64 * 1024}},
        {"write fails part way through a file deflated in chunks",
         "cannot write archive",
         [](const fs::path &w) { spit(w / "big.bin", random_bytes(1 << 20)); },
         {.file_size = 64 * 1024, .deflate_chunk = 16384}},
        {"damaged existing archive", "cannot open archive",
         [](const fs::path &w) {
             std::string zip = slurp(w / "out.zip");
             spit(w / "out.zip", zip.substr(0, zip.size() - 10));
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work);
        fs::create_directory(work);
        // Open to nobody, so that only what `prepare` takes away is missing.
        fs::permissions(root, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        fs::permissions(work, fs::perms::all);
        make_zip(work / "out.zip", {{"a.txt", "old a"}});
        spit(work / "a.txt", "new a");
        c.prepare(work);
        std::string before = slurp(work / "out.zip");
        auto tree = snapshot(work);

        Result r = pkzip(work, "out.zip", c.limits);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
        EXPECT_EQ(slurp(work / "out.zip"), before);
        EXPECT_EQ(snapshot(work), tree); // no temporary file left behind either
        fs::permissions(work, fs::perms::owner_all, fs::perm_options::add);
    }
}

TEST_F(ZipTools, UsageErrors) {
    spit(work / "a", "a");
    EXPECT_NE(run("pkzip.exe", {}, work).status, 0);
    EXPECT_NE(run("pkzip.exe", {"out.zip"}, work).status, 0);
    // A plain file name in place of the pattern is refused, even though that file exists.
    EXPECT_NE(run("pkzip.exe", {"out.zip", "a"}, work).status, 0);
    EXPECT_NE(run("pkunzip.exe", {}, work).status, 0);
    EXPECT_NE(run("pkunzip.exe", {"--max-bytes", "lots", "x.zip"}, work).status, 0);
    EXPECT_FALSE(fs::exists(work / "out.zip"));
    // With its one file gone the directory is empty and the pattern matches nothing, which must be
    // an error and not produce an empty archive.
    fs::remove(work / "a");
    Result r = pkzip(work, "out.zip"); // nothing to store
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fs::exists(work / "out.zip"));
}

// Each hostile archive starts with a harmless entry, to show that the whole archive is
// judged before anything is written.
TEST_F(ZipTools, PkunzipRefusesHostileArchivesWritingNothing) {
    const auto unix_attrs = [](mode_t mode) {
        return std::make_pair(zip_uint8_t(ZIP_OPSYS_UNIX), unix_mode(mode));
    };
    // 8,388,608 zero bytes deflate to a tiny fraction of that, so the archive is small while its
    // content is eight times the limit in `bomb_args`.
    const std::string bomb(8 << 20, '\0');
    const std::string good = "good data";
    // `expected` usually includes the quoted entry name, which shows that the refusal concerns the
    // bad entry and not the harmless first one.
    struct Case {
        std::string what;
        std::function<void(const fs::path &)> make; // writes the archive at the path
        std::string expected;                       // in the message
        std::vector<std::string> extra_args = {};
    };
    // A bomb must be stopped as it expands, not after it has filled the disk.
    const std::vector<std::string> bomb_args = {"--max-bytes", "1048576"};
    // The file limit of 2 MiB lies between the allowed 1 MiB and the bomb's 8 MiB. A program that
    // expanded the bomb to disk would run into a failed write.
    const Limits disk = {.file_size = 2 << 20};
    auto with = [&](ZipEntry bad) {
        // `bad` is captured by value because the parameter is gone once `with` returns, whereas
        // the archive is made later in the loop. `good` lives as long as the test, so a reference
        // will do.
        return [&, bad](const fs::path &p) { make_zip(p, {{"good.txt", good}, bad}); };
    };
    // An archive whose second entry, "bad.txt", is deflated (and expanded whole).
    auto deflated = [&](const fs::path &p) {
        // The random half keeps the compressed stream above 3000 bytes, enough to damage its
        // middle; the run of x's makes deflating worthwhile.
        make_zip(p, {{"good.txt", good}, {"bad.txt", random_bytes(3000) + std::string(3000, 'x')}});
        return slurp(p);
    };
    // The absolute path points into `root`, so a file written there would show up in the final
    // snapshot.
    std::string absolute = (root / "abs").string();
    std::vector<Case> cases = {
        {"parent directory", with({"../x", "x"}), "\"../x\""},
        {"absolute path", with({absolute, "x"}), absolute},
        {"subdirectory", with({"a/b", "x"}), "\"a/b\""},
        {"drive", with({"C:x", "x"}), "\"C:x\""},
        {"backslash", with({"\\x", "x"}), "\"\\x\""},
        {"dot dot", with({"..", "x"}), "\"..\""},
        {"empty name", with({"", "x"}), "\"\""},
        {"control character", with({"a\nb", "x"}), "control character"},
        {"symlink", with({"link", "../target", unix_attrs(S_IFLNK | 0777)}), "\"link\""},
        {"directory", with({"dir", "", unix_attrs(S_IFDIR | 0755)}), "\"dir\""},
        {"directory by name", with({"dir/", ""}), "\"dir/\""},
        {"DOS directory", with({"dosdir", "", std::make_pair(zip_uint8_t(ZIP_OPSYS_DOS), 0x10u)}),
         "\"dosdir\""},
        {"device", with({"dev", "", unix_attrs(S_IFCHR | 0644)}), "\"dev\""},
        {"bad CRC",
         [&](const fs::path &p) {
             // Stored without compression, the text appears literally in the archive and one byte
             // can be changed. The sizes still agree, so the CRC alone gives it away.
             make_zip(p, {{"good.txt", good}, {"bad.txt", "CORRUPT-ME", {}, ZIP_CM_STORE}});
             std::string zip = slurp(p);
             zip[zip.find("CORRUPT-ME")] = 'X';
             spit(p, zip);
         },
         "CRC"},
        {"bad CRC of a deflated entry",
         [&](const fs::path &p) {
             std::string zip = deflated(p);
             int error = 0;
             zip_t *za = zip_open(p.c_str(), ZIP_RDONLY, &error);
             ASSERT_NE(za, nullptr);
             zip_stat_t st;
             // Index 1 is "bad.txt", the second entry.
             ASSERT_EQ(zip_stat_index(za, 1, 0, &st), 0);
             zip_discard(za);
             uint32_t crc = st.crc;
             // Flipping one bit in both headers keeps them in agreement with each other, so the
             // mismatch shows up when the data is expanded and not when the headers are compared.
             patch_headers(zip, 14, 16, crc, crc ^ 1); // CRC: local offset 14, central 16
             spit(p, zip);
         },
         "entry \"bad.txt\": CRC error"},
        {"damaged deflate stream",
         [&](const fs::path &p) {
             std::string zip = deflated(p);
             // Local headers come in entry order and the central ones have another signature, so
             // the last match belongs to "bad.txt".
             size_t at = zip.rfind(std::string("PK\3\4", 4));
             // 30 bytes of fixed header and 7 of name are skipped, then 10 bytes of the stream are
             // left intact. The next 390 become 0xff, well within the 3000 and more that the
             // random half takes up.
             for (size_t i = at + 30 + 7 + 10; i < at + 30 + 7 + 400; i++) zip[i] = char(0xff);
             spit(p, zip);
         },
         "entry \"bad.txt\": Zlib error"},
        {"deflated entry shorter than declared",
         [&](const fs::path &p) {
             make_zip(p, {{"good.txt", good}, {"short.txt", std::string(5000, 's')}});
             std::string zip = slurp(p);
             // Both headers now promise one byte more than the stream yields, while the compressed
             // size stays correct.
             patch_headers(zip, 22, 24, 5000, 5001);
             spit(p, zip);
         },
         "entry \"short.txt\" is shorter than declared"},
        {"truncated",
         [&](const fs::path &p) {
             make_zip(p, {{"good.txt", good}, {"more.txt", random_bytes(5000)}});
             std::string zip = slurp(p);
             // The central directory and end record lie at the end, so half the file still begins
             // like a zip archive but has neither.
             spit(p, zip.substr(0, zip.size() / 2));
         },
         "a zip archive cut short: its end record is missing"},
        {"not a zip", [](const fs::path &p) { spit(p, std::string(1000, 'z')); },
         "cannot open archive"},
        {"missing", [](const fs::path &) {}, "cannot open archive"},
        {"bomb", with({"bomb", bomb}), "refused: entry \"bomb\"", bomb_args},
        {"entries adding up to a bomb",
         [&](const fs::path &p) {
             // Each half is under the limit of 1,048,576 bytes, but together they make 1,200,000.
             // The limit must therefore apply to the running total, and the second half is the one
             // refused.
             make_zip(p, {{"good.txt", good},
                          {"half1", bomb.substr(0, 600000)},
                          {"half2", bomb.substr(0, 600000)}});
         },
         "refused: entry \"half2\"", bomb_args},
        {"bomb declaring a small size",
         [&](const fs::path &p) {
             // The headers will claim 1000 bytes for 8,388,608, so a check of declared sizes alone
             // would let this entry through.
             make_zip(p, {{"good.txt", good}, {"bomb", bomb}});
             std::string zip = slurp(p);
             // uncompressed size: local header offset 22, central header offset 24
             patch_headers(zip, 22, 24, uint32_t(bomb.size()), 1000);
             spit(p, zip);
         },
         "refused: entry \"bomb\"", bomb_args},
    };
    // This is the file the hostile link's "../target" leads to from `work`.
    spit(root / "target", "precious");
    fs::create_directory(work / "a"); // where "a/b" would land
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path archive = root / "in.zip";
        fs::remove(archive);
        c.make(archive);
        // An ASSERT inside `make` leaves only that function, so the loop has to stop here itself
        // or it would test an archive that was never finished.
        if (::testing::Test::HasFatalFailure()) return;
        // Taken once the archive exists, so in.zip is part of both snapshots.
        auto tree = snapshot(root);

        std::vector<std::string> args = c.extra_args;
        args.push_back(archive.string());
        Result r = run("pkunzip.exe", args, work, disk);
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
        // The snapshot covers `root` and not just `work`, so that files written through "..", a
        // link or the absolute path are noticed too.
        EXPECT_EQ(snapshot(root), tree);
    }
}

TEST_F(ZipTools, PkunzipReplacesLinksAndCaseVariantsWithPlainFiles) {
    spit(root / "target", "precious");
    // Writing through this link would overwrite "target"; the link itself has to be replaced by a
    // plain file.
    fs::create_symlink("../target", work / "mail.pkt");
    spit(work / "NOTES.TXT", "old notes");
    fs::create_symlink("../target", work / "Other.Pkt"); // a link is not what gets replaced
    fs::path archive = root / "in.zip";
    // The mode asks for set-user-ID and write access for everyone, so that the check at the end
    // has something to catch.
    auto exec = std::make_pair(zip_uint8_t(ZIP_OPSYS_UNIX), unix_mode(S_IFREG | 04777));
    make_zip(archive, {{"mail.pkt", "new mail", exec},
                       {"notes.txt", "new notes", exec},
                       {"other.pkt", "other", exec}});

    Result r = run("pkunzip.exe", {archive.string()}, work);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(slurp(root / "target"), "precious");
    // "NOTES.TXT" gives way to "notes.txt", but the link "Other.Pkt" stays beside the new
    // "other.pkt": a case variant is replaced only if it is a plain file.
    EXPECT_EQ(snapshot(work), (std::map<std::string, std::string>{{"mail.pkt", "new mail"},
                                                                  {"notes.txt", "new notes"},
                                                                  {"Other.Pkt", "link:../target"},
                                                                  {"other.pkt", "other"}}));
    for (auto name : {"mail.pkt", "notes.txt", "other.pkt"}) {
        mode_t mode = mode_of(work / name);
        EXPECT_TRUE(S_ISREG(mode)) << name;
        // The mask leaves just the bits outside 0644. The archived 04777 would give 04133 here,
        // while 0644 or a stricter 0600 gives 0.
        EXPECT_EQ(mode & 07777 & ~mode_t(0644), 0u) << name << " mode " << std::oct << mode;
    }
}

} // namespace
