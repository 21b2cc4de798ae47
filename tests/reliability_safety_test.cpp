// Beside neighbours that hold the board's files: a second real process keeps
// a file open with deny write, holds a record lock, or pauses between a
// header and its index record; a second run shares the start directory. The
// runs must fail loudly with the file's message and leave its bytes alone,
// or wait and go on soundly.
#include <gtest/gtest.h>

#include "crc.h"
#include "os.h"
#include "run_context.h"
#include "sfiles.h"
#include "site_util.h"
#include "test_util.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>

namespace {

using namespace tu;

// A second process that keeps path open with the mode and sharing flag (and,
// with lock_all, every byte locked) until it is let go.
template <typename Wait>
void keep_open(const fs::path &path, const char *mode, int shflg, Wait wait,
               bool lock_all = false) {
    FILE *f = fsopen(path.c_str(), mode, shflg);
    if (!f || (lock_all && !os_lock(f, 0, uint32_t(fs::file_size(path))))) _exit(3);
    wait();
    fclose(f);
}

run_result lobrax(const site &s, const char *what) {
    return s.lobrax(what);
}

// ---- No open truncates a held file ------------------------------------------------

struct held_case {
    const char *file; // below the site's root
    const char *command;
    std::string message;
};

// A node holds the file with deny write past the retry window and lets go
// while a second, creating open would be trying (and would truncate it): the
// run ends with the file's message and the file keeps every byte.
TEST(Safety, AFileHeldPastTheRetryWindowEndsTheRunAndKeepsItsBytes) {
    short_retry retry("20,50");
    const std::string OLD_REPORT = "the report of the night before\r\n";
    std::vector<held_case> cases = {
        {"kestal/MWORK/MCONF.DAT", "IMPORT", "\nUnable to open: MCONF.DAT\n\n"},
        {"kestal/MWORK/M0001.PTR", "IMPORT", "\nUnable to open: Conference PTR file\n\n"},
        {"kestal/MWORK/M0001.IDX", "IMPORT", "\nUnable to open: Conference IDX file\n\n"},
        {"kestal/MWORK/M0001.TXT", "IMPORT", "\nCan't open conference TXT file\n\n"},
        {"kestal/MWORK/USERS.DAT", "IMPORT", "\nUnable to open: USERS.DAT\n\n"},
        {"kestal/MWORK/USERS.IDX", "IMPORT", "\nUnable to open: USERS.IDX\n\n"},
        {"start/HUB.HGH", "IMPORT", "\nUnable to open: HUB.HGH\n\n"},
        {"kestal/MWORK/M0002.PTR", "EXPORT", "\nUnable to open: Conference PTR file\n\n"},
        {"start/HUB.HGH", "EXPORT", "\nUnable to open: HUB.HGH\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + ", " + c.command);
        site s;
        write_site(s, small_board(), packet_of({1, 2, 1}), (s.root / "REPORT.TXT").string());
        write_file(s.root / "REPORT.TXT", OLD_REPORT);
        fs::path held = s.root / c.file;
        std::string bytes = read_file(held);
        ASSERT_FALSE(bytes.empty());

        holder h([&](auto wait) { keep_open(held, "rb", SH_DENYWR, wait); });
        ASSERT_TRUE(h.ok);
        live_run run({bin("lobrax"), c.command, "HUB"}, s.start);
        std::string notice = held.filename().string() + " (held by another program)...";
        bool waited = run.wait_for(notice);
        // Half a window in: where a second, truncating open would be.
        os_delay(1000);
        h.release();
        int status = run.finish();
        EXPECT_TRUE(waited) << run.out;
        EXPECT_EQ(status, 1) << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
        EXPECT_TRUE(read_file(held) == bytes) << "the held file changed";
        EXPECT_EQ(read_file(s.root / "REPORT.TXT"), OLD_REPORT);
        EXPECT_FALSE(fs::exists(s.root / "REPORT.TXT.$$$"));
    }
}

// ---- The export reads texts without disturbing an import ---------------------------

TEST(Safety, ExportReadsTextsBesideAnImportAndFailsWhenATextCannotBeRead) {
    short_retry retry("5,20");
    const std::string TEXT = "an old message in conference 1";
    // An import holds the text file with deny write: the export only reads it.
    {
        site s;
        write_site(s, small_board(), {});
        fs::path txt = s.mwork() / "M0001.TXT";
        holder h([&](auto wait) { keep_open(txt, "r+b", SH_DENYWR, wait); });
        ASSERT_TRUE(h.ok);
        run_result r = lobrax(s, "EXPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        std::string msg = unpack(s.start / "HUB.REP", s.root / "rep", "HUB.MSG");
        size_t n = 0;
        for (size_t at = msg.find(TEXT); at != std::string::npos; at = msg.find(TEXT, at + 1)) n++;
        EXPECT_EQ(n, 3u) << "every message of conference 1 goes with its text";
    }
    // A text whose bytes stay locked past the window: no packet is made and
    // the pointers do not move.
    {
        site s;
        write_site(s, small_board(), {});
        fs::path txt = s.mwork() / "M0001.TXT";
        std::string high = read_file(s.start / "HUB.HGH");
        holder h([&](auto wait) { keep_open(txt, "r+b", SH_DENYNO, wait, true); });
        ASSERT_TRUE(h.ok);
        run_result r = lobrax(s, "EXPORT");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("\nDisk read error: Conference TXT file\n\n"), std::string::npos)
            << r.out;
        EXPECT_FALSE(fs::exists(s.start / "HUB.REP"));
        EXPECT_EQ(read_file(s.start / "HUB.HGH"), high);
    }
}

// ---- A node between its header and its index record --------------------------------

// A node posting to conference 1 the way the board does, following only the
// sharing modes and record locks: text, then header, then (after wait) index.
void node_post(const site &s, const std::string &subject, const std::function<void()> &wait) {
    snprintf(vorpex_dir, sizeof vorpex_dir, "%s", s.kestal.c_str());
    ensure_text_buffers();
    open_mconf();
    int32_t number = raise_highest(1);
    char path[PATH_LEN];
    snprintf(path, sizeof path, "%s/MWORK/M0001.TXT", s.kestal.c_str());
    FILE *txt = fsopen(path, "r+b", SH_DENYNO);
    if (!txt || fseek(txt, 0, SEEK_END) != 0) _exit(3);
    long offset = ftell(txt);
    std::string entry = tu::text_entry(
        tu::stored_text(std::vector<std::string>{"posted by a node, line one", "and line two"}));
    if (fswrite(entry.data(), uint16_t(entry.size()), 1, txt) != 1) _exit(3);
    fclose(txt);
    open_mptr(1);
    open_midx(1);
    MPTRDATA = local_msg(number, "Bob Brown", "All", subject.c_str());
    MPTRDATA.offset = int32_t(offset);
    save_mptr(mptr_numrecords() + 1);
    wait();
    MIDXDATA = {crc32("Bob Brown"), crc32("All"), number, 0};
    write_midx(midx_numrecords() + 1);
    fclose(mpfile);
    fclose(mifile);
    fclose(mcfile);
}

TEST(Safety, ANodeBetweenItsHeaderAndIndexRecordLosesNothing) {
    // The export meets the header without its index record: it sends the
    // message and writes nothing to the board, so the node's index record
    // lands where it belongs.
    {
        site s;
        write_site(s, small_board(), {});
        snapshot board = take_snapshot(s.kestal);
        holder node([&](auto wait) { node_post(s, "Node post", wait); });
        ASSERT_TRUE(node.ok);
        snapshot paused = take_snapshot(s.kestal);
        run_result r = lobrax(s, "EXPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(take_snapshot(s.kestal) == paused) << "the export wrote to the board";
        EXPECT_EQ(node.finish(), 0);
        EXPECT_EQ(s.check().status, 0) << s.check().out;
        auto sent = reply_subjects(s, "first");
        EXPECT_EQ(sent["Node post"], 1);
        for (const char *old : {"Old 0", "Old 1", "Old 2"}) EXPECT_EQ(sent[old], 2) << old;
        // The next export sends nothing of it again.
        fs::remove(s.start / "HUB.REP");
        r = lobrax(s, "EXPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(reply_subjects(s, "second")["Node post"], 0);
        EXPECT_EQ(s.check().status, 0) << s.check().out;
    }
    // The import waits for the record still being written, then appends
    // after it: header k and index record k stay together.
    {
        short_retry retry("80,50"); // it says it waits after two seconds
        site s;
        write_site(s, small_board(), packet_of({1, 1, 2}));
        holder node([&](auto wait) { node_post(s, "Node post", wait); });
        ASSERT_TRUE(node.ok);
        live_run run({bin("lobrax"), "IMPORT", "HUB"}, s.start);
        bool waited = run.wait_for("M0001.IDX (held by another program)...");
        EXPECT_EQ(node.finish(), 0);
        int status = run.finish();
        EXPECT_TRUE(waited) << run.out;
        ASSERT_EQ(status, 0) << run.out;
        EXPECT_EQ(run.out.find("Warning"), std::string::npos) << run.out;
        EXPECT_EQ(s.check().status, 0) << s.check().out;
        auto got = stored_subjects(s);
        for (const char *p : {"P1", "P2", "P3"}) EXPECT_EQ(got[p], 1) << p;
    }
    // A header whose index record never comes within the window: the import
    // builds it from the header, says so, and goes on.
    {
        short_retry retry("3,20");
        site s;
        write_site(s, small_board(), packet_of({1}));
        holder node([&](auto wait) { node_post(s, "Node post", wait); });
        ASSERT_TRUE(node.ok);
        run_result r = lobrax(s, "IMPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        std::string idx = (s.mwork() / "M0001.IDX").string();
        EXPECT_NE(r.out.find("\nWarning: " + idx +
                             " lacks the index records of 1 headers; built from the headers.\n"),
                  std::string::npos)
            << r.out;
        auto ptr = read_records<messptr>(s.mwork() / "M0001.PTR");
        auto ix = read_records<messidx>(s.mwork() / "M0001.IDX");
        ASSERT_EQ(ptr.size(), 5u);
        ASSERT_EQ(ix.size(), 5u);
        for (size_t k = 0; k < ptr.size(); k++) {
            int32_t in_index = ix[k].number, in_header = ptr[k].number; // packed fields
            EXPECT_EQ(in_index, in_header) << k;
        }
    }
}

// ---- One run per start directory ---------------------------------------------------

TEST(Safety, ASecondRunInTheStartDirectoryWaitsThenEndsWithoutTouchingWork) {
    short_retry retry("5,20");
    site s;
    write_site(s, small_board(), {});
    write_file(s.start / "WORK" / "MESSAGES.DAT", "the other run's packet");
    holder other([&](auto wait) {
        if (!os_lock_directory(s.start.c_str())) _exit(3);
        wait();
    });
    ASSERT_TRUE(other.ok);
    snapshot before = take_snapshot(s.root.path);
    run_result r = lobrax(s, "EXPORT");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\nAnother Lobrax run is in progress in " + s.start.string() +
                         "; try again when it has ended.\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(take_snapshot(s.root.path) == before) << "the second run changed files";
    EXPECT_EQ(other.finish(), 0);
    r = lobrax(s, "EXPORT");
    EXPECT_EQ(r.status, 0) << r.out;
}

// ---- The report ----------------------------------------------------------------------

// A bulletin that cannot be written is said once, and the import goes on.
TEST(Safety, AnUnwritableBulletinIsReportedOnceAndTheImportCompletes) {
    site s;
    write_file(s.root / "FILE", "a file where a directory should be");
    std::string bulletin = (s.root / "FILE" / "REPORT.TXT").string();
    write_site(s, small_board(), packet_of({1, 2, 1}), bulletin);
    run_result r = lobrax(s, "IMPORT");
    EXPECT_EQ(r.status, 0) << r.out;
    std::string said = "\nUnable to write the report " + bulletin + ": " + strerror(ENOTDIR) +
                       "; the import goes on without it.\n";
    size_t at = r.out.find(said);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(said, at + 1), std::string::npos) << "said more than once";
    auto got = stored_subjects(s);
    for (const char *p : {"P1", "P2", "P3"}) EXPECT_EQ(got[p], 1) << p;
}

} // namespace

namespace {

// Refusals by permissions: final at once, said with the path and the reason,
// never waited for as if another program held the file.
TEST(Safety, RefusalsByPermissionsAreSaidAtOnceNotWaitedFor) {
    short_retry retry("10,20"); // long enough for a wait to be said
    auto as_nobody = [] {
        if (!drop_to_nobody()) _exit(126);
    };
    public_dir d;
    std::string lobrax_copy = runnable_by_nobody("lobrax");
    std::string bin_dir = fs::path(lobrax_copy).parent_path().string();
    runnable_by_nobody("pkunzip.exe");
    runnable_by_nobody("reset.exe");

    // A start directory that cannot be opened to take the run's lock.
    fs::path closed = d / "closed";
    fs::create_directories(closed);
    fs::permissions(closed, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    run_result r = run({lobrax_copy, "EXPORT", "HUB"}, closed.string(), bin_dir, as_nobody);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("Waiting for"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nUnable to lock the start directory " + closed.string() + ": " +
                         strerror(EACCES) + "\n\n"),
              std::string::npos)
        << r.out;

    // A bulletin in a directory the run may not write: said once, and the
    // import goes on.
    fs::path start = d / "start", kestal = d / "kestal", reports = d / "reports";
    fs::create_directories(reports);
    write_board(kestal, small_board());
    gen_hub_cfg cfg;
    cfg.kestal = kestal.string();
    cfg.bulletin = (reports / "REPORT.TXT").string();
    cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
    cfg.confs = {{1, 10, 0}, {2, 20, 0}};
    write_hub_cfg(start / "HUB.CFG", cfg);
    write_records(start / "HUB.HGH", std::vector<int32_t>(2, 0));
    write_qwk(start / "HUB.QWK", packet_of({1, 2, 1}));
    for (const fs::path &p : {start, kestal})
        for (const auto &e : fs::recursive_directory_iterator(p))
            ASSERT_EQ(lchown(e.path().c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chown(start.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(chown(kestal.c_str(), NOBODY, NOBODY), 0);
    r = run({lobrax_copy, "IMPORT", "HUB"}, start.string(), bin_dir, as_nobody);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string said = "\nUnable to write the report " + cfg.bulletin + ": " + strerror(EACCES) +
                       "; the import goes on without it.\n";
    size_t at = r.out.find(said);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(said, at + 1), std::string::npos) << "said more than once";
    EXPECT_EQ(r.out.find("Waiting for"), std::string::npos) << r.out;
    EXPECT_EQ(read_records<messptr>(kestal / "MWORK" / "M0001.PTR").size(), 5u);
}

} // namespace
