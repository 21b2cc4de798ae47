// The import and the export running beside several board nodes (node_sim, real
// processes on the same files, the same share-aware layer and unit locks).
// Afterwards everything each of them stored must be in the base exactly once,
// numbered in order, with every counter equal to what was stored.
#include <gtest/gtest.h>

#include "gen_board.h"
#include "qwk_blocks.h"
#include "os.h"
#include "test_util.h"

#include <chrono>
#include <fcntl.h>
#include <map>
#include <regex>
#include <set>

namespace {

using namespace tu;

constexpr int NCONF = 3;
constexpr int NODES = 4;
constexpr int ROUNDS = 3;
constexpr int POSTS = 2;     // per conference and round
constexpr int PAUSE_MS = 15; // at most, between a node's steps
constexpr int PACKET = 300;
constexpr int RUN = 25; // packet messages in a row for one conference

const std::vector<std::string> USERS = {"John Smith", "Mary Jones", "Bob Brown",
                                        "Ann Green",  "Cy Twombly", "Di Prince"};

struct stored_msg {
    int conf;
    messptr ptr;
    std::string text;
};

struct node_log {
    struct post {
        int conf;
        long number;
        int from, to;
        long long ms; // CLOCK_MONOTONIC
        std::string subject;
    };
    std::vector<post> posts;
    std::map<int, int> user_updates;
    int waited = 0;
};

node_log read_log(const fs::path &p) {
    node_log l;
    std::istringstream in(read_file(p));
    std::string word;
    while (in >> word) {
        if (word == "post") {
            node_log::post x;
            in >> x.conf >> x.number >> x.from >> x.to >> x.ms;
            std::getline(in, x.subject);
            x.subject.erase(0, 1);
            l.posts.push_back(x);
        } else if (word == "user") {
            int n;
            in >> n;
            l.user_updates[n]++;
        } else if (word == "waited") {
            in >> l.waited;
        } else {
            std::string rest;
            std::getline(in, rest);
        }
    }
    return l;
}

struct board {
    temp_dir root;
    fs::path start, kestal, mwork;

    board() {
        start = root / "start";
        kestal = root / "kestal";
        mwork = kestal / "MWORK";
        gen_board b;
        for (int c = 1; c <= NCONF; c++) b.confs.push_back({"Echo " + std::to_string(c), 1});
        for (const auto &u : USERS) b.users.push_back({u});
        for (int c = 1; c <= NCONF; c++)
            for (int i = 0; i < 4; i++)
                b.messages.push_back({c,
                                      0,
                                      "01/15/95 12:00",
                                      USERS[size_t(i)],
                                      USERS[size_t(i + 1)],
                                      "Old " + std::to_string(i),
                                      {"an old message"}});
        write_board(kestal, b);
        // One conference's waiting-mail file starts empty, so the marks of the
        // import and of the nodes extend it at the same time.
        write_file(mwork / "M0002.WAT", "");

        gen_hub_cfg cfg;
        cfg.kestal = kestal.string();
        cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
        for (int c = 1; c <= NCONF; c++) cfg.confs.push_back({c, 10 * c, 0});
        write_hub_cfg(start / "HUB.CFG", cfg);
        write_records(start / "HUB.HGH", std::vector<int32_t>(NCONF, 0));

        // Runs of messages per conference, so the import opens each text file
        // several times; senders and addressees are board users (in the hub's
        // capitals) and strangers.
        std::vector<qwk_msg> msgs;
        for (int i = 1; i <= PACKET; i++) {
            qwk_msg m;
            m.conf = int16_t(10 * (1 + (i - 1) / RUN % NCONF));
            m.from = i % 7 == 0 ? "FAR AWAY" : USERS[size_t(i) % USERS.size()];
            m.to = i % 5 == 0 ? "ALL" : USERS[size_t(i * 3 + 1) % USERS.size()];
            for (char &ch : m.from) ch = char(toupper(ch));
            m.subject = "P" + std::to_string(i);
            m.lines = {"Packet message " + std::to_string(i), "from the hub, line two",
                       std::string(size_t(i % 90), '=')};
            // A body of some length, so that the import works a while on each.
            unsigned x = unsigned(i);
            for (int l = 0; l < 30; l++) {
                std::string line;
                for (int w = 0; w < 10; w++) {
                    x = x * 1103515245u + 12345u;
                    line += std::string(1 + (x >> 16) % 7, char('a' + (x >> 8) % 26)) + ' ';
                }
                m.lines.push_back(line);
            }
            msgs.push_back(m);
        }
        write_qwk(start / "HUB.QWK", msgs);
    }

    std::vector<pid_t> start_nodes(int phase, const fs::path &wait_for_file) {
        std::vector<pid_t> pids;
        for (int n = 1; n <= NODES; n++) {
            fs::path log = root / ("node" + std::to_string(phase) + "_" + std::to_string(n));
            std::vector<std::string> argv = {bin("node_sim"),
                                             kestal.string(),
                                             std::to_string(phase * 10 + n),
                                             std::to_string(ROUNDS),
                                             log.string() + ".log",
                                             "--confs",
                                             "1,2,3",
                                             "--posts",
                                             std::to_string(POSTS),
                                             "--pause",
                                             std::to_string(PAUSE_MS)};
            if (!wait_for_file.empty()) {
                argv.push_back("--wait-for");
                argv.push_back(wait_for_file.string());
            }
            pids.push_back(start_into(argv, root.path, log.string() + ".out"));
        }
        return pids;
    }

    std::vector<stored_msg> conference(int c) {
        char name[16];
        snprintf(name, sizeof name, "M%04d", c);
        auto ptr = read_records<messptr>(mwork / (std::string(name) + ".PTR"));
        std::vector<stored_msg> out;
        if (!inbuffer) ensure_text_buffers();
        FILE *f = fopen((mwork / (std::string(name) + ".TXT")).c_str(), "rb");
        for (const auto &p : ptr) {
            stored_msg s{c, p, "<undecodable>"};
            if (f && expand_text(f, p.offset)) s.text.assign(outbuffer, size_t(olength));
            out.push_back(s);
        }
        if (f) fclose(f);
        return out;
    }
};

std::string field(const char *p, size_t n) {
    return std::string(p, strnlen(p, n));
}

// One import beside busy nodes, then one export beside others, on a fresh
// board, checked whole; *overlap: the node posts stored while the import ran.
void import_and_export_beside_nodes(int *overlap) {
    auto t0 = std::chrono::steady_clock::now();
    board b;
    // Phase 1: the import, with the nodes starting as soon as it has unpacked
    // its packet. Phase 2: the export, with a second set of nodes.
    pid_t imp = start_into({bin("lobrax"), "IMPORT", "HUB"}, b.start, b.root / "import.out");
    auto nodes = b.start_nodes(1, b.start / "WORK" / "MESSAGES.DAT");
    int st = wait_child(imp);
    ASSERT_EQ(st, 0) << read_file(b.root / "import.out");
    auto t_import = std::chrono::steady_clock::now();
    auto ms = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    long long import_from = ms(t0), import_to = ms(t_import);
    for (pid_t p : nodes) EXPECT_EQ(wait_child(p), 0);

    auto nodes2 = b.start_nodes(2, {});
    pid_t exp = start_into({bin("lobrax"), "EXPORT", "HUB"}, b.start, b.root / "export.out");
    EXPECT_EQ(wait_child(exp), 0) << read_file(b.root / "export.out");
    for (pid_t p : nodes2) EXPECT_EQ(wait_child(p), 0);
    for (int ph = 1; ph <= 2; ph++)
        for (int n = 1; n <= NODES; n++) {
            std::string out = read_file(
                b.root / ("node" + std::to_string(ph) + "_" + std::to_string(n) + ".out"));
            // A node that waits long for a file the import holds says so; that
            // is how sharing works, and how long it lasts is the machine's.
            static const std::regex waiting("\nWaiting for [^\n]* \\(held by another "
                                            "program\\)\\.\\.\\.\n");
            EXPECT_EQ(std::regex_replace(out, waiting, ""), "") << "node " << ph << "_" << n;
        }

    run_result check = run({bin("lobrax-inspect"), "check", b.kestal.string()}, b.root.str());
    EXPECT_EQ(check.status, 0) << check.out;

    // What the nodes say they stored.
    std::vector<node_log> logs;
    int waited = 0;
    for (int ph = 1; ph <= 2; ph++)
        for (int n = 1; n <= NODES; n++) {
            logs.push_back(read_log(
                b.root / ("node" + std::to_string(ph) + "_" + std::to_string(n) + ".log")));
            waited += logs.back().waited;
        }
    std::map<std::string, node_log::post> node_posts; // by subject
    std::map<int, int> user_updates;
    int during_import = 0;
    for (const auto &l : logs) {
        EXPECT_EQ(l.posts.size(), size_t(ROUNDS * NCONF * POSTS));
        for (const auto &p : l.posts) during_import += p.ms >= import_from && p.ms <= import_to;
        for (const auto &p : l.posts) EXPECT_TRUE(node_posts.emplace(p.subject, p).second);
        for (auto [u, n] : l.user_updates) user_updates[u] += n;
    }

    auto mc = read_records<messconf>(b.mwork / "MCONF.DAT");
    auto users = read_records<usedata>(b.mwork / "USERS.DAT");
    std::set<int> imported;
    std::map<std::string, int> from_count;
    std::map<std::pair<int, std::string>, int> to_count;
    long total = 0, node_found = 0, interleaved = 0;
    for (int c = 1; c <= NCONF; c++) {
        auto msgs = b.conference(c);
        auto idx = read_records<messidx>(b.mwork / ("M000" + std::to_string(c) + ".IDX"));
        ASSERT_EQ(idx.size(), msgs.size()) << c;
        // Numbers are given one by one and each once: exactly 1..highest, in order.
        for (size_t k = 0; k < msgs.size(); k++) {
            EXPECT_EQ(+msgs[k].ptr.number, long(k + 1)) << "conference " << c << " record " << k;
            EXPECT_EQ(+idx[k].number, +msgs[k].ptr.number);
        }
        EXPECT_EQ(+mc[size_t(c - 1)].highest, long(msgs.size())) << c;
        bool last_was_node = false;
        for (size_t k = 0; k < msgs.size(); k++) {
            const auto &m = msgs[k];
            std::string subj = field(m.ptr.subject, sizeof m.ptr.subject);
            ASSERT_NE(m.text, "<undecodable>") << c << " " << subj;
            bool from_node = false;
            if (k < 4) {
                EXPECT_EQ(subj, "Old " + std::to_string(k));
            } else if (subj[0] == 'P') {
                int i = std::stoi(subj.substr(1));
                EXPECT_TRUE(imported.insert(i).second) << "imported twice: " << subj;
                EXPECT_EQ(c, 1 + (i - 1) / RUN % NCONF) << subj;
                EXPECT_EQ(m.text.substr(0, 15 + std::to_string(i).size()),
                          "Packet message " + std::to_string(i));
            } else {
                auto it = node_posts.find(subj);
                ASSERT_NE(it, node_posts.end()) << "a stranger in conference " << c << ": " << subj;
                EXPECT_EQ(it->second.conf, c);
                EXPECT_EQ(it->second.number, long(m.ptr.number)) << subj;
                EXPECT_NE(m.text.find(subj), std::string::npos) << subj;
                node_found++;
                from_node = true;
            }
            if (k > 4 && from_node != last_was_node) interleaved++;
            last_was_node = from_node;
            from_count[field(m.ptr.from, sizeof m.ptr.from)]++;
            to_count[{c, field(m.ptr.to, sizeof m.ptr.to)}]++;
            total++;
        }
    }
    EXPECT_EQ(imported.size(), size_t(PACKET));
    EXPECT_EQ(node_found, long(node_posts.size()));

    // Counters: the board's message count, each user's messages (the old
    // ones were counted by nobody), each user's node updates, and the
    // waiting mail of each user in each conference.
    auto sys = read_records<systemdata1>(b.kestal / "SYSDAT1.DAT");
    EXPECT_EQ(+sys[0].mtoday, total - 4 * NCONF);
    for (size_t u = 0; u < USERS.size(); u++) {
        int old_from = u < 4 ? NCONF : 0;
        EXPECT_EQ(+users[u].messages, from_count[USERS[u]] - old_from) << USERS[u];
        EXPECT_EQ(+users[u].timeson, user_updates[int(u + 1)]) << USERS[u];
    }
    for (int c = 1; c <= NCONF; c++) {
        auto wat = read_records<int16_t>(b.mwork / ("M000" + std::to_string(c) + ".WAT"));
        wat.resize(USERS.size(), 0);
        for (size_t u = 0; u < USERS.size(); u++) {
            int lost_old = c == 2 && u >= 1 && u <= 4 ? 1 : 0; // the emptied file's old marks
            EXPECT_EQ(+wat[u], to_count[std::make_pair(c, USERS[u])] - lost_old)
                << "conference " << c << " " << USERS[u];
        }
    }

    // The export sent network messages only, each one once, all from the board.
    fs::path unpacked = b.root / "rep";
    std::string msg = unpack(b.start / "HUB.REP", unpacked, "HUB.MSG");
    ASSERT_GT(msg.size(), 128u);
    std::set<std::string> sent;
    for (size_t at = 128; at + 128 <= msg.size();) {
        PCB12_Header h;
        memcpy(&h, msg.data() + at, 128);
        std::string subj = field(h.Subj, 25);
        subj.erase(subj.find_last_not_of(' ') + 1);
        EXPECT_TRUE(sent.insert(subj).second) << subj;
        EXPECT_TRUE(subj[0] == 'P' || node_posts.count(subj)) << subj;
        at += 128 * size_t(std::stoi(field(h.Blocks, 6)));
    }

    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double import_secs = std::chrono::duration<double>(t_import - t0).count();
    *overlap = during_import;
    printf("stress: %d rounds x %d nodes x 2 phases, %zu node posts (%d while the import ran), "
           "%d imported, %zu exported; %d text-file waits, %ld switches between imported and node "
           "messages; import %.1f s, all %.1f s\n",
           ROUNDS, NODES, node_posts.size(), during_import, PACKET, sent.size(), waited,
           interleaved, import_secs, secs);
}

TEST(Stress, ImportAndExportBesideBusyNodesLoseNothing) {
    // The nodes start once the import has unpacked its packet; an import
    // that ends before any of them has stored a post tests nothing of the
    // sharing, and the run is made again on a fresh board, a few times at most.
    int overlap = 0;
    for (int attempt = 1; attempt <= 3 && overlap == 0 && !HasFailure(); attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        import_and_export_beside_nodes(&overlap);
    }
    if (!HasFailure()) {
        EXPECT_GT(overlap, 0) << "no node stored a post while the import ran";
    }
}

// Two marks on a waiting-mail file too short for either: the process that
// extends it farther must not zero the other's mark. The first one is held
// (by a lock on the bytes it must fill) after it has taken the file's length,
// the way a slow disk or the scheduler may hold it.
TEST(Stress, WaitingMarksExtendingOneFileAtOnceKeepBoth) {
    board b;
    fs::path wat = b.mwork / "M0001.WAT";
    write_file(wat, "");
    FILE *f = os_shared_open(wat.c_str(), "r+b", SH_DENYNO);
    ASSERT_NE(f, nullptr);
    // Users 6 and 2: their counts are at bytes 10 and 2; the first must fill 0-9.
    ASSERT_TRUE(os_lock(f, 4, 6));
    auto mark = [&](int to) {
        fs::path log = b.root / ("mark" + std::to_string(to));
        return start_into({bin("node_sim"), b.kestal.string(), "1", "0", log.string() + ".log",
                           "--mark", "1,1," + std::to_string(to)},
                          b.root.path, log.string() + ".out");
    };
    pid_t far = mark(6);
    // It holds the unit of its count while it waits for the bytes.
    for (int i = 0; i < 5000; i++) {
        if (!os_unit_lock(f, 10)) break;
        os_unit_unlock(f, 10);
        os_delay(1);
    }
    os_delay(100);
    pid_t near = mark(2);
    int st = -1;
    for (int i = 0; i < 300; i++) { // it may finish, or wait its turn
        if (waitpid(near, &st, WNOHANG) == near) break;
        os_delay(1);
    }
    os_unlock(f, 4, 6);
    EXPECT_EQ(wait_child(far), 0);
    if (st == -1) {
        EXPECT_EQ(wait_child(near), 0);
    }
    fclose(f);
    EXPECT_EQ(read_records<int16_t>(wat), (std::vector<int16_t>{0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(+read_records<usedata>(b.mwork / "USERS.DAT")[0].messages, 2);
}

} // namespace
