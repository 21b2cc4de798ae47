// Hostile packets through the real lobrax and pkunzip.exe: entries that reach
// out of WORK, links, a zip bomb past pkunzip's 256 MiB limit, and message
// files of random bytes or lying headers. Each ends cleanly (exit 0, or 1 with
// a message), the board passes lobrax-inspect check, and nothing is written
// but WORK and the base's own files.
#include <gtest/gtest.h>

#include "gen_board.h"
#include "qwk_blocks.h"
#include "test_util.h"

#include <chrono>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <zip.h>

namespace {

using namespace tu;

using snapshot = std::map<std::string, std::string>;

// Maps each path under dir, relative to it, to a string for what is there: a link's target after
// "link:", a file's bytes, or "dir". Two snapshots then show what was made, changed or removed
// between them.
snapshot take_snapshot(const fs::path &dir) {
    snapshot s;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // Links are asked for first, because is_regular_file and is_directory follow them: a link
        // to a file would otherwise be recorded as that file's bytes and the check for links in
        // the test would miss it.
        if (e.is_symlink())
            s[rel] = "link:" + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            s[rel] = read_file(e.path());
        else if (e.is_directory())
            s[rel] = "dir";
    }
    return s;
}

// What a run may change: its work directory, the base's record and text
// files, the duplicate ring, the high pointers and the report.
bool may_change(const std::string &rel) {
    // A prefix match, so it covers the directory itself and everything below it.
    if (rel.rfind("start/WORK", 0) == 0) return true;
    static const char *files[] = {
        "start/DUPES.CRC",    "start/DUPES.IDS",        "start/HUB.HGH",          "start/HUB.PKT",
        "REPORT.TXT",
        "kestal/SYSDAT1.DAT", "kestal/MWORK/MCONF.DAT", "kestal/MWORK/USERS.DAT"};
    for (const char *f : files)
        if (rel == f) return true;
    // The files of a conference: M, four characters and an extension, nine in all, as in
    // M0001.PTR. The length is tested before substr(5), which would throw on a name shorter than
    // five.
    std::string name = fs::path(rel).filename().string();
    return rel.rfind("kestal/MWORK/M", 0) == 0 && name.size() == 9 &&
           (name.substr(5) == ".TXT" || name.substr(5) == ".PTR" || name.substr(5) == ".IDX" ||
            name.substr(5) == ".WAT");
}

// A board with conferences 1 and 2 and a hub configuration that maps them to the packet's
// conferences 10 and 20. The packet itself is not made here: a case writes it to qwk().
struct site {
    temp_dir root;
    // Both are built from root, so root has to be declared before them.
    fs::path start = root / "start", kestal = root / "kestal";
    site() {
        gen_board b;
        b.confs = {{"Echo 1", 1}, {"Echo 2", 1}};
        b.users = {{"John Smith"}, {"Mary Jones"}};
        // One message is stored in conference 1 before the import, and the counts at the end of
        // the test include it.
        b.messages = {{1, 0, "01/15/95 12:00", "John Smith", "Mary Jones", "Old", {"old"}}};
        write_board(kestal, b);
        gen_hub_cfg cfg;
        cfg.kestal = kestal.string();
        cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
        cfg.bulletin = (root / "REPORT.TXT").string();
        cfg.confs = {{1, 10, 0}, {2, 20, 0}};
        write_hub_cfg(start / "HUB.CFG", cfg);
        write_records(start / "HUB.HGH", std::vector<int32_t>(2, 0));
    }
    fs::path qwk() const { return start / "HUB.QWK"; }
};

// ---- Archives --------------------------------------------------------------------

struct entry {
    std::string name, data;
    // Goes into the upper 16 bits of the external attributes: S_IFLNK | 0777 is 0xA1FF and is
    // stored as 0xA1FF0000. For a link, data is the path it points to.
    zip_uint32_t unix_mode = 0; // non-zero: stored as these Unix attributes
};

// A failed ASSERT leaves this function alone, not the test; the caller has to look at
// HasFatalFailure().
void make_zip(const fs::path &zip, const std::vector<entry> &entries) {
    int err = 0;
    zip_t *za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto &e : entries) {
        // With 0 as the last argument libzip neither copies nor frees the bytes, so entries must
        // stay alive until zip_close, which is what reads them.
        zip_source_t *src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        ASSERT_GE(i, 0) << e.name << ": " << zip_strerror(za);
        if (e.unix_mode)
            zip_file_set_external_attributes(za, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX,
                                             e.unix_mode << 16);
    }
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// An entry of `size` bytes of one value, made as libzip reads it: nothing of
// it is ever held in memory or on disk whole.
struct one_byte_run {
    zip_uint64_t size, pos = 0;
    zip_error_t error{};
};

// The callback through which libzip pulls the data of a one_byte_run, passed as ud. The position
// in the run is the state kept between calls, so the size of the entry costs no memory.
zip_int64_t run_source(void *ud, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto *r = static_cast<one_byte_run *>(ud);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        // Starts over, so that a second opening would deliver the whole run again.
        r->pos = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // Limited to what is left; once pos reaches size this gives 0, which libzip takes as the
        // end of the data.
        zip_uint64_t n = std::min(len, r->size - r->pos);
        memset(data, ' ', n);
        r->pos += n;
        return zip_int64_t(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *st = static_cast<zip_stat_t *>(data);
        zip_stat_init(st);
        st->size = r->size;
        st->mtime = 0;
        // libzip believes just the fields flagged here, so a field set without its flag would be
        // ignored.
        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof *st;
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&r->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
        // The list of commands ends with -1. Seeking is not among them, so libzip has to read the
        // run from front to back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, -1);
    default:
        // Nothing needs releasing in any other command: the state belongs to the caller.
        return -1;
    }
}

void make_bomb(const fs::path &zip, zip_uint64_t size) {
    int err = 0;
    zip_t *za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    // Must outlive zip_close, since the callback works on it while the archive is written.
    one_byte_run run{size};
    zip_error_init(&run.error);
    zip_source_t *src = zip_source_function(za, run_source, &run);
    zip_int64_t i = zip_file_add(za, "MESSAGES.DAT", src, 0);
    ASSERT_GE(i, 0) << zip_strerror(za);
    // Level 1 is deflate's quickest, and a run of one value still shrinks to a small fraction of
    // its size.
    zip_set_file_compression(za, zip_uint64_t(i), ZIP_CM_DEFLATE, 1);
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
    zip_error_fini(&run.error);
}

// Sets the uncompressed size of the only entry in both its headers.
void declare_size(const fs::path &zip, uint32_t size) {
    std::string z = read_file(zip);
    // The archive starts with its local header. The central one is searched from the end, so that
    // the same four bytes occurring by chance in the compressed data before it are not taken for
    // it.
    size_t local = z.find("PK\x03\x04"), central = z.rfind("PK\x01\x02");
    ASSERT_EQ(local, 0u);
    ASSERT_NE(central, std::string::npos);
    // The uncompressed size is at offset 22 of a local header and 24 of a central one, low byte
    // first, so the copy relies on a little-endian machine. The compressed size and the CRC keep
    // their true values.
    memcpy(z.data() + local + 22, &size, 4);
    memcpy(z.data() + central + 24, &size, 4);
    write_file(zip, z);
}

// ---- Message files ------------------------------------------------------------------

// Random blocks, every k-th made to pass for a header of a mapped conference
// (or an unmapped one), the rest of its fields random too.
std::string random_headers(size_t blocks, size_t every, uint32_t seed) {
    std::string d = random_bytes(blocks * 128, seed);
    // Block 0 is left random, since messages start at the block after it.
    for (size_t b = 1; b < blocks; b += every) {
        char *h = d.data() + b * 128;
        // The dash of the date and the colon of the time, the same two marks by which
        // with_blocks_field knows a header.
        h[10] = '-';
        h[18] = ':';
        size_t n = b / every;
        // With every = 3 the headers are blocks 1, 4 and 7, n is 0, 1 and 2, and the conferences
        // are 10, 20 and 99, the last one unmapped.
        uint16_t conf = uint16_t(n % 3 == 0 ? 10 : n % 3 == 1 ? 20 : 99);
        memcpy(h + offsetof(PCB12_Header, Conf), &conf, 2);
    }
    return d;
}

// Overwrites the block count of whatever passes for a header, leaving the rest of the message file
// alone. It starts after block 0 and skips a partial block at the end.
std::string with_blocks_field(std::string dat, const std::string &blocks) {
    for (size_t at = 128; at + 128 <= dat.size(); at += 128) {
        char *h = dat.data() + at;
        if (h[10] == '-' && h[18] == ':') {
            // The field is six characters padded with spaces and has no terminator: "-1" becomes
            // "-1" and four spaces.
            std::string f = (blocks + "      ").substr(0, 6);
            memcpy(h + offsetof(PCB12_Header, Blocks), f.data(), 6);
        }
    }
    return dat;
}

std::vector<qwk_msg> fair_messages() {
    // One message for each mapped conference, 10 and 20.
    return {qwk_msg(10, ' ', "MARY JONES", "HUB FRIEND", "Hello", {"a fair message"}),
            qwk_msg(20, ' ', "ALL", "JOHN SMITH", "Second", {"another", "two lines"})};
}

struct hostile_case {
    std::string name;
    // Writes the packet to the site's qwk(); called once the case has its own new site.
    std::function<void(const site &)> packet;
    std::string message; // "" : the import runs; else it ends with status 1 and this
};

TEST(Hostile, PacketsEndCleanlyAndWriteNothingOutsideWorkAndTheBase) {
    auto t0 = std::chrono::steady_clock::now();
    // Exit codes of their own for the sanitizers: their default is 1, which a refused packet also
    // ends with, so a memory error could pass for a clean refusal.
    setenv("ASAN_OPTIONS", "detect_leaks=0:exitcode=86", 1);
    setenv("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1", 1);
    std::string fair = qwk_messages_dat(fair_messages());
    // Names no packet entry may reach: beside the start directory, and in the
    // system's temporary directory.
    std::string tag = "LOBRAX-HOSTILE-" + std::to_string(getpid());
    // The process number in the name keeps test processes running at the same time from finding
    // each other's file.
    fs::path outside = fs::temp_directory_path() / tag;
    // The entries are captured by value, because the packet is made later, when the loop reaches
    // its case.
    auto zip_of = [&](std::vector<entry> entries) {
        return [entries](const site &s) { make_zip(s.qwk(), entries); };
    };
    auto dat_of = [&](std::function<std::string()> make) {
        return [make](const site &s) { make_zip(s.qwk(), {{"MESSAGES.DAT", make()}}); };
    };
    const std::string refused = "Error unZIPping ";
    // The entries that reach out, and some of the links, stand beside a fair MESSAGES.DAT, so a
    // refusal there cannot come from a bad message file.
    std::vector<hostile_case> cases = {
        {"entry in the parent directory", zip_of({{"MESSAGES.DAT", fair}, {"../" + tag, "x"}}),
         refused},
        {"entry two levels up", zip_of({{"MESSAGES.DAT", fair}, {"../../" + tag, "x"}}), refused},
        {"entry out to the temporary directory",
         zip_of({{"MESSAGES.DAT", fair}, {"../../../" + tag, "x"}}), refused},
        {"absolute entry", zip_of({{"MESSAGES.DAT", fair}, {outside.string(), "x"}}), refused},
        {"entry through a subdirectory",
         zip_of({{"MESSAGES.DAT", fair}, {"sub/../../" + tag, "x"}}), refused},
        {"DOS parent path", zip_of({{"MESSAGES.DAT", fair}, {"..\\" + tag, "x"}}), refused},
        {"drive path", zip_of({{"MESSAGES.DAT", fair}, {"C:" + tag, "x"}}), refused},
        {"message file as a link out",
         zip_of({{"MESSAGES.DAT", "../../kestal/MWORK/MCONF.DAT", S_IFLNK | 0777}}), refused},
        {"link beside the message file",
         zip_of({{"MESSAGES.DAT", fair}, {"DUPES.CRC", "../DUPES.CRC", S_IFLNK | 0777}}), refused},
        {"directory entry", zip_of({{"MESSAGES.DAT", fair}, {"WORK/", ""}}), refused},
        {"zip bomb, 300 MiB of one byte",
         [](const site &s) { make_bomb(s.qwk(), zip_uint64_t(300) << 20); }, refused},
        {"zip bomb declaring 1 MiB",
         [](const site &s) {
             // 300 MiB is past the 256 MiB limit, but the headers then claim 1 MiB, which is under
             // it: a limit that trusted the declared size would let this one through.
             make_bomb(s.qwk(), zip_uint64_t(300) << 20);
             declare_size(s.qwk(), 1 << 20);
         },
         refused},
        {"no message file", zip_of({{"README.TXT", "nothing here"}}),
         "\nUnable to open: MESSAGES.DAT\n\n"},
        {"message file in lower case", zip_of({{"messages.dat", fair}}), ""},
        {"empty message file", dat_of([] { return std::string(); }), ""},
        {"random bytes, one block", dat_of([] { return random_bytes(128, 1); }), ""},
        {"random bytes, a partial block", dat_of([] { return random_bytes(200, 2); }), ""},
        {"random bytes, 2000 blocks", dat_of([] { return random_bytes(2000 * 128, 3); }), ""},
        {"random headers, mapped and not", dat_of([] { return random_headers(600, 3, 4); }), ""},
        {"random headers, one after another", dat_of([] { return random_headers(300, 1, 5); }), ""},
        {"random headers, long texts", dat_of([] { return random_headers(3000, 400, 6); }), ""},
        {"headers claiming 999999 blocks",
         dat_of([&] { return with_blocks_field(fair, "999999"); }), ""},
        {"headers claiming -1 blocks", dat_of([&] { return with_blocks_field(fair, "-1"); }), ""},
        {"headers with garbage block counts",
         dat_of([&] { return with_blocks_field(fair, "\xff\x01zz"); }), ""},
        {"random headers claiming 999999 blocks",
         dat_of([] { return with_blocks_field(random_headers(400, 5, 7), "999999"); }), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto tc = std::chrono::steady_clock::now();
        site s;
        c.packet(s);
        // Without its packet the case would prove nothing.
        if (HasFatalFailure()) return;
        // Taken after the packet is written. HUB.QWK is not among the names in may_change, so the
        // import must also leave the packet as it was.
        snapshot before = take_snapshot(s.root.path);
        run_result r = run({bin("lobrax"), "IMPORT", "HUB"}, s.start.string(), LOBRAX_BIN_DIR);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        }
        // Checked after refusals too: a refused packet must not leave a damaged base either.
        run_result chk = run_tool({bin("lobrax-inspect"), "check", s.kestal.string()});
        EXPECT_EQ(chk.status, 0) << chk.out;

        snapshot after = take_snapshot(s.root.path);
        // A path that is new or differs must be one a run may change, and must not be a link, even
        // inside WORK.
        for (const auto &[path, bytes] : after) {
            auto it = before.find(path);
            if (it != before.end() && it->second == bytes) continue;
            EXPECT_TRUE(may_change(path)) << path << (it == before.end() ? " made" : " changed");
            EXPECT_EQ(bytes.rfind("link:", 0), std::string::npos) << path << " is a link";
        }
        for (const auto &[path, bytes] : before)
            EXPECT_TRUE(after.count(path) || may_change(path)) << path << " is gone";
        // symlink_status does not follow links, so a dangling link at this name counts as well.
        // Entries that climb one or two levels from WORK would land in start or root, where the
        // snapshots show them.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << outside;
        if (r.status == 0 && c.name.find("random") == std::string::npos &&
            c.name.find("empty") == std::string::npos) {
            // The fair messages under the lying headers are all stored.
            auto p1 = read_records<messptr>(s.kestal / "MWORK" / "M0001.PTR");
            // Conference 1 holds the old message and "Hello", so 2; conference 2 holds "Second",
            // so 1. Cases with random or empty message files are left out, as they do not carry
            // the two fair messages.
            auto p2 = read_records<messptr>(s.kestal / "MWORK" / "M0002.PTR");
            EXPECT_EQ(p1.size(), 2u);
            EXPECT_EQ(p2.size(), 1u);
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - tc).count();
        size_t stored = 0;
        for (const char *f : {"M0001.PTR", "M0002.PTR"})
            stored += read_records<messptr>(s.kestal / "MWORK" / f).size();
        // The message stored before the import is taken off, so a refused packet shows 0.
        printf("  %-40s exit %d, %zu stored, %.2f s\n", c.name.c_str(), r.status, stored - 1, secs);
    }
    unsetenv("UBSAN_OPTIONS");
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("hostile packets: %zu, %.1f s\n", cases.size(), secs);
}

} // namespace
