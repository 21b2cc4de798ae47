// Hostile input costs bounded work, and what a run records is on the disk
// first: through the built programs on a real board and packet.
#include <gtest/gtest.h>

#include "driver_copy.h"
#include "lobrax.h"
#include "os.h"
#include "site_util.h"

#include <csetjmp>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include <sys/resource.h>

namespace {

using namespace tu;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ASAN = true;
#else
constexpr bool ASAN = false;
#endif
#else
constexpr bool ASAN = false;
#endif

struct measured {
    int status = -1;   // exit status, or 128 + the signal
    long peak_kib = 0; // the largest resident set of the run and the programs it ran
    std::string out;
};

// Runs argv in dir under an address-space limit of limit_mib (none under the
// address sanitizer, which reserves far more address space than it uses),
// and measures its peak resident memory. The time program measures it: a
// child of this process would count the pages it shares with this one
// before it starts the program.
measured run_measured(const std::vector<std::string> &argv, const fs::path &dir, long limit_mib) {
    fs::path peak = dir.parent_path() / "peak.txt";
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", peak.string()};
    timed.insert(timed.end(), argv.begin(), argv.end());
    child_setup setup{.dir = dir.string(), .path_dirs = LOBRAX_BIN_DIR};
    setup.before_exec = [limit_mib] {
        if (ASAN) return;
        rlimit lim{rlim_t(limit_mib) << 20, rlim_t(limit_mib) << 20};
        setrlimit(RLIMIT_AS, &lim);
    };
    setup.err = child_setup::WITH_OUTPUT;
    child c = start(timed, setup);
    run_result r = finish(c);
    measured m;
    m.status = r.status;
    m.out = r.out;
    std::string kib = read_file(peak);
    // Its last line (a line before it says when the status was not 0).
    while (!kib.empty() && kib.back() == '\n') kib.pop_back();
    size_t line = kib.find_last_of('\n');
    m.peak_kib = kib.empty() ? -1 : std::stol(kib.substr(line == std::string::npos ? 0 : line + 1));
    return m;
}

// ---- HEADERS.DAT of any shape ---------------------------------------------------

// A 16 MiB HEADERS.DAT, the most the import reads, of a piece repeated.
std::string filled(const std::string &head, const std::string &piece) {
    std::string s = head;
    s.reserve(16 << 20);
    while (s.size() + piece.size() <= size_t(16 << 20)) s += piece;
    return s;
}

TEST(Bounded, HostileHeadersDatImportsWithinBoundedMemory) {
    const auto msgs = packet_of({1, 1, 1});
    const auto offsets = qwk_header_offsets(msgs);
    auto name = [](uint64_t offset) {
        char b[32];
        snprintf(b, sizeof b, "[%llx]\n", (unsigned long long)offset);
        return std::string(b);
    };
    const std::string first = name(offsets[0]);
    const std::string subject = "The first message's own long subject line";
    const std::string real = first + "Subject: " + subject + "\n";
    const std::string want = subject.substr(0, 40);
    std::string distinct = real;
    for (uint64_t off = 0x100000; distinct.size() < size_t(16 << 20); off += 0x80)
        distinct += name(off) + "Subject: a section no header block has\n";
    struct {
        const char *name;
        std::string headers;
        std::string subject1; // what message 1 is stored with
    } cases[] = {
        {"EmptySectionsAtOffsetZero", filled("", "[0]\n") + real, "P1"},
        {"OneSectionOfEndlessLines",
         filled(real, "X-Seen-By: 1:2/3 4/5 6/7 8/9\nSubject: not the first subject\n"), want},
        {"ValuesOfMegabytes",
         first + "Subject: " + std::string(8 << 20, 'v') + "\nTo: " + std::string(7 << 20, 't') +
             "\n",
         std::string(40, 'v')},
        {"ManyDistinctOffsets", distinct, want},
        {"TheRealSectionsRepeated", filled(real, first + "Subject: a repeat, never used\n"), want},
        {"NoLineEndAtAll", first + "Subject: " + std::string((16 << 20) - 40, 'n'),
         std::string(40, 'n')},
        {"OnlyCarriageReturns", real + std::string((16 << 20) - 100, '\r'), want},
        {"LargerThanWhatIsRead", filled(real, "[80]\n") + std::string(4 << 20, '['), want},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site s;
        write_site(s, small_board(1), {});
        write_zip(s.start / "HUB.QWK",
                  {{"MESSAGES.DAT", qwk_messages_dat(msgs)}, {"HEADERS.DAT", c.headers}});
        measured m = run_measured({bin("lobrax"), "IMPORT", "HUB"}, s.start, 800);
        ASSERT_EQ(m.status, 0) << m.out;
        EXPECT_NE(m.out.find("Stored 3 messages, 0 duplicates"), std::string::npos) << m.out;
        EXPECT_GT(m.peak_kib, 0);
        EXPECT_LT(m.peak_kib, 64L << 10) << "peak resident memory in KiB";
        auto stored = read_records<messptr>(s.mwork() / "M0001.PTR");
        ASSERT_EQ(stored.size(), 6u); // 3 old, 3 new
        EXPECT_EQ(subject_of(stored[3]), c.subject1);
        EXPECT_EQ(subject_of(stored[4]), "P2");
        EXPECT_EQ(subject_of(stored[5]), "P3");
    }
}

// ---- An archive larger than the memory pkzip.exe may use -----------------------

// size bytes that deflate cannot shrink, written in blocks.
void write_noise(const fs::path &path, size_t size) {
    std::mt19937_64 gen(7);
    std::vector<uint64_t> block(1 << 17); // 1 MiB
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (size_t done = 0; done < size; done += block.size() * 8) {
        for (auto &v : block) v = gen();
        ASSERT_EQ(fwrite(block.data(), 8, block.size(), f), block.size());
    }
    ASSERT_EQ(fclose(f), 0);
}

// pkzip.exe writes an archive of 200 MiB, and then adds to it, holding
// neither the new archive nor the old one in memory: libzip streams each
// entry from the file or the old archive into the new file.
TEST(Bounded, PkzipWritesAndAddsToAnArchiveFarLargerThanItsMemory) {
    temp_dir d;
    fs::path work = d / "work", archive = d / "REPLY.ZIP";
    fs::create_directory(work);
    const size_t big = size_t(200) << 20;
    write_noise(work / "BIG.DAT", big);
    if (::testing::Test::HasFatalFailure()) return;
    struct {
        const char *what;
        std::function<void()> before;
        std::vector<std::string> names; // in the archive after
    } steps[] = {
        {"a new archive of a large file", [] {}, {"BIG.DAT"}},
        {"a small file added to the large archive",
         [&] {
             fs::remove(work / "BIG.DAT");
             write_file(work / "SMALL.TXT", "small");
         },
         {"BIG.DAT", "SMALL.TXT"}},
    };
    for (auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        measured m = run_measured({bin("pkzip.exe"), archive.string(), "*.*"}, work, 800);
        ASSERT_EQ(m.status, 0) << m.out;
        // The chunks in hand on up to 16 cores, and the sanitizer's own, come
        // to far less than the archive, which was held whole before.
        EXPECT_GT(m.peak_kib, 0);
        EXPECT_LT(m.peak_kib, 128L << 10) << "peak resident memory in KiB";
        std::string names;
        for (const auto &e : fs::directory_iterator(d.path))
            names += e.path().filename().string() + " ";
        EXPECT_EQ(names.find(".pkzip-"), std::string::npos) << names;
        // Every entry read back whole, its CRC checked.
        run_result r =
            run({"/usr/bin/python3", "-c",
                 "import sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.argv[1])\n"
                 "print(z.testzip(), sorted((i.filename, i.file_size) for i in z.infolist()))",
                 archive.string()},
                d.str());
        std::string expected = "None [";
        for (size_t i = 0; i < step.names.size(); i++)
            expected += std::string(i ? ", " : "") + "('" + step.names[i] + "', " +
                        std::to_string(step.names[i] == "BIG.DAT" ? big : 5) + ")";
        EXPECT_EQ(r.out, expected + "]\n");
    }
}

// ---- A HEADERS.DAT whose read stops short --------------------------------------

// Reads of HEADERS.DAT as the failure asks: none (the other files are read),
// the file ending at byte 100 as if cut after its length was taken, or EIO.
enum { READ_WHOLE, READ_CUT, READ_FAILS } headers_read = READ_WHOLE;
ssize_t (*system_pread)(int, void *, size_t, off_t);

ssize_t failing_pread(int fd, void *buf, size_t n, off_t pos) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof target - 1);
    target[len > 0 ? len : 0] = '\0';
    if (headers_read == READ_WHOLE || !strstr(target, "/WORK/HEADERS.DAT"))
        return system_pread(fd, buf, n, pos);
    if (headers_read == READ_FAILS) {
        errno = EIO;
        return -1;
    }
    return pos >= 100 ? 0 : system_pread(fd, buf, std::min(n, size_t(100 - pos)), pos);
}

TEST(ShortRead, TheWarningSaysTheRealCause) {
    const auto msgs = packet_of({1, 1});
    char name[32];
    snprintf(name, sizeof name, "[%llx]\n", (unsigned long long)qwk_header_offsets(msgs)[0]);
    const std::string headers = name + std::string("Subject: A subject longer than its field\n") +
                                std::string(300, ';') + "\n";
    struct {
        const char *name;
        decltype(headers_read) read;
        const char *warning; // "" for none
        const char *subject1;
    } cases[] = {
        {"Whole", READ_WHOLE, "", "A subject longer than its field"},
        {"CutMeanwhile", READ_CUT,
         "Warning: HEADERS.DAT cannot be read (the file ended early); the messages are read "
         "without their long values.\n",
         "P1"},
        {"DiskError", READ_FAILS,
         "Warning: HEADERS.DAT cannot be read (Input/output error); the messages are read "
         "without their long values.\n",
         "P1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site s;
        write_site(s, small_board(1), {});
        write_zip(s.start / "HUB.QWK",
                  {{"MESSAGES.DAT", qwk_messages_dat(msgs)}, {"HEADERS.DAT", headers}});
        fs::path out = s.root.path / "run.out";
        // The run in a forked copy of this test, its pread replaced.
        int status = run_driver_copy(
            s, "IMPORT", out,
            [&] {
                headers_read = c.read;
                system_pread = reinterpret_cast<decltype(system_pread)>(os_syscall_get("pread"));
                os_syscall_set("pread", reinterpret_cast<os_syscall_fn>(&failing_pread));
            },
            [](int st) { return st; });
        std::string said = read_file(out);
        ASSERT_EQ(status, 0) << said;
        if (*c.warning)
            EXPECT_NE(said.find(c.warning), std::string::npos) << said;
        else
            EXPECT_EQ(said.find("Warning"), std::string::npos) << said;
        auto stored = read_records<messptr>(s.mwork() / "M0001.PTR");
        ASSERT_EQ(stored.size(), 5u); // never a message lost
        EXPECT_EQ(subject_of(stored[3]), c.subject1);
        EXPECT_EQ(subject_of(stored[4]), "P2");
    }
}

// ---- The reply is on the disk before the hand-off names what it holds ------------

// The calls of a traced run, in order, one a line as strace writes them with
// the paths of the descriptors (-y).
std::vector<std::string> traced_calls(const site &s, const char *what) {
    fs::path log = s.root.path / "trace.txt";
    run_result r = run({"/usr/bin/strace", "-f", "-y", "-qq", "-o", log.string(), "-e",
                        "trace=fsync,fdatasync,rename,renameat,renameat2,write,pwrite64",
                        bin("lobrax"), what, "HUB"},
                       s.start.string(), LOBRAX_BIN_DIR);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> lines;
    std::istringstream in(read_file(log));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(Durable, TheReplyAndItsNameAreSyncedBeforeTheHandOffRecordsIt) {
    site s;
    write_site(s, small_board(1), {});
    auto calls = traced_calls(s, "EXPORT");
    ASSERT_TRUE(fs::exists(s.start / "HUB.REP"));
    const std::string start = s.start.string(), rep = start + "/HUB.REP";
    // Where each step is, the first of its kind; -1 when missing.
    long put = -1, hand_off = -1;
    std::string from; // the name the reply had before it was renamed into place
    static const std::regex rename_call(R"re(rename(at2?)?\(.*"([^"]*)", .*"([^"]*)")re");
    for (size_t i = 0; i < calls.size(); i++) {
        std::smatch m;
        if (put < 0 && std::regex_search(calls[i], m, rename_call) && m[3] == rep) {
            put = long(i);
            from = fs::path(m[2].str()).filename().string();
        }
        if (hand_off < 0 && calls[i].find("write(") != std::string::npos &&
            calls[i].find("/HUB.HND>") != std::string::npos)
            hand_off = long(i);
    }
    ASSERT_GE(put, 0) << "no rename into HUB.REP";
    ASSERT_GT(hand_off, put) << "the hand-off is written before the reply is in place";
    auto synced = [&](const std::string &path, long from_line, long to_line) {
        for (long i = from_line; i < to_line; i++)
            if (calls[size_t(i)].find("fsync(") != std::string::npos &&
                calls[size_t(i)].find("<" + path + ">") != std::string::npos)
                return true;
        return false;
    };
    bool file_synced = false;
    for (long i = 0; i < put && !file_synced; i++)
        file_synced = calls[size_t(i)].find("fsync(") != std::string::npos &&
                      calls[size_t(i)].find("/" + from + ">") != std::string::npos;
    file_synced = file_synced || synced(rep, put, hand_off);
    EXPECT_TRUE(file_synced) << "the reply's bytes are not synced before the hand-off";
    EXPECT_TRUE(synced(start, put, hand_off))
        << "the start directory is not synced between the rename and the hand-off";
}

// The import's messages are on the disk before the hand-off says it ended,
// and so before the run ends (lobrax-call then moves the packet away).
TEST(Durable, TheImportsConferenceFilesAreSyncedBeforeItSaysItEnded) {
    site s;
    write_site(s, small_board(2), packet_of({1, 2, 1}));
    auto calls = traced_calls(s, "IMPORT");
    ASSERT_EQ(stored_subjects(s).size(), 3u);
    long ended = -1;
    for (size_t i = 0; i < calls.size() && ended < 0; i++)
        if (calls[i].find("/HUB.HND>, \"# import ended") != std::string::npos) ended = long(i);
    ASSERT_GE(ended, 0) << "the hand-off never says the import ended";
    for (const char *name :
         {"M0001.TXT", "M0001.PTR", "M0001.IDX", "M0002.TXT", "M0002.PTR", "M0002.IDX"}) {
        std::string path = (s.mwork() / name).string();
        bool synced = false;
        for (long i = 0; i < ended && !synced; i++)
            synced = calls[size_t(i)].find("fsync(") != std::string::npos &&
                     calls[size_t(i)].find("<" + path + ">") != std::string::npos;
        EXPECT_TRUE(synced) << name << " is not synced before the import says it ended";
    }
}

// The ring's and the identity store's in-place updates are on the disk
// before the packet is recorded as imported: with the record there and
// their last entries lost, a later packet's copies would be stored again.
TEST(Durable, TheRingAndTheIdentityStoreAreSyncedBeforeThePacketIsRecorded) {
    site s;
    write_site(s, small_board(2), packet_of({1, 2, 1}));
    auto calls = traced_calls(s, "IMPORT");
    ASSERT_EQ(stored_subjects(s).size(), 3u);
    long recorded = -1;
    for (size_t i = 0; i < calls.size() && recorded < 0; i++)
        if (calls[i].find("rename(") != std::string::npos &&
            calls[i].find("HUB.PKT\"") != std::string::npos)
            recorded = long(i);
    ASSERT_GE(recorded, 0) << "the packet is never recorded";
    for (const char *name : {"DUPES.CRC>", "DUPES.IDS>"}) {
        bool synced = false;
        for (long i = 0; i < recorded && !synced; i++)
            synced = calls[size_t(i)].find("fsync(") != std::string::npos &&
                     calls[size_t(i)].find(name) != std::string::npos;
        EXPECT_TRUE(synced) << name << " is not synced before the packet is recorded";
    }
}

} // namespace
