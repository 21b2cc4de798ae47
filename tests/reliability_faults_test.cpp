// Faults: the import and export killed at every one of their writes, a full
// disk, and damaged board files. Each runs the real lobrax on a board built
// with the fixture builder and judges the board with lobrax-inspect check.
#include <gtest/gtest.h>

#include "crc.h"
#include "driver_copy.h"
#include "gen_board.h"
#include "lobrax.h"
#include "os.h"
#include "reply_util.h"
#include "ring.h"
#include "site_util.h"
#include "test_util.h"

#include <chrono>
#include <csetjmp>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/user.h>

namespace {

using namespace tu;

// ---- Kill points -----------------------------------------------------------------
//
// The program runs under ptrace. Its events are the syscalls that change a
// watched file (write, pwrite, writev, ftruncate, fallocate on a descriptor
// whose path lies under one of the watched directories, or any rename) and
// the starts of its helper programs (clone, vfork). At the chosen event it is
// killed before the syscall runs; a torn write first lets half of the bytes
// reach the file, then kills it.

// The status of a run that could not be traced here (ptrace not permitted).
constexpr int UNTRACEABLE = 125;

struct traced {
    int status = -1; // exit status, or 128 + signal
    int events = 0;  // events seen
    bool killed = false;
    std::string what;              // the event it was killed at
    std::vector<std::string> seen; // every event, in order, on a run not killed
};

bool under(const std::string &path, const std::vector<std::string> &dirs) {
    for (const auto &d : dirs)
        if (path.compare(0, d.size(), d) == 0) return true;
    return false;
}

std::string fd_path(pid_t pid, long fd) {
    char link[64], buf[4096];
    snprintf(link, sizeof link, "/proc/%d/fd/%ld", int(pid), fd);
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

traced run_traced(const std::vector<std::string> &argv, const fs::path &dir,
                  const std::vector<std::string> &watched, int kill_at, bool torn) {
    traced t;
    auto traceme = [] {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(UNTRACEABLE);
        raise(SIGSTOP);
    };
    pid_t pid = start(argv, {.dir = dir.string(),
                             .path_dirs = LOBRAX_BIN_DIR,
                             .before_exec = traceme,
                             .out_file = "/dev/null"})
                    .pid;
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFSTOPPED(st) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        t.status = UNTRACEABLE;
        return t;
    }
    bool entry = true, kill_at_exit = false;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(long(deliver))) != 0 &&
            errno != ESRCH) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        deliver = 0;
        if (waitpid(pid, &st, 0) < 0) break;
        if (WIFEXITED(st) || WIFSIGNALED(st)) break;
        if (!WIFSTOPPED(st)) continue;
        int sig = WSTOPSIG(st);
        if (sig == (SIGTRAP | 0x80)) {
            if (entry) {
                user_regs_struct r;
                ptrace(PTRACE_GETREGS, pid, nullptr, &r);
                long nr = long(r.orig_rax);
                std::string what;
                switch (nr) {
                case SYS_write:
                case SYS_pwrite64:
                case SYS_writev:
                case SYS_pwritev:
                case SYS_pwritev2:
                case SYS_ftruncate:
                case SYS_fallocate: {
                    std::string p = fd_path(pid, long(r.rdi));
                    if (under(p, watched))
                        what = std::string(nr == SYS_ftruncate ? "truncate " : "write ") +
                               fs::path(p).filename().string();
                    break;
                }
                case SYS_rename:
                case SYS_renameat:
                case SYS_renameat2:
                    what = "rename";
                    break;
                case SYS_clone:
                case SYS_clone3:
                case SYS_vfork:
                case SYS_fork:
                    what = "start a program";
                    break;
                }
                if (!what.empty() && kill_at == 0) t.seen.push_back(what);
                if (!what.empty() && ++t.events == kill_at) {
                    t.what = what;
                    if (torn && (nr == SYS_write || nr == SYS_pwrite64) && r.rdx > 1) {
                        r.rdx /= 2;
                        ptrace(PTRACE_SETREGS, pid, nullptr, &r);
                        kill_at_exit = true;
                        t.what = "torn " + what;
                    } else {
                        kill(pid, SIGKILL);
                        t.killed = true;
                    }
                }
            } else if (kill_at_exit) {
                kill(pid, SIGKILL);
                t.killed = true;
                kill_at_exit = false;
            }
            entry = !entry;
        } else if ((st >> 16) == 0) {
            deliver = sig; // a real signal, passed on
        }
    }
    t.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return t;
}

// After an import stopped in a store (killed, or ended by a failed write):
// a sound board, but for the index record of the last header (added again
// when the next import opens the conference) and, after a torn write, the cut
// end of a record (written over by the next append).
void expect_stopped_store_only(const run_result &check, bool torn, const std::string &at) {
    for (const auto &p : problems(check)) {
        bool index_behind = p.find("records, but MWORK/M000") != std::string::npos;
        if (index_behind) {
            int ni = 0, np = 0;
            sscanf(p.c_str(), "MWORK/M%*4d.IDX: %d records, but MWORK/M%*4d.PTR has %d", &ni, &np);
            EXPECT_EQ(ni + 1, np) << p;
        }
        bool cut = torn && p.find("is not a whole number of") != std::string::npos;
        EXPECT_TRUE(index_behind || cut) << at << ": " << p;
    }
}

TEST(Faults, ImportKilledAtEveryWriteThenRerunStoresEachMessageExactlyOnce) {
    auto t0 = std::chrono::steady_clock::now();
    short_retry retry;
    site tmpl;
    write_site(tmpl, small_board(), packet_of({1, 1, 1, 2, 2, 1}));
    std::vector<std::string> watched = {fs::canonical(tmpl.root.path).string() + "/"};

    // A run to the end counts the events.
    traced full;
    {
        site s(tmpl);
        watched[0] = fs::canonical(s.root.path).string() + "/";
        full = run_traced({bin("lobrax"), "IMPORT", "HUB"}, s.start, watched, 0, false);
        if (full.status == UNTRACEABLE) GTEST_SKIP() << "ptrace is not permitted here";
        ASSERT_EQ(full.status, 0);
        ASSERT_EQ(s.check().status, 0) << s.check().out;
    }
    ASSERT_GT(full.events, 30);

    std::set<std::string> states;
    int points = 0;
    for (int torn = 0; torn <= 1; torn++) {
        for (int k = 1; k <= full.events; k++) {
            site s(tmpl);
            watched[0] = fs::canonical(s.root.path).string() + "/";
            traced t = run_traced({bin("lobrax"), "IMPORT", "HUB"}, s.start, watched, k, torn);
            if (torn && t.what.rfind("torn", 0) != 0) continue; // not a write: done above
            ASSERT_TRUE(t.killed) << k;
            points++;
            std::string state;
            for (const auto &[p, bytes] : take_snapshot(s.kestal)) state += p + '\0' + bytes;
            state += read_file(s.start / "DUPES.CRC") + read_file(s.start / "DUPES.IDS");
            states.insert(state);

            expect_stopped_store_only(s.check(), torn,
                                      "killed at " + std::to_string(k) + " (" + t.what + ")");

            run_result r = s.lobrax("IMPORT");
            ASSERT_EQ(r.status, 0) << k << r.out;
            run_result c = s.check();
            EXPECT_EQ(c.status, 0) << "rerun after kill at " << k << " (" << t.what << "):\n"
                                   << c.out;
            // Nothing is lost and nothing is stored twice: the ring holds each
            // message as soon as its records are in, and the one stored last
            // before the kill is known by its text.
            auto got = stored_subjects(s);
            for (int i = 1; i <= 6; i++)
                EXPECT_EQ(got["P" + std::to_string(i)], 1)
                    << "P" << i << " after kill at " << k << " (" << t.what << ")";
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("import kill points: %d events, %d kills (with torn writes), %zu distinct board states, "
           "%.1f s\n",
           full.events, points, states.size(), secs);
}

// An import of the site, killed at event kill_at (0: not killed).
traced import_traced(const site &s, int kill_at, bool torn = false) {
    return run_traced({bin("lobrax"), "IMPORT", "HUB"}, s.start,
                      {fs::canonical(s.root.path).string() + "/"}, kill_at, torn);
}

// The events of a whole import of a copy of tmpl; false when it cannot be
// traced here.
bool import_events(const site &tmpl, std::vector<std::string> &seen) {
    site s(tmpl);
    traced full = import_traced(s, 0);
    EXPECT_TRUE(full.status == 0 || full.status == UNTRACEABLE) << full.status;
    seen = full.seen;
    return full.status != UNTRACEABLE;
}

// The same with copies that only DUPES.IDS tells apart: a post again under
// another tagline (the ring does not know it), and the same short text of
// two senders (the ring takes the second for the first). Killed at every
// write, DUPES.IDS's among them, the rerun stores the copy never and each
// sender's text once.
TEST(Faults, ImportKilledAtEveryWriteKeepsTheCopiesByIdentityApart) {
    short_retry retry;
    site tmpl;
    std::vector<qwk_msg> msgs = packet_of({1, 1, 1, 1, 1});
    msgs[0].lines = {"A post", "---", " \xFE Synchronet \xFE First Hub"};
    msgs[1] = msgs[0];
    msgs[1].lines = {"A post  ", "", "---", " \xFE Other Hub"};
    msgs[2].lines = msgs[3].lines = {"Thanks!"};
    msgs[2].subject = msgs[3].subject = "Pt";
    msgs[3].from = "BOB BROWN";
    write_site(tmpl, small_board(), msgs);
    const std::map<std::string, int> want = {{"P1", 1}, {"Pt", 2}, {"P5", 1}};

    traced full;
    {
        site s(tmpl);
        full = import_traced(s, 0);
        if (full.status == UNTRACEABLE) GTEST_SKIP() << "ptrace is not permitted here";
        ASSERT_EQ(full.status, 0);
        ASSERT_EQ(stored_subjects(s), want);
    }
    int ids_writes = 0;
    for (const auto &e : full.seen) ids_writes += e == "write DUPES.IDS";
    // The slots of the three stored and of the copy found in one write, then
    // next, before the packet is recorded.
    EXPECT_EQ(ids_writes, 2);
    for (int torn = 0; torn <= 1; torn++) {
        for (int k = 1; k <= full.events; k++) {
            site s(tmpl);
            traced t = import_traced(s, k, torn);
            if (torn && t.what.rfind("torn", 0) != 0) continue;
            ASSERT_TRUE(t.killed) << k;
            std::string where = "killed at " + std::to_string(k) + " (" + t.what + ")";
            ASSERT_EQ(s.lobrax("IMPORT").status, 0) << where;
            EXPECT_EQ(stored_subjects(s), want) << where;
            EXPECT_EQ(s.check().status, 0) << where << s.check().out;
        }
    }
}

// A second hub of the same board: start2/OTHER.CFG with the same map, its
// pointers at 0. Its exports go to start2/OTHER.REP.
fs::path second_hub(const site &s) {
    fs::path dir = s.root / "start2";
    fs::create_directories(dir);
    gen_hub_cfg cfg;
    cfg.kestal = s.kestal.string();
    cfg.nets = {{"Other Op", "Other", "Local Op", "Here"}};
    cfg.confs = {{1, 10, 0}};
    write_hub_cfg(dir / "OTHER.CFG", cfg);
    write_records(dir / "OTHER.HGH", std::vector<int32_t>{0});
    return dir;
}

// The ways a node writes a post's records after the kill: none posts; one
// that appends in lobrax's own unit; and two that know no unit, writing the
// index record at their header's place or after the last index record. The
// last two are what leave a record of zeros and a shifted index behind an
// import cut between a header and its index record.
struct node_way {
    const char *said;
    const char *index; // node_sim --index; nullptr: no post
};
const node_way NODE_WAYS[] = {
    {"no node posted", nullptr},
    {"a node posted in the unit", "unit"},
    {"a node posted, its index record at its header's place", "at-header"},
    {"a node posted, its index record appended", "append"},
};

// One message's store killed at each of its writes, then a node's post in
// each way (or none), then the rest of the night in either order, and an
// export to this hub and to a second hub of the board: the stored message is
// never sent back to its hub, the rerun never stores it again, the second hub
// gets every message exactly once, the node's post goes to each hub once, and
// the board checks clean (the index rebuilt where the post hid its gap).
TEST(Faults, ImportKilledInAStoreLeavesTheMessageKnownToTheExportAndTheRerun) {
    short_retry retry;
    site tmpl;
    write_site(tmpl, small_board(1), packet_of({1, 1, 1}));

    std::vector<std::string> seen;
    if (!import_events(tmpl, seen)) GTEST_SKIP() << "ptrace is not permitted here";
    // The events of the second message's store: from its text to the third's.
    std::vector<int> texts;
    for (size_t i = 0; i < seen.size(); i++)
        if (seen[i] == "write M0001.TXT") texts.push_back(int(i) + 1);
    ASSERT_EQ(texts.size(), 3u);

    // How often each subject is in a hub's reply packet.
    auto sent_to = [](const site &s, const fs::path &dir, const std::string &id,
                      const std::string &tag) {
        return packet_subjects(dir / (id + ".REP"), s.root / ("rep-" + id + "-" + tag), id + ".MSG");
    };
    const std::string post = "N7 R1 C1 #1";
    bool index_write_seen = false;
    for (int k = texts[1]; k < texts[2]; k++) {
        for (const node_way &way : NODE_WAYS) {
            for (bool export_first : {false, true}) {
                site s(tmpl);
                fs::path other = second_hub(s);
                traced t = import_traced(s, k);
                ASSERT_TRUE(t.killed) << k << " status " << t.status << " events " << t.events;
                index_write_seen |= t.what == "write M0001.IDX";
                std::string where = "killed at " + std::to_string(k) + " (" + t.what + "), " +
                                    way.said + (export_first ? ", export first" : ", import first");
                if (way.index) {
                    ASSERT_EQ(run({bin("node_sim"), s.kestal.string(), "7", "1",
                                   (s.root / "node.log").string(), "--confs", "1", "--posts", "1",
                                   "--retry", "3,20", "--index", way.index, "--reads", "0"},
                                  s.root.str())
                                  .status,
                              0)
                        << where;
                }
                auto export_other = [&] {
                    return run({bin("lobrax"), "EXPORT", "OTHER"}, other.string(), LOBRAX_BIN_DIR);
                };
                if (export_first) {
                    ASSERT_EQ(s.lobrax("EXPORT").status, 0) << where;
                    auto hub = sent_to(s, s.start, "HUB", "1");
                    for (int i = 1; i <= 3; i++)
                        EXPECT_EQ(hub.count("P" + std::to_string(i)), 0u) << "sent back, " << where;
                    ASSERT_EQ(export_other().status, 0) << where;
                }
                run_result r = s.lobrax("IMPORT");
                ASSERT_EQ(r.status, 0) << where << r.out;
                auto got = stored_subjects(s);
                for (int i = 1; i <= 3; i++)
                    EXPECT_EQ(got["P" + std::to_string(i)], 1) << "P" << i << ", " << where;
                ASSERT_EQ(s.lobrax("EXPORT").status, 0) << where;
                ASSERT_EQ(export_other().status, 0) << where;
                // The packets are not collected in between: each holds what
                // every export of its hub sent.
                std::map<std::string, int> to_hub = {{"Old 0", 1}, {"Old 1", 1}, {"Old 2", 1}};
                std::map<std::string, int> to_other = to_hub;
                for (int i = 1; i <= 3; i++) to_other["P" + std::to_string(i)] = 1;
                if (way.index) to_hub[post] = to_other[post] = 1;
                EXPECT_EQ(sent_to(s, s.start, "HUB", "2"), to_hub) << where;
                EXPECT_EQ(sent_to(s, other, "OTHER", "2"), to_other) << where;
                run_result c = s.check();
                EXPECT_EQ(c.status, 0) << where << "\n" << c.out;
            }
        }
    }
    EXPECT_TRUE(index_write_seen); // the kill between a header and its index record was made
}

// The rerun's packet need not hold a message for the conference where the
// import was cut (a new packet came meanwhile): that conference's index is
// checked all the same, before the hand-off stops naming what the cut import
// stored, and the record of zeros a node's post left there is rebuilt.
TEST(Faults, AnIndexGapIsRebuiltWhenTheRerunsPacketHasNothingForItsConference) {
    short_retry retry;
    site tmpl;
    write_site(tmpl, small_board(2), packet_of({1, 2, 1}));
    std::vector<std::string> seen;
    if (!import_events(tmpl, seen)) GTEST_SKIP() << "ptrace is not permitted here";
    auto at = std::find(seen.begin(), seen.end(), "write M0002.IDX");
    ASSERT_NE(at, seen.end());

    site s(tmpl);
    traced t = import_traced(s, int(at - seen.begin()) + 1);
    ASSERT_TRUE(t.killed);
    ASSERT_EQ(run({bin("node_sim"), s.kestal.string(), "7", "1", (s.root / "node.log").string(),
                   "--confs", "2", "--index", "at-header", "--reads", "0"},
                  s.root.str())
                  .status,
              0);
    qwk_msg next(10, ' ', "All", "Hub Sysop", "Q1", {"a message of the next packet"});
    write_qwk(s.start / "HUB.QWK", {next});
    run_result r = s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    // Conference 2: three old messages, P2 (whose index record was cut), the post.
    EXPECT_NE(r.out.find("M0002.IDX record 4 did not match its header; rebuilt from the header."),
              std::string::npos)
        << r.out;
    run_result c = s.check();
    EXPECT_EQ(c.status, 0) << c.out;
}

// An export of the site, killed at event kill_at (0: not killed).
traced export_traced(const site &s, int kill_at) {
    return run_traced({bin("lobrax"), "EXPORT", "HUB"}, s.start,
                      {fs::canonical(s.start).string() + "/"}, kill_at, false);
}

// A reply packet of an earlier run, with one message, and the HEADERS.DAT
// given (none when empty).
bool earlier_reply(const site &s, const std::string &headers = "") {
    temp_dir pack;
    write_file(pack / "HUB.MSG", qwk_reply_msg({qwk_msg(10, ' ', "All", "Mary Jones", "Earlier",
                                                        {"from an earlier export"})},
                                               "HUB"));
    if (!headers.empty()) write_file(pack / "HEADERS.DAT", headers);
    return run({bin("pkzip.exe"), (s.start / "HUB.REP").string(), "*.*"}, pack.str()).status == 0;
}

// The export writes only its reply file, and hands off what it sent once the
// packet is made. Killed anywhere, the board is untouched and the rerun sends
// everything: once, or twice when the kill came after the packet was made but
// before the hand-off names what it holds. A kill later (before or in
// reset.exe) leaves the hand-off, and the rerun sends nothing again.
TEST(Faults, ExportKilledAtEveryWriteLosesNoMessage) {
    auto t0 = std::chrono::steady_clock::now();
    site tmpl;
    write_site(tmpl, small_board(), {});
    // A reply packet of an earlier run that is to be sent with the new one.
    ASSERT_TRUE(earlier_reply(tmpl));
    snapshot board = take_snapshot(tmpl.kestal);
    std::vector<std::string> subjects = {"Earlier", "Old 0", "Old 1", "Old 2"};

    traced full;
    {
        site s(tmpl);
        full = export_traced(s, 0);
        if (full.status == UNTRACEABLE) GTEST_SKIP() << "ptrace is not permitted here";
        ASSERT_EQ(full.status, 0);
        auto sent = reply_subjects(s, "full");
        EXPECT_EQ(sent["Earlier"], 1);
        for (size_t i = 1; i < subjects.size(); i++)
            EXPECT_EQ(sent[subjects[i]], 2); // 2 conferences
    }
    int points = 0;
    for (int k = 1; k <= full.events; k++) {
        site s(tmpl);
        traced t = export_traced(s, k);
        ASSERT_TRUE(t.killed) << k;
        points++;
        EXPECT_EQ(take_snapshot(s.kestal), board) << "killed at " << k << " (" << t.what << ")";
        run_result r = s.lobrax("EXPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(take_snapshot(s.kestal), board);
        bool after_packet = t.what == "write HUB.HND";
        auto sent = reply_subjects(s, std::to_string(k));
        EXPECT_EQ(sent["Earlier"], 1) << "killed at " << k << " (" << t.what << ")";
        for (size_t i = 1; i < subjects.size(); i++)
            EXPECT_EQ(sent[subjects[i]], after_packet ? 4 : 2)
                << subjects[i] << ", killed at " << k << " (" << t.what << ")";
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("export kill points: %d, %.1f s\n", points, secs);
}

// Long subjects put HEADERS.DAT beside <ID>.MSG in WORK, and an earlier reply
// brings one along. Killed before the packet is made, the export leaves the
// old packet as it was; after the rerun the packet's HEADERS.DAT has exactly
// one section per message, the earlier one's as it was and each new one's
// with its whole subject.
TEST(Faults, ExportOfLongSubjectsKilledAtEveryWriteKeepsHeadersDatWhole) {
    const std::string tail = " and a subject that runs long";
    const std::string earlier_section = "Subject: Earlier, and longer than the field\r\n\r\n";
    site tmpl;
    gen_board b = small_board();
    for (auto &m : b.messages) m.subject += tail;
    write_site(tmpl, b, {});
    ASSERT_TRUE(earlier_reply(tmpl, "[80]\r\n" + earlier_section));
    const std::string old_rep = read_file(tmpl.start / "HUB.REP");
    // The packet, unpacked: each section names a header block, each header
    // block has one; a new message's holds its whole subject.
    auto check = [&](const site &s, const std::string &where) {
        temp_dir into;
        std::string msg = unpack(s.start / "HUB.REP", into.path, "HUB.MSG");
        std::vector<std::string> names, bodies;
        for (const auto &[name, body] : headers_sections(read_file(into / "HEADERS.DAT"))) {
            names.push_back(name);
            bodies.push_back(body);
        }
        ASSERT_EQ(names, header_block_names(msg)) << where;
        ASSERT_GE(bodies.size(), 7u) << where;
        EXPECT_EQ(bodies[0], earlier_section) << where;
        for (size_t i = 1; i < bodies.size(); i++) {
            std::string subj(msg, size_t(strtol(names[i].c_str(), nullptr, 16)) + 71, 5);
            EXPECT_EQ(bodies[i].substr(0, 9 + 5 + tail.size() + 2),
                      "Subject: " + subj + tail + "\r\n")
                << where << ", section " << names[i];
        }
    };

    traced full;
    {
        site s(tmpl);
        full = export_traced(s, 0);
        if (full.status == UNTRACEABLE) GTEST_SKIP() << "ptrace is not permitted here";
        ASSERT_EQ(full.status, 0);
        check(s, "a run not killed");
    }
    // The packer is the second program the export starts, after the unpacker.
    int packer = 0, programs = 0;
    for (size_t i = 0; i < full.seen.size() && !packer; i++)
        if (full.seen[i] == "start a program" && ++programs == 2) packer = int(i) + 1;
    ASSERT_GT(packer, 0);
    for (int k = 1; k <= full.events; k++) {
        site s(tmpl);
        traced t = export_traced(s, k);
        ASSERT_TRUE(t.killed) << k;
        std::string where = "killed at " + std::to_string(k) + " (" + t.what + ")";
        if (k <= packer)
            EXPECT_EQ(read_file(s.start / "HUB.REP"), old_rep) << where;
        else
            check(s, where);
        run_result r = s.lobrax("EXPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        check(s, where + ", then run again");
    }
}

// ---- Full disk ---------------------------------------------------------------------
//
// RLIMIT_FSIZE in the child: a write past the limit stores what fits below it
// and the next one fails with EFBIG, as on a full disk. SIGXFSZ keeps its
// default action (a kill): the programs must ignore it themselves.

run_result run_limited(const site &s, const char *what, rlim_t limit) {
    return run({bin("lobrax"), what, "HUB"}, s.start.string(), LOBRAX_BIN_DIR, [limit] {
        signal(SIGXFSZ, SIG_DFL);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
    });
}

std::string pseudo_text(size_t n, unsigned seed) {
    std::string t;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        t += char('a' + (seed >> 16) % 26);
        if (i % 70 == 69) t += ' ';
    }
    return t;
}

// Where now stops starting with old: "" when it does.
std::string prefix_problem(const std::string &old, const std::string &now) {
    if (now.size() >= old.size() && now.compare(0, old.size(), old) == 0) return "";
    size_t i = 0;
    while (i < old.size() && i < now.size() && old[i] == now[i]) i++;
    return "differs from byte " + std::to_string(i) + " (was " + std::to_string(old.size()) +
           " bytes, now " + std::to_string(now.size()) + ")";
}

// What was in the files before is still there: an append-only file starts with
// its old bytes, and a file of records changed in place differs only in the
// counters a run raises.
void expect_old_data_kept(const snapshot &before, const snapshot &after) {
    for (const auto &[path, old] : before) {
        if (path.rfind("start/WORK/", 0) == 0 || path == "start/HUB.HGH") continue;
        auto it = after.find(path);
        if (it == after.end()) {
            ADD_FAILURE() << path << " is gone";
            continue;
        }
        std::string now = it->second, was = old;
        std::string name = fs::path(path).filename().string();
        auto mask = [](std::string &d, size_t rec, size_t at, size_t len) {
            for (size_t r = 0; r + rec <= d.size(); r += rec) memset(d.data() + r + at, 0, len);
        };
        auto mask_both = [&](size_t rec, size_t at, size_t len) {
            mask(now, rec, at, len);
            mask(was, rec, at, len);
        };
        if (name == "MCONF.DAT") mask_both(sizeof(messconf), offsetof(messconf, highest), 4);
        if (name == "USERS.DAT") mask_both(sizeof(usedata), offsetof(usedata, messages), 4);
        if (name == "SYSDAT1.DAT") mask_both(256, offsetof(systemdata1, mtoday), 2);
        if (name.size() == 9 && name.substr(5) == ".WAT") {
            for (size_t i = 0; i + 2 <= was.size() && i + 2 <= now.size(); i += 2) {
                uint16_t a, b;
                memcpy(&a, was.data() + i, 2);
                memcpy(&b, now.data() + i, 2);
                EXPECT_GE(b, a) << path << " count " << i / 2 + 1;
            }
            mask_both(2, 0, 2);
        }
        // Files rewritten in place keep their size. The duplicate ring and
        // store hold what the failed run stored (the reruns show that nothing
        // is stored twice): only their size is kept.
        if (name == "DUPES.CRC" || name == "DUPES.IDS") {
            EXPECT_EQ(now.size(), was.size()) << path;
            continue;
        }
        bool in_place = name == "MCONF.DAT" || name == "USERS.DAT" || name == "SYSDAT1.DAT";
        if (in_place)
            EXPECT_TRUE(now == was) << path << ": " << prefix_problem(was, now);
        else
            EXPECT_EQ(prefix_problem(was, now), "") << path;
    }
}

// A small board with n long messages of Bob Brown's to All in conference
// conf, each with text_len bytes of text of its own.
gen_board board_with_long_messages(int conf, int n, const char *subject, size_t text_len,
                                   unsigned seed, int16_t echo) {
    gen_board b = small_board();
    for (int i = 0; i < n; i++)
        b.messages.push_back({conf,
                              0,
                              "01/15/95 12:00",
                              "Bob Brown",
                              "All",
                              subject,
                              {pseudo_text(text_len, seed + unsigned(i))},
                              echo});
    return b;
}

// The import keeps the packet's CONTROL.DAT as HUB.CTL. Killed at any write,
// torn or not, HUB.CTL is the earlier list or the new one whole, and the
// rerun leaves the new one.
TEST(Faults, ImportKilledAtEveryWriteKeepsControlDatWhole) {
    short_retry retry;
    site tmpl;
    write_site(tmpl, small_board(), {});
    const std::string old_ctl = "Old hub\r\n", new_ctl = std::string(5000, 'c') + "\r\n";
    write_file(tmpl.start / "HUB.CTL", old_ctl);
    write_zip(tmpl.start / "HUB.QWK", {{"MESSAGES.DAT", qwk_messages_dat(packet_of({1}))},
                                       {"CONTROL.DAT", new_ctl}});
    auto traced_import = [](const site &s, int k, bool torn) {
        return run_traced({bin("lobrax"), "IMPORT", "HUB"}, s.start,
                          {fs::canonical(s.root.path).string() + "/"}, k, torn);
    };
    traced full;
    {
        site s(tmpl);
        full = traced_import(s, 0, false);
        if (full.status == UNTRACEABLE) GTEST_SKIP() << "ptrace is not permitted here";
        ASSERT_EQ(full.status, 0);
        EXPECT_EQ(read_file(s.start / "HUB.CTL"), new_ctl);
    }
    for (bool torn : {false, true}) {
        for (int k = 1; k <= full.events; k++) {
            site s(tmpl);
            traced t = traced_import(s, k, torn);
            if (torn && t.what.rfind("torn", 0) != 0) continue;
            ASSERT_TRUE(t.killed) << k;
            std::string where = "killed at " + std::to_string(k) + " (" + t.what + ")";
            std::string ctl = read_file(s.start / "HUB.CTL");
            EXPECT_TRUE(ctl == old_ctl || ctl == new_ctl) << where << ": " << ctl.size();
            ASSERT_EQ(s.lobrax("IMPORT").status, 0) << where;
            EXPECT_EQ(read_file(s.start / "HUB.CTL"), new_ctl) << where;
            EXPECT_EQ(stored_subjects(s)["P1"], 1) << where;
        }
    }
}

// Control messages queued by lobrax-hub go into the reply once. Killed at
// any point, the rerun leaves each in the reply exactly once, also when the
// reply the killed run made was sent to the hub (moved away) before the
// rerun: a control message must be in the reply it went into or in the new
// one, never in both, never in neither.
TEST(Faults, ExportOfControlMessagesKilledAtEveryWriteSendsEachOnce) {
    site tmpl;
    write_site(tmpl, small_board(), {});
    ASSERT_TRUE(earlier_reply(tmpl));
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"add", "--force", "10"}, {"on", "via"}, {"rescan", "--force", "20", "100"}}) {
        std::vector<std::string> argv = {bin("lobrax-hub"), "HUB"};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_EQ(run_tool(argv, tmpl.start).status, 0);
    }
    const std::vector<std::string> controls = {"ADD", "VIA ON", "ADD -100"};
    site whole(tmpl);
    traced full = export_traced(whole, 0);
    if (full.status == UNTRACEABLE) GTEST_SKIP() << "ptrace is not permitted here";
    ASSERT_EQ(full.status, 0);
    auto sent = reply_subjects(whole, "full");
    for (const auto &c : controls) EXPECT_EQ(sent[c], 1) << c;
    EXPECT_EQ(sent["Earlier"], 1);
    EXPECT_FALSE(fs::exists(whole.start / "HUB.HCQ"));
    for (int k = 1; k <= full.events; k++) {
        for (bool sent_away : {false, true}) {
            site s(tmpl);
            traced t = export_traced(s, k);
            ASSERT_TRUE(t.killed) << k;
            std::string where = "killed at " + std::to_string(k) + " (" + t.what + ")" +
                                (sent_away ? ", its reply sent" : "");
            std::map<std::string, int> earlier;
            if (sent_away && fs::exists(s.start / "HUB.REP")) {
                earlier = packet_subjects(s.start / "HUB.REP", s.root / "away");
                fs::remove(s.start / "HUB.REP");
            }
            run_result r = s.lobrax("EXPORT");
            ASSERT_EQ(r.status, 0) << where << r.out;
            auto now = reply_subjects(s, "rerun");
            for (const auto &c : controls)
                EXPECT_EQ(earlier[c] + now[c], 1) << c << ", " << where;
            EXPECT_FALSE(fs::exists(s.start / "HUB.HCQ")) << where;
            EXPECT_FALSE(fs::exists(s.start / "HUB.RE$")) << where;
        }
    }
}

struct disk_case {
    const char *name;
    const char *command;
    std::function<void(const site &)> build;
    std::function<rlim_t(const site &)> limit;
    std::string message;
};

TEST(Faults, FullDiskEndsTheRunWithTheFileMessageAndKeepsOldData) {
    auto t0 = std::chrono::steady_clock::now();
    short_retry retry;
    // The duplicate stores as a run that had room left them: the limits
    // below are for the board's files.
    auto stores = [](const site &s) {
        write_file(s.start / "DUPES.CRC", std::string(sizeof(crcs), '\0'));
        std::string ids(16 + 24 * 8192, '\0');
        ids.replace(0, 8, "LBXIDS1\x1a");
        ids[12] = char(8192 & 0xff);
        ids[13] = char(8192 >> 8);
        write_file(s.start / "DUPES.IDS", ids);
    };
    auto big_text_board = [stores](const site &s) {
        write_site(s, board_with_long_messages(1, 16, "Long", 3000, 1, 0),
                   packet_of({1, 1, 1, 2, 1, 1}, 6));
        stores(s);
    };
    auto many_headers_board = [stores](const site &s) {
        gen_board b = small_board();
        for (int i = 0; i < 150; i++) b.messages.push_back({1, 0, "01/15/95 12:00", "Bob Brown"});
        write_site(s, b, packet_of({1, 1, 1, 1}));
        stores(s);
    };
    auto many_users_board = [stores](const site &s) {
        gen_board b = small_board();
        for (int i = 4; i <= 12000; i++) b.users.push_back({"User " + std::to_string(i)});
        write_site(s, b, {});
        write_file(s.mwork() / "M0001.WAT", "");
        qwk_msg m(10, ' ', "USER 12000", "MARY JONES", "P1", {"to the last user"});
        write_qwk(s.start / "HUB.QWK", {m});
        stores(s);
    };
    auto small = [stores](bool dupes) {
        return [dupes, stores](const site &s) {
            write_site(s, small_board(), packet_of({1, 2, 1}));
            if (!dupes) return;
            stores(s);
            // The next slot lies past the limit: the first message's records
            // are in the base when its ring slot cannot be written.
            crcs ring{};
            ring.next = NCRCS - 10;
            write_file(s.start / "DUPES.CRC", bytes_of(ring));
        };
    };
    auto many_echo_board = [](const site &s) {
        write_site(s, board_with_long_messages(2, 40, "Out", 1000, 7, 1), {});
    };
    auto old_reply_board = [](const site &s) {
        write_site(s, small_board(), {});
        temp_dir pack;
        std::string noise;
        unsigned x = 5;
        for (int i = 0; i < 100000; i++) {
            x = x * 1103515245u + 12345u;
            noise += char(x >> 24);
        }
        write_file(pack / "ATTACH.BIN", noise);
        write_file(pack / "HUB.MSG", qwk_reply_msg({qwk_msg(10, ' ', "All", "Mary Jones", "Earlier",
                                                            {"an earlier reply"})},
                                                   "HUB"));
        if (run({bin("pkzip.exe"), (s.start / "HUB.REP").string(), "*.*"}, pack.str()).status)
            abort();
    };
    auto size_of = [](const fs::path &p, long extra) {
        return
            [p, extra](const site &s) { return rlim_t(long(fs::file_size(s.root / p)) + extra); };
    };
    // The old size and a share of what a run with room adds to the file.
    auto share_of_growth = [](const fs::path &p, double share) {
        return [p, share](const site &s) {
            site clean(s);
            if (clean.lobrax("IMPORT").status != 0) abort();
            auto was = fs::file_size(s.root / p), now = fs::file_size(clean.root / p);
            return rlim_t(double(was) + double(now - was) * share);
        };
    };
    const std::string TXT_MSG = "\nDisk write error: Conference TXT file\n\n";
    const std::string PTR_MSG = "Disk write error: Conference PTR file\n\n";
    std::vector<disk_case> cases = {
        {"text, first entry", "IMPORT", big_text_board, size_of("kestal/MWORK/M0001.TXT", 1),
         TXT_MSG},
        {"text, second entry", "IMPORT", big_text_board, size_of("kestal/MWORK/M0001.TXT", 150),
         TXT_MSG},
        {"text, a later entry", "IMPORT", big_text_board,
         share_of_growth("kestal/MWORK/M0001.TXT", 0.7), TXT_MSG},
        {"header, nothing of it", "IMPORT", many_headers_board,
         size_of("kestal/MWORK/M0001.PTR", 0), PTR_MSG},
        {"header, half of it", "IMPORT", many_headers_board, size_of("kestal/MWORK/M0001.PTR", 79),
         PTR_MSG},
        {"header, the second", "IMPORT", many_headers_board,
         size_of("kestal/MWORK/M0001.PTR", 158 + 100), PTR_MSG},
        {"waiting mail", "IMPORT", many_users_board, [](const site &) { return rlim_t(22000); },
         "\nDisk write error: Conference WAT file\n\n"},
        {"duplicate ring, a slot past the limit", "IMPORT", small(true),
         [](const site &) { return rlim_t(15000); }, "Disk write error: DUPES.CRC!\n\n"},
        {"duplicate ring at the start", "IMPORT", small(false),
         [](const site &) { return rlim_t(15000); }, "Disk write error: DUPES.CRC!\n\n"},
        {"reply file", "EXPORT", many_echo_board, [](const site &) { return rlim_t(20000); },
         "\nDisk write error in reply file\n\n"},
        {"reply packet", "EXPORT", old_reply_board, size_of("start/HUB.REP", 1), "Error ZIPping "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site s;
        c.build(s);
        snapshot before = take_snapshot(s.root.path);
        rlim_t limit = c.limit(s);
        run_result r = run_limited(s, c.command, limit);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        snapshot after = take_snapshot(s.root.path);
        expect_old_data_kept(before, after);
        // Nothing is cut back, since a node may have appended meanwhile: a
        // header cut by the limit stays until the next append writes over it.
        for (const auto &p : problems(s.check()))
            EXPECT_TRUE(p.rfind("MWORK/M0001.PTR: ", 0) == 0 &&
                        p.find("is not a whole number of") != std::string::npos)
                << p;
        if (std::string(c.command) == "EXPORT") {
            EXPECT_TRUE(after["start/HUB.HGH"] == before["start/HUB.HGH"]);
            if (before.count("start/HUB.REP")) {
                EXPECT_TRUE(after["start/HUB.REP"] == before["start/HUB.REP"]);
            }
        }
        // With room again, the run completes, and stores each message once.
        r = s.lobrax(c.command);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(s.check().status, 0) << s.check().out;
        if (std::string(c.command) == "IMPORT") {
            auto got = stored_subjects(s);
            EXPECT_FALSE(got.empty());
            for (const auto &[subj, n] : got) EXPECT_EQ(n, 1) << subj;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("full disk: %zu cases, %.1f s\n", cases.size(), secs);
}

// ---- Damaged board files -------------------------------------------------------------

// A problem line of the check with its numbers taken out, so that the same
// damage reads the same before and after files grow.
std::set<std::string> problem_kinds(const run_result &check) {
    std::set<std::string> out;
    for (std::string p : problems(check)) {
        std::string k;
        for (char ch : p)
            if (!isdigit(static_cast<unsigned char>(ch)) || k.empty() || k.back() != '#')
                k += isdigit(static_cast<unsigned char>(ch)) ? '#' : ch;
        out.insert(k);
    }
    return out;
}

template <typename T> void change_record(const fs::path &file, size_t k, void (*f)(T &)) {
    auto recs = read_records<T>(file);
    f(recs.at(k - 1));
    write_records(file, recs);
}

void cut_file(const fs::path &file, long by) {
    fs::resize_file(file, uintmax_t(long(fs::file_size(file)) + by));
}

struct damage_case {
    const char *name;
    std::function<void(const site &)> damage;
    std::string import_msg, export_msg; // "" : the run completes
    // The message of conference 1 whose text is not in its file yet: the
    // export of the conference stops before it (0: none does).
    int waits = 0;
};

TEST(Faults, DamagedBoardFilesGiveAMessageOrASoundSkipNeverACrash) {
    auto t0 = std::chrono::steady_clock::now();
    short_retry retry;
    // A sanitizer's report must not pass for the exit status 1 of a message.
    setenv("ASAN_OPTIONS", "detect_leaks=0:exitcode=86", 1);
    setenv("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1", 1);
    auto txt = [](const site &s) { return s.mwork() / "M0001.TXT"; };
    auto ptr = [](const site &s) { return s.mwork() / "M0001.PTR"; };
    auto idx = [](const site &s) { return s.mwork() / "M0001.IDX"; };
    auto set_user_index = [](const site &s, int16_t n) {
        auto ui = read_records<userindex>(s.mwork() / "USERS.IDX");
        for (auto &e : ui)
            if (e.crc == crc32("Mary Jones")) e.n = n;
        write_records(s.mwork() / "USERS.IDX", ui);
    };
    std::vector<damage_case> cases = {
        {"MCONF.DAT cut inside its last record",
         [](const site &s) { cut_file(s.mwork() / "MCONF.DAT", -50); },
         "2 is an invalid local conference!", "2 is an invalid local conference!"},
        {"MCONF.DAT empty", [](const site &s) { write_file(s.mwork() / "MCONF.DAT", ""); },
         "1 is an invalid local conference!", "1 is an invalid local conference!"},
        {"SYSDAT1.DAT short of its record",
         [](const site &s) { cut_file(s.kestal / "SYSDAT1.DAT", -156); },
         "\nDisk read error: SYSDAT1.DAT\n\n", "\nDisk read error: SYSDAT1.DAT\n\n"},
        {"header offset past the end of its text",
         [&](const site &s) {
             auto recs = read_records<messptr>(ptr(s));
             recs[1].offset = int32_t(fs::file_size(txt(s)) + 1000);
             write_records(ptr(s), recs);
         },
         "", "", 2},
        {"header offset negative",
         [&](const site &s) {
             change_record<messptr>(ptr(s), 2, [](messptr &m) { m.offset = -7; });
         },
         "", ""},
        {"header offset inside an entry",
         [&](const site &s) {
             change_record<messptr>(ptr(s), 2, [](messptr &m) { m.offset += 3; });
         },
         "", ""},
        {"text entry longer than its file",
         [&](const site &s) {
             std::string t = read_file(txt(s));
             size_t at = size_t(read_records<messptr>(ptr(s)).back().offset);
             t[at] = char(0xF0);
             t[at + 1] = char(0x7F);
             write_file(txt(s), t);
         },
         "", "", 3},
        {"index numbers out of order",
         [&](const site &s) {
             auto recs = read_records<messidx>(idx(s));
             std::swap(recs[0].number, recs[2].number);
             write_records(idx(s), recs);
         },
         "", ""},
        {"index without the last header's record", [&](const site &s) { cut_file(idx(s), -16); },
         "", ""},
        {"index longer than the headers",
         [&](const site &s) {
             auto recs = read_records<messidx>(idx(s));
             recs.push_back({0, 0, 99, 0});
             write_records(idx(s), recs);
         },
         "", ""},
        {"headers cut inside a record", [&](const site &s) { cut_file(ptr(s), 50); }, "", ""},
        {"highest below the last number",
         [](const site &s) {
             change_record<messconf>(s.mwork() / "MCONF.DAT", 1,
                                     [](messconf &m) { m.highest = 1; });
         },
         "", ""},
        {"user index past USERS.DAT", [&](const site &s) { set_user_index(s, 500); }, "", ""},
        {"user index at record -3", [&](const site &s) { set_user_index(s, -3); }, "", ""},
        {"USERS.DAT cut inside a record",
         [](const site &s) { cut_file(s.mwork() / "USERS.DAT", -156); }, "", ""},
        {"waiting-mail file shorter than the users",
         [](const site &s) { write_file(s.mwork() / "M0001.WAT", std::string(2, '\0')); }, "", ""},
        {"duplicate ring cut, its next out of range",
         [](const site &s) {
             write_file(s.start / "DUPES.CRC", std::string("\x9f\x86\x01\x00\x07\x07\x07", 7));
         },
         "", ""},
        {"more high pointers than conferences",
         [](const site &s) { write_records(s.start / "HUB.HGH", std::vector<int32_t>(5, 0)); }, "",
         ""},
    };
    site tmpl;
    write_site(tmpl, small_board(), packet_of({1, 1, 2, 1}));
    for (const auto &c : cases) {
        for (const char *command : {"IMPORT", "EXPORT"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            site s(tmpl);
            c.damage(s);
            snapshot before = take_snapshot(s.root.path);
            auto kinds_before = problem_kinds(s.check());
            run_result r = s.lobrax(command);
            const std::string &msg = std::string(command) == "IMPORT" ? c.import_msg : c.export_msg;
            if (msg.empty()) {
                EXPECT_EQ(r.status, 0) << r.out;
            } else {
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_NE(r.out.find(msg), std::string::npos) << r.out;
            }
            // No damage is made worse, none is added, and nothing is written
            // where no record is: the record files of fixed records keep their
            // size, a waiting-mail file holds no count past the users.
            auto kinds_after = problem_kinds(s.check());
            for (const auto &k : kinds_after)
                EXPECT_TRUE(kinds_before.count(k)) << "new problem: " << k;
            snapshot after = take_snapshot(s.root.path);
            for (const char *f : {"kestal/MWORK/USERS.DAT", "kestal/MWORK/USERS.IDX",
                                  "kestal/MWORK/MCONF.DAT", "kestal/SYSDAT1.DAT"})
                EXPECT_EQ(after[f].size(), before[f].size()) << f;
            size_t users = before["kestal/MWORK/USERS.DAT"].size() / sizeof(usedata);
            for (const char *f : {"kestal/MWORK/M0001.WAT", "kestal/MWORK/M0002.WAT"})
                EXPECT_LE(after[f].size(), std::max(before[f].size(), 2 * users)) << f;
            if (std::string(command) == "IMPORT" && r.status == 0) {
                auto got = stored_subjects(s);
                for (int i = 1; i <= 4; i++) EXPECT_EQ(got["P" + std::to_string(i)], 1) << i;
            }
            // Every message goes out (in both conferences) but those from
            // a text not yet written on, unless reset.exe was called first
            // to bring the high pointers up to date.
            if (std::string(command) == "EXPORT" && r.status == 0 &&
                r.out.find("Calling Reset") == std::string::npos) {
                auto sent = reply_subjects(s, "damaged");
                for (int i = 0; i < 3; i++)
                    EXPECT_EQ(sent["Old " + std::to_string(i)], c.waits && i + 1 >= c.waits ? 1 : 2)
                        << i;
                if (c.waits) {
                    EXPECT_NE(r.out.find("Warning: conference 1 (Echo 1): message " +
                                         std::to_string(c.waits) + " is not sent"),
                              std::string::npos)
                        << r.out;
                }
            }
        }
    }
    unsetenv("UBSAN_OPTIONS");
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("damaged boards: %zu cases x 2 commands, %.1f s\n", cases.size(), secs);
}

// ---- Failed system calls, in the run itself ---------------------------------------
//
// The platform's system calls go through its table, so the Nth write, pwrite,
// fsync, rename or lock of a run can fail with a chosen errno without a tracer, on
// any architecture. The run goes on in a forked copy of this test (its
// descriptors and locks end with it), fatal() brought back by fatal_jump.

struct faulted {
    int raw = -1;      // the copy's status: 64 + the run's when the fault came, 128 + a signal
    int status = -1;   // the run's exit status, 1 for a fatal error
    bool came = false; // the call failed as asked (the run made that many)
    std::string out;
};

// The run in a forked copy of this test, with arm() setting its faults
// before it starts and came() saying afterwards whether they came.
faulted run_faulted(const site &s, const char *what, const std::function<void()> &arm,
                    const std::function<bool()> &came_fn) {
    fs::path out = s.root.path / "faulted.out";
    int st = run_driver_copy(s, what, out, arm, [&](int status) {
        bool came = came_fn();
        os_fault_clear();
        return (came ? 64 : 0) + (status & 63);
    });
    faulted f;
    f.raw = st;
    f.status = st & 63;
    f.came = (st & 64) != 0;
    f.out = read_file(out);
    return f;
}

struct call_fault {
    const char *call;
    int err;
    bool persistent = false; // every call from the nth on fails
};

faulted run_faulted(const site &s, const char *what, const call_fault &row, long nth) {
    return run_faulted(
        s, what, [&] { os_fault_inject(row.call, nth, row.err, row.persistent); },
        [] { return !os_fault_pending(); });
}

// Every write, pwrite, sync, rename and lock (fcntl, flock) of the run: the
// streams' bytes, the record files, the ring, the hand-off, the report. A
// refused lock is retried, so it fails from then on to end the run.
const std::vector<call_fault> import_faults = {
    {"write", ENOSPC}, {"pwrite", ENOSPC}, {"pwrite", EIO},       {"fsync", EIO},
    {"rename", EIO},   {"fcntl", EAGAIN, true}, {"flock", EAGAIN, true}};
// The export's own calls; its packet is made, synced and renamed by
// pkzip.exe, the pointers by reset.exe, each a program of its own.
const std::vector<call_fault> export_faults = {
    {"write", ENOSPC}, {"pwrite", ENOSPC}, {"pwrite", EIO}, {"fcntl", EAGAIN, true},
    {"flock", EAGAIN, true}};

// Runs flow on a copy of tmpl with each call of each row failing in turn, the
// first, the second and so on until the run makes fewer; judge sees each.
template <typename Judge>
void each_failed_call(const site &tmpl, const char *flow, const std::vector<call_fault> &rows,
                      Judge judge) {
    for (const call_fault &row : rows) {
        long n = 1;
        for (;; n++) {
            site s(tmpl);
            faulted f = run_faulted(s, flow, row, n);
            std::string at = std::string(row.call) + " " + std::to_string(n) + " failing with " +
                             strerror(row.err) + ":\n" + f.out;
            if (!f.came) {
                EXPECT_EQ(f.status, 0) << at;
                break;
            }
            judge(s, f, at);
        }
        EXPECT_GT(n, 1) << flow << " made no " << row.call;
        printf("%s: %s failing with %s at each of %ld calls\n", flow, row.call, strerror(row.err),
               n - 1);
    }
}

TEST(Faults, ImportWithAFailedCallLeavesASoundBoardAndTheRerunStoresEachMessageOnce) {
    short_retry retry;
    site tmpl;
    write_site(tmpl, small_board(), packet_of({1, 1, 2}));
    auto each_once = [](const site &s, const std::string &at) {
        auto got = stored_subjects(s);
        for (int i = 1; i <= 3; i++)
            EXPECT_EQ(got["P" + std::to_string(i)], 1) << "P" << i << " after " << at;
    };
    each_failed_call(tmpl, "IMPORT", import_faults,
                     [&](site &s, const faulted &f, const std::string &at) {
                         // A failed call ends the run loudly, or (the directory's sync after a
                         // rename, which is done by then) leaves it whole.
                         if (f.status == 0) {
                             EXPECT_EQ(s.check().status, 0) << at;
                             each_once(s, at);
                         } else {
                             EXPECT_EQ(f.status, 1) << at;
                             expect_stopped_store_only(s.check(), false, at);
                         }
                         run_result r = s.lobrax("IMPORT");
                         ASSERT_EQ(r.status, 0) << at << r.out;
                         run_result c = s.check();
                         EXPECT_EQ(c.status, 0) << "rerun after " << at << c.out;
                         each_once(s, at);
                     });
}

TEST(Faults, ExportWithAFailedCallLeavesTheBoardAndTheRerunSendsEachMessage) {
    short_retry retry;
    site tmpl;
    write_site(tmpl, small_board(), {});
    ASSERT_TRUE(earlier_reply(tmpl));
    snapshot board = take_snapshot(tmpl.kestal);
    std::vector<std::string> subjects = {"Old 0", "Old 1", "Old 2"};
    each_failed_call(tmpl, "EXPORT", export_faults,
                     [&](site &s, const faulted &f, const std::string &at) {
                         // A failed call ends the run loudly, or (a lock let go, which
                         // the close lets go anyway) leaves the export whole.
                         bool whole = f.status == 0;
                         EXPECT_EQ(f.status, whole ? 0 : 1) << at;
                         EXPECT_EQ(take_snapshot(s.kestal), board) << at;
                         // A packet made but not handed off is sent again with the rerun's.
                         bool made = f.out.find("The reply packet is made") != std::string::npos;
                         auto before = reply_subjects(s, "before");
                         run_result r = s.lobrax("EXPORT");
                         ASSERT_EQ(r.status, 0) << at << r.out;
                         EXPECT_EQ(take_snapshot(s.kestal), board) << at;
                         auto sent = reply_subjects(s, "after");
                         EXPECT_EQ(sent["Earlier"], 1) << at;
                         for (const std::string &subject : subjects) {
                             EXPECT_EQ(before[subject], made || whole ? 2 : 0)
                                 << subject << ", " << at;
                             EXPECT_EQ(sent[subject], made && !whole ? 4 : 2)
                                 << subject << ", " << at;
                         }
                     });
}

// The export reads the board and writes only its own files: with every call
// recorded, none that changes a file (a write, a rename, a removal ...) is
// made on a file of the board.
TEST(Faults, ExportChangesNoBoardFile) {
    short_retry retry;
    site s;
    write_site(s, small_board(), {});
    const fs::path board = fs::weakly_canonical(s.kestal);
    fs::path found = s.root.path / "board-writes.txt";
    size_t seen_board = 0;
    faulted f = run_faulted(
        s, "EXPORT", [] { os_record_start(); },
        [&] {
            const std::set<std::string> changing = {"write",     "pwrite", "ftruncate", "rename",
                                                    "renameat2", "unlink", "link",      "linkat",
                                                    "mkdir",     "fchmod"};
            std::string out;
            for (const os_call_record &c : os_record_stop()) {
                if (c.path.empty()) continue;
                fs::path p = fs::weakly_canonical(s.start / c.path);
                std::string rel = p.lexically_relative(board).string();
                if (rel.empty() || rel.rfind("..", 0) == 0) continue;
                seen_board++;
                if (changing.count(c.call)) out += c.call + " " + c.path + "\n";
            }
            write_file(found, out);
            return seen_board > 0; // the board was read at all
        });
    EXPECT_EQ(f.status, 0) << f.out;
    EXPECT_TRUE(f.came) << "no call on a board file recorded";
    EXPECT_EQ(read_file(found), "");
}

// ---- The record of packets imported ------------------------------------------------
//
// The import of a packet of more messages than the ring remembers, stopped
// at the write of its record (killed, or a call of it failing), then the
// rerun, at once or after an export (whose reset.exe drops from the
// hand-off what lies below the pointers): each message is stored once,
// and a stop before the record's rename leaves the record as it was.

// The record's temporary HUB.PK$ is synced, then renamed into place: at
// either call the run is killed (before it, or after the rename), or the
// call fails.
enum record_stop { RECORD_CALL_FAILS, KILLED_BEFORE, KILLED_AFTER };
record_stop record_stop_mode;
bool record_call_met;

bool is_record_temp(const std::string &path) {
    return path.size() >= 8 && path.compare(path.size() - 8, 8, "/HUB.PK$") == 0;
}
int stop_at_record(int err) {
    record_call_met = true;
    if (record_stop_mode == KILLED_BEFORE) kill(getpid(), SIGKILL);
    errno = err;
    return -1;
}
int record_fsync(int fd) {
    if (!is_record_temp(fd_path(getpid(), fd))) return fsync(fd);
    return stop_at_record(EIO);
}
int record_rename(const char *from, const char *to) {
    if (!is_record_temp(from)) return rename(from, to);
    if (record_stop_mode != KILLED_AFTER) return stop_at_record(EIO);
    int r = rename(from, to);
    record_call_met = true;
    kill(getpid(), SIGKILL);
    return r;
}

TEST(Faults, ImportStoppedAtItsPacketRecordStoresEachMessageOnceOnTheRerun) {
    short_retry retry;
    std::vector<int> confs;
    for (int i = 0; i < 6000; i++) confs.push_back(1 + i % 2);
    site tmpl;
    write_site(tmpl, small_board(), packet_of(confs, 1));
    // A packet recorded earlier: a stop before the rename leaves this line alone.
    const std::string earlier = std::string("4242 ") + std::string(64, 'a') + " 20260101-120000";
    write_file(tmpl.start / "HUB.PKT", earlier + "\n");
    auto record_of = [](const site &s) { // its lines that name packets
        std::vector<std::string> lines;
        std::istringstream in(read_file(s.start / "HUB.PKT"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#') lines.push_back(line);
        return lines;
    };

    struct stop_case {
        const char *what;
        const char *call;
        record_stop stop;
        bool recorded; // the record names the packet after the stop
    };
    const stop_case cases[] = {
        {"killed before its sync", "fsync", KILLED_BEFORE, false},
        {"killed before its rename", "rename", KILLED_BEFORE, false},
        {"killed right after its rename", "rename", KILLED_AFTER, true},
        {"its sync failing", "fsync", RECORD_CALL_FAILS, false},
        {"its rename failing", "rename", RECORD_CALL_FAILS, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        site stopped(tmpl);
        os_syscall_fn fn = strcmp(c.call, "fsync") == 0
                               ? reinterpret_cast<os_syscall_fn>(&record_fsync)
                               : reinterpret_cast<os_syscall_fn>(&record_rename);
        record_stop_mode = c.stop;
        faulted f = run_faulted(
            stopped, "IMPORT", [&] { os_syscall_set(c.call, fn); },
            [] { return record_call_met; });
        bool killed = c.stop != RECORD_CALL_FAILS;
        EXPECT_EQ(f.raw, killed ? 128 + SIGKILL : 64 + 1) << f.out;
        if (!killed) {
            EXPECT_NE(f.out.find("Unable to write " + (stopped.start / "HUB.PKT").string()),
                      std::string::npos)
                << f.out;
        }
        auto record = record_of(stopped);
        ASSERT_EQ(record.size(), c.recorded ? 2u : 1u);
        EXPECT_EQ(record[0], earlier);

        for (bool export_first : {false, true}) {
            SCOPED_TRACE(export_first ? "export first" : "the rerun at once");
            site s(stopped);
            if (export_first) {
                ASSERT_EQ(s.lobrax("EXPORT").status, 0);
            }
            run_result r = s.lobrax("IMPORT");
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find(c.recorded ? "was imported before"
                                            : "Stored 0 messages, 6000 duplicates"),
                      std::string::npos)
                << r.out;
            auto got = stored_subjects(s);
            EXPECT_EQ(got.size(), 6000u);
            int not_once = 0;
            for (const auto &[subject, n] : got) not_once += n != 1;
            EXPECT_EQ(not_once, 0) << "messages not stored exactly once";
            auto now = record_of(s);
            ASSERT_EQ(now.size(), 2u);
            EXPECT_EQ(now[0], earlier);
            EXPECT_FALSE(fs::exists(s.start / "HUB.PK$"));
            EXPECT_EQ(s.check().status, 0) << s.check().out;
        }
    }
}

// ---- A conference's files synced as the walk closes them ----------------------------
//
// The sync of a conference's text, header or index file failing ends the run
// with the file's full path and the cause; the rerun stores each message once.

std::string close_sync_suffix; // the file whose every fsync fails
int close_sync_fsync(int fd) {
    const std::string p = fd_path(getpid(), fd);
    if (p.size() < close_sync_suffix.size() ||
        p.compare(p.size() - close_sync_suffix.size(), close_sync_suffix.size(),
                  close_sync_suffix) != 0)
        return fsync(fd);
    errno = EIO;
    return -1;
}

TEST(Faults, AConferenceFileWhoseSyncFailsIsNamedWithTheCause) {
    short_retry retry;
    site tmpl;
    write_site(tmpl, small_board(), packet_of({1, 1, 2}));
    for (const char *kind : {"TXT", "PTR", "IDX"}) {
        SCOPED_TRACE(kind);
        site s(tmpl);
        const std::string name = std::string("M0001.") + kind;
        close_sync_suffix = "/MWORK/" + name;
        faulted f = run_faulted(
            s, "IMPORT",
            [] { os_syscall_set("fsync", reinterpret_cast<os_syscall_fn>(&close_sync_fsync)); },
            [] { return true; });
        EXPECT_EQ(f.status, 1) << f.out;
        const std::string file = fs::weakly_canonical(s.mwork() / name).string();
        EXPECT_NE(f.out.find(std::string("\nDisk write error: Conference ") + kind + " file\n\n" +
                             file + ": " + strerror(EIO) + "\n"),
                  std::string::npos)
            << f.out;
        run_result r = s.lobrax("IMPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(s.check().status, 0) << s.check().out;
        auto got = stored_subjects(s);
        for (int i = 1; i <= 3; i++) EXPECT_EQ(got["P" + std::to_string(i)], 1) << "P" << i;
    }
}

} // namespace
