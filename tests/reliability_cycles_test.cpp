// Nightly cycles of two hubs on one board, beside posting nodes: each hub's
// import and export run while the other hub's runs and the nodes work on the
// same files. Every local message must reach each hub that maps its
// conference exactly once, what one hub sends must reach the other, and
// nothing may go back to the hub it came from. The runs interleave
// differently every time; what is checked holds for every interleaving.
#include <gtest/gtest.h>

#include "gen_board.h"
#include "qwk_blocks.h"
#include "test_util.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <set>

namespace {

using namespace tu;

constexpr int NCONF = 3;
constexpr int OLD = 3; // old messages per conference, older than either link
constexpr int CYCLES = 4;
constexpr int NODES = 4;     // per cycle
constexpr int ROUNDS = 4;    // per node
constexpr int PAUSE_MS = 25; // at most, between a node's steps
constexpr int PACKET = 16;   // messages per hub packet and cycle

const std::vector<std::string> USERS = {"John Smith", "Mary Jones", "Bob Brown", "Ann Green"};

// CLOCK_MONOTONIC milliseconds, as the node logs write them.
long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

struct node_post {
    int conf;
    long number;
    long long ms;
    std::string subject;
};

// The posts a node's log lists.
std::vector<node_post> read_posts(const fs::path &p) {
    std::vector<node_post> out;
    std::istringstream in(read_file(p));
    std::string word;
    while (in >> word) {
        if (word == "post") {
            node_post x;
            int from, to;
            in >> x.conf >> x.number >> from >> to >> x.ms;
            std::getline(in, x.subject);
            x.subject.erase(0, 1);
            out.push_back(x);
        } else {
            std::string rest;
            std::getline(in, rest);
        }
    }
    return out;
}

std::string field(const char *p, size_t n) {
    return std::string(p, strnlen(p, n));
}

std::string conf_file(const fs::path &mwork, int c, const char *ext) {
    char name[16];
    snprintf(name, sizeof name, "M%04d.%s", c, ext);
    return (mwork / name).string();
}

// One message of a reply packet.
struct sent_msg {
    std::string subject;
    int hub_conf;
};

std::vector<sent_msg> packet_messages(const std::string &msg) {
    std::vector<sent_msg> out;
    for (size_t at = 128; at + 128 <= msg.size();) {
        PCB12_Header h;
        memcpy(&h, msg.data() + at, 128);
        std::string subj = field(h.Subj, 25);
        subj.erase(subj.find_last_not_of(' ') + 1);
        uint16_t conf = h.Conf; // a copy: the field is packed
        out.push_back({subj, conf});
        int blocks = atoi(field(h.Blocks, 6).c_str());
        if (blocks < 1) break;
        at += 128 * size_t(blocks);
    }
    return out;
}

// The numbers a hand-off file lists, by conference.
std::map<int, std::set<int32_t>> handoff_numbers(const fs::path &p) {
    std::map<int, std::set<int32_t>> out;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream l(line);
        std::string tag;
        int conf = 0;
        int32_t first = 0, last = -1;
        if (!(l >> tag >> conf >> first >> last) || tag != "C") continue;
        for (int32_t n = first; n <= last; n++) out[conf].insert(n);
    }
    return out;
}

// One message of a hub's reply packets, and where it was found.
struct sending {
    int hub_conf;
    std::string where; // the run and the packet
};

struct hub {
    std::string id;
    fs::path start;
    std::map<int, int> confs; // local conference -> hub conference
    std::vector<int32_t> first_ptrs, last_ptrs;
    std::set<std::string> imported;                   // subjects of its packets
    std::map<std::string, std::vector<sending>> sent; // by subject
    int exports = 0, sends = 0;

    hub(std::string id_, fs::path start_, std::map<int, int> confs_)
        : id(std::move(id_)), start(std::move(start_)), confs(std::move(confs_)) {}
    bool maps(int c) const { return confs.count(c) != 0; }
    fs::path file(const char *ext) const { return start / (id + "." + ext); }
};

struct Cycles : ::testing::Test {
    temp_dir root;
    fs::path kestal = root / "kestal", mwork = kestal / "MWORK";
    hub a{"HUBA", root / "startA", {{1, 10}, {2, 20}, {3, 30}}};
    hub b{"HUBB", root / "startB", {{1, 101}, {2, 102}}};
    std::vector<std::pair<int, fs::path>> node_logs; // cycle, log
    std::map<std::string, int> runs_ended;           // "<hub> <what>" -> how many
    struct span {
        std::string run; // "<hub> <what>"
        long long from, to;
    };
    std::vector<span> spans; // when each run worked

    void SetUp() override {
        gen_board g;
        for (int c = 1; c <= NCONF; c++) g.confs.push_back({"Echo " + std::to_string(c), 1});
        for (const auto &u : USERS) g.users.push_back({u});
        // Marked for the network: only the pointers keep them from the hubs.
        for (int c = 1; c <= NCONF; c++)
            for (int i = 0; i < OLD; i++)
                g.messages.push_back({c,
                                      0,
                                      "01/15/95 12:00",
                                      USERS[size_t(i)],
                                      USERS[size_t(i + 1)],
                                      "Old " + std::to_string(c) + "-" + std::to_string(i),
                                      {"an old message"},
                                      1});
        write_board(kestal, g);
        for (hub *h : {&a, &b}) {
            gen_hub_cfg cfg;
            cfg.kestal = kestal.string();
            cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
            for (auto [local, remote] : h->confs) cfg.confs.push_back({local, remote, 0});
            write_hub_cfg(h->file("CFG"), cfg);
            // A fresh link: the old messages are not the hub's.
            h->first_ptrs.assign(NCONF, OLD);
            write_records(h->file("HGH"), h->first_ptrs);
            h->last_ptrs = h->first_ptrs;
        }
        fs::create_directories(root / "replies");
    }
    // A packet from h for the cycle, spread over the conferences h maps.
    void write_packet(hub &h, int cycle) {
        std::vector<int> remote;
        for (auto [local, r] : h.confs) remote.push_back(r);
        std::vector<qwk_msg> msgs;
        for (int i = 1; i <= PACKET; i++) {
            qwk_msg m{uint16_t(remote[size_t(i - 1) % remote.size()])};
            m.from = "FAR AWAY";
            m.to = i % 3 == 0 ? "ALL" : "JOHN SMITH";
            m.subject = h.id.substr(3) + std::to_string(cycle) + "-" + std::to_string(i);
            m.lines = {"From hub " + h.id + ", cycle " + std::to_string(cycle) + ", message " +
                           std::to_string(i),
                       "a second line"};
            msgs.push_back(m);
            h.imported.insert(m.subject);
        }
        write_qwk(h.file("QWK"), msgs);
    }

    std::vector<pid_t> start_nodes(int cycle) {
        std::vector<pid_t> pids;
        for (int n = 1; n <= NODES; n++) {
            fs::path log = root / ("node" + std::to_string(cycle) + "_" + std::to_string(n));
            node_logs.push_back({cycle, log.string() + ".log"});
            pids.push_back(start_into(
                {bin("node_sim"), kestal.string(), std::to_string(cycle * 10 + n),
                 std::to_string(ROUNDS), log.string() + ".log", "--confs", "1,2,3", "--pause",
                 std::to_string(PAUSE_MS), "--seed", std::to_string(cycle * 100 + n)},
                root.path, log.string() + ".out"));
        }
        return pids;
    }

    // The subject of every message of conference c, by number.
    std::map<int32_t, messptr> conference(int c) {
        std::map<int32_t, messptr> out;
        for (const auto &p : read_records<messptr>(conf_file(mwork, c, "PTR"))) {
            int32_t n = p.number; // a copy: the record is packed
            out[n] = p;
        }
        return out;
    }

    // A run of h has ended: its reply packet goes to the hub, and the
    // pointers and hand-off it left must pass over handled messages only.
    void run_ended(hub &h, const std::string &what, int status, const fs::path &out) {
        SCOPED_TRACE(h.id + " " + what);
        EXPECT_EQ(status, 0) << read_file(out);
        runs_ended[h.id + " " + what.substr(what.rfind(' ') + 1)]++;
        if (what.find("EXPORT") != std::string::npos && fs::exists(h.file("REP"))) {
            std::string name = h.id + "-" + std::to_string(++h.exports);
            fs::path rep = root / "replies" / (name + ".REP");
            fs::rename(h.file("REP"), rep);
            std::string msg = unpack(rep, root / "replies" / name, h.id + ".MSG");
            EXPECT_GT(msg.size(), 128u) << name;
            for (const auto &m : packet_messages(msg)) {
                h.sent[m.subject].push_back({m.hub_conf, what + " (" + name + ")"});
                h.sends++;
            }
        }
        check_pointers(h);
    }

    // Handled for h: sent to it, or stored from it.
    bool handled(const hub &h, const std::string &subject) const {
        return h.sent.count(subject) || h.imported.count(subject);
    }

    void check_pointers(hub &h) {
        auto ptrs = read_records<int32_t>(h.file("HGH"));
        auto mc = read_records<messconf>(mwork / "MCONF.DAT");
        ASSERT_EQ(ptrs.size(), size_t(NCONF));
        auto hnd = handoff_numbers(h.file("HND"));
        std::string state = "\n" + h.id + ".HND:\n" + read_file(h.file("HND"));
        for (int c = 1; c <= NCONF; c++) {
            SCOPED_TRACE("conference " + std::to_string(c));
            int32_t p = ptrs[size_t(c - 1)];
            EXPECT_LE(p, +mc[size_t(c - 1)].highest);
            EXPECT_GE(p, h.last_ptrs[size_t(c - 1)]) << "the pointer went back";
            if (!h.maps(c)) {
                EXPECT_EQ(hnd.count(c), 0u) << "a hand-off for a conference not mapped" << state;
                continue;
            }
            auto msgs = conference(c);
            auto unhandled = [&](int32_t n) -> std::string {
                auto it = msgs.find(n);
                if (it == msgs.end()) return " " + std::to_string(n) + " (not in the board)";
                std::string subj = field(it->second.subject, sizeof it->second.subject);
                return handled(h, subj) ? "" : " " + std::to_string(n) + " \"" + subj + "\"";
            };
            // Below the pointer nothing may wait, and the hand-off keeps
            // only what lies above it, and only what is handled.
            std::string passed, listed;
            for (int32_t n = h.first_ptrs[size_t(c - 1)] + 1; n <= p; n++) passed += unhandled(n);
            for (int32_t n : hnd[c]) {
                EXPECT_GT(n, p) << "the hand-off keeps a number below the pointer" << state;
                listed += unhandled(n);
            }
            EXPECT_EQ(passed, "") << "the pointer is " << p << ", over messages never sent to "
                                  << h.id << state;
            EXPECT_EQ(listed, "") << "the hand-off lists messages never sent to " << h.id << state;
        }
        h.last_ptrs = ptrs;
    }

    // Runs each hub's runs in its order, the two hubs at once, beside the
    // nodes; the next run of a hub starts as soon as its last one ends.
    void run_cycle(const std::string &label, const std::vector<std::string> &order_a,
                   const std::vector<std::string> &order_b, const std::vector<pid_t> &nodes) {
        struct lane {
            hub *h;
            std::vector<std::string> runs;
            size_t next;
            fs::path out;
            long long since;
        };
        std::vector<lane> lanes = {{&a, order_a, 0, {}, 0}, {&b, order_b, 0, {}, 0}};
        std::map<pid_t, lane *> running;
        std::set<pid_t> waiting_nodes(nodes.begin(), nodes.end());
        auto start_next = [&](lane &l) {
            if (l.next == l.runs.size()) return;
            const std::string &what = l.runs[l.next];
            l.out = root / (l.h->id + "-" + label + "-" + std::to_string(l.next) + ".out");
            l.since = now_ms();
            running[start_into({bin("lobrax"), what, l.h->id}, l.h->start, l.out)] = &l;
        };
        for (auto &l : lanes) start_next(l);
        while (!running.empty()) {
            int st = 0;
            pid_t pid = waitpid(-1, &st, 0);
            ASSERT_GT(pid, 0) << strerror(errno);
            if (waiting_nodes.erase(pid)) {
                EXPECT_EQ(exit_status(st), 0) << label << ": a node";
                continue;
            }
            auto it = running.find(pid);
            ASSERT_NE(it, running.end());
            lane &l = *it->second;
            running.erase(it);
            spans.push_back({l.h->id + " " + l.runs[l.next], l.since, now_ms()});
            run_ended(*l.h, label + " " + l.runs[l.next], exit_status(st), l.out);
            l.next++;
            start_next(l);
        }
        for (pid_t p : waiting_nodes) EXPECT_EQ(wait_child(p), 0) << label << ": a node";
    }
};

TEST_F(Cycles, TwoHubsGetEveryLocalMessageOnceAndNothingBack) {
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::string> EI = {"EXPORT", "IMPORT"}, IE = {"IMPORT", "EXPORT"};
    for (int cycle = 1; cycle <= CYCLES; cycle++) {
        write_packet(a, cycle);
        write_packet(b, cycle);
        // A alternates its order each cycle, B every two cycles: an export
        // meets the other hub's import and its export, and so does an import.
        auto nodes = start_nodes(cycle);
        run_cycle("cycle " + std::to_string(cycle), cycle % 2 ? EI : IE,
                  (cycle - 1) / 2 % 2 ? EI : IE, nodes);
        if (HasFatalFailure()) return;
    }
    // The nightly export with the board quiet: whatever waited goes now.
    run_cycle("drain", {"EXPORT"}, {"EXPORT"}, {});
    if (HasFatalFailure()) return;
    EXPECT_EQ(runs_ended, (std::map<std::string, int>{{"HUBA EXPORT", CYCLES + 1},
                                                      {"HUBA IMPORT", CYCLES},
                                                      {"HUBB EXPORT", CYCLES + 1},
                                                      {"HUBB IMPORT", CYCLES}}));

    for (const auto &[cycle, log] : node_logs)
        EXPECT_EQ(read_file(fs::path(log).replace_extension(".out")), "") << log;
    run_result check = run({bin("lobrax-inspect"), "check", kestal.string()}, root.str());
    EXPECT_EQ(check.status, 0) << check.out;

    // Where every message came from: a node, a hub (from), or the old board.
    struct origin {
        int conf;
        bool node;
        const hub *from;
        std::string what;
    };
    std::map<std::string, origin> origins;
    size_t posts = 0, beside_runs = 0;
    std::map<std::string, int> beside; // node posts by the kind of run they were stored beside
    for (const auto &[cycle, log] : node_logs) {
        auto p = read_posts(log);
        EXPECT_EQ(p.size(), size_t(ROUNDS * NCONF)) << log;
        for (const auto &x : p) {
            std::string what = "posted by a node in cycle " + std::to_string(cycle) +
                               " as number " + std::to_string(x.number);
            EXPECT_TRUE(origins.emplace(x.subject, origin{x.conf, true, nullptr, what}).second)
                << x.subject;
        }
        posts += p.size();
        for (const auto &x : p) {
            std::set<std::string> runs;
            for (const auto &s : spans)
                if (x.ms >= s.from && x.ms <= s.to) runs.insert(s.run);
            for (const auto &r : runs) beside[r]++;
            beside_runs += !runs.empty();
        }
    }
    // What the test is for: each kind of run of each hub met nodes at work.
    EXPECT_EQ(beside.size(), 4u) << "node posts beside runs: " << testing::PrintToString(beside);
    auto mc = read_records<messconf>(mwork / "MCONF.DAT");
    std::map<std::string, int> stored;
    for (int c = 1; c <= NCONF; c++)
        for (const auto &[n, m] : conference(c)) {
            std::string subj = field(m.subject, sizeof m.subject);
            stored[subj]++;
            if (subj.rfind("Old ", 0) == 0) origins[subj] = {c, false, nullptr, "an old message"};
            for (const hub *h : {&a, &b})
                if (h->imported.count(subj))
                    origins[subj] = {c, false, h,
                                     "imported from " + h->id + " as number " + std::to_string(n)};
        }
    for (const auto &[subj, o] : origins)
        EXPECT_EQ(stored[subj], 1) << "\"" << subj << "\" (" << o.what << ") in the board";
    for (const hub *h : {&a, &b})
        for (const auto &subj : h->imported)
            EXPECT_EQ(stored[subj], 1) << "\"" << subj << "\" from " << h->id << " in the board";

    for (hub *h : {&a, &b}) {
        SCOPED_TRACE(h->id);
        size_t expected = 0;
        for (const auto &[subj, o] : origins) {
            // Local posts and what the other hub sent; never the hub's own.
            bool due = h->maps(o.conf) && (o.node || (o.from && o.from != h));
            expected += due;
            auto it = h->sent.find(subj);
            static const std::vector<sending> none;
            const auto &times = it == h->sent.end() ? none : it->second;
            std::string where;
            for (const auto &t : times)
                where += "\n  " + t.where + ", hub conference " + std::to_string(t.hub_conf);
            EXPECT_EQ(times.size(), due ? 1u : 0u)
                << "\"" << subj << "\", " << o.what << " in conference " << o.conf << ", sent "
                << times.size() << " times to " << h->id << where;
            if (due) {
                for (const auto &t : times)
                    EXPECT_EQ(t.hub_conf, h->confs.at(o.conf))
                        << "\"" << subj << "\" sent in the wrong conference, " << t.where;
            }
        }
        for (const auto &[subj, times] : h->sent)
            EXPECT_TRUE(origins.count(subj)) << "\"" << subj << "\" sent to " << h->id
                                             << " comes from nowhere: " << times[0].where;
        // Nothing waits: every pointer is at its conference's newest
        // message, and the hand-off keeps nothing above it.
        auto ptrs = read_records<int32_t>(h->file("HGH"));
        ASSERT_EQ(ptrs.size(), size_t(NCONF));
        for (int c = 1; c <= NCONF; c++)
            EXPECT_EQ(ptrs[size_t(c - 1)], +mc[size_t(c - 1)].highest) << "conference " << c;
        EXPECT_TRUE(handoff_numbers(h->file("HND")).empty()) << read_file(h->file("HND"));
        printf("cycles: %s: %d exported in %d packets (%zu due), %zu imported\n", h->id.c_str(),
               h->sends, h->exports, expected, h->imported.size());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("cycles: %d cycles x %d nodes, %zu node posts (%zu while a run worked), %zu imported "
           "from each hub; %.1f s\n",
           CYCLES, NODES, posts, beside_runs, a.imported.size(), secs);
}

} // namespace
