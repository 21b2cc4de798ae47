// Shared by the reliability tests: a hub site (start directory, configuration,
// high pointers and packet) beside a board made with the fixture builder, and
// what a run left in the board and in the reply packet.
#pragma once
#include "gen_board.h"
#include "qwk_blocks.h"
#include "test_util.h"

#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace tu {

using snapshot = std::map<std::string, std::string>; // relative path -> bytes

inline snapshot take_snapshot(const fs::path &dir) {
    snapshot s;
    if (!fs::exists(dir)) return s;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) s[fs::relative(e.path(), dir).string()] = read_file(e.path());
    return s;
}

// A hub site: the start directory with HUB.CFG, HUB.HGH and the packet, and
// the board beside it.
struct site {
    temp_dir root;
    fs::path start, kestal;
    site() : start(root / "start"), kestal(root / "kestal") {}
    // A copy of another site, its configuration pointing at its own board.
    site(const site &from) : site() {
        fs::copy(from.root.path, root.path, fs::copy_options::recursive);
        std::string cfg = read_file(start / "HUB.CFG");
        size_t at = cfg.find(from.kestal.string());
        if (at != std::string::npos) cfg.replace(at, from.kestal.string().size(), kestal.string());
        write_file(start / "HUB.CFG", cfg);
    }
    fs::path mwork() const { return kestal / "MWORK"; }

    run_result lobrax(const char *what) const {
        return run({bin("lobrax"), what, "HUB"}, start.string(), LOBRAX_BIN_DIR);
    }
    run_result check() const { return run_tool({bin("lobrax-inspect"), "check", kestal.string()}); }
};

inline const std::vector<std::string> USERS = {"John Smith", "Mary Jones", "Bob Brown"};

inline gen_board small_board(int nconf = 2) {
    gen_board b;
    for (int c = 1; c <= nconf; c++) b.confs.push_back({"Echo " + std::to_string(c), 1});
    for (const auto &u : USERS) b.users.push_back({u});
    for (int c = 1; c <= nconf; c++)
        for (int i = 0; i < 3; i++)
            b.messages.push_back({c,
                                  0,
                                  "01/15/95 12:00",
                                  USERS[size_t(i)],
                                  USERS[size_t(i + 1) % USERS.size()],
                                  "Old " + std::to_string(i),
                                  {"an old message in conference " + std::to_string(c)},
                                  1});
    return b;
}

inline void write_site(const site &s, const gen_board &b, const std::vector<qwk_msg> &packet,
                       const std::string &bulletin = "") {
    write_board(s.kestal, b);
    gen_hub_cfg cfg;
    cfg.kestal = s.kestal.string();
    cfg.bulletin = bulletin;
    cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
    for (int c = 1; c <= int(b.confs.size()); c++) cfg.confs.push_back({c, 10 * c, 0});
    write_hub_cfg(s.start / "HUB.CFG", cfg);
    write_records(s.start / "HUB.HGH", std::vector<int32_t>(b.confs.size(), 0));
    if (!packet.empty()) write_qwk(s.start / "HUB.QWK", packet);
}

// Packet message i: to conference run[i], subject "P<i>".
inline std::vector<qwk_msg> packet_of(const std::vector<int> &confs, size_t text_lines = 2) {
    std::vector<qwk_msg> msgs;
    for (size_t i = 0; i < confs.size(); i++) {
        qwk_msg m(int16_t(10 * confs[i]));
        m.from = i % 2 ? "MARY JONES" : "SOMEONE ELSE";
        m.to = USERS[i % USERS.size()];
        m.subject = "P" + std::to_string(i + 1);
        for (size_t l = 0; l < text_lines; l++)
            m.lines.push_back("Line " + std::to_string(l) + " of packet message " +
                              std::to_string(i + 1));
        msgs.push_back(m);
    }
    return msgs;
}

// Every message header stored in the board, with the name of its .PTR file.
inline void for_each_stored(const site &s,
                            const std::function<void(const std::string &, const messptr &)> &f) {
    for (const auto &e : fs::directory_iterator(s.mwork())) {
        std::string name = e.path().filename().string();
        if (name.size() != 9 || name.substr(5) != ".PTR") continue;
        for (const auto &p : read_records<messptr>(e.path())) f(name, p);
    }
}

inline std::string subject_of(const messptr &p) {
    return std::string(p.subject, strnlen(p.subject, sizeof p.subject));
}

// How often each packet subject ("P<n>") is stored in the board.
inline std::map<std::string, int> stored_subjects(const site &s) {
    std::map<std::string, int> out;
    for_each_stored(s, [&](const std::string &, const messptr &p) {
        std::string subj = subject_of(p);
        if (!subj.empty() && subj[0] == 'P') out[subj]++;
    });
    return out;
}

// The board's problems, one line each, without the sizes and counts that
// change as files grow.
inline std::vector<std::string> problems(const run_result &check) {
    std::vector<std::string> out;
    std::istringstream in(check.out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Board OK", 0) != 0) out.push_back(line);
    return out;
}

// The retry window of the programs these tests run, shortened: an append
// that finds the index short of a header that is not the cut run's own (a
// node's post after a kill between a header and its index record) waits that
// long for the index record (it could be a node's, still being written)
// before it builds it.
struct short_retry {
    explicit short_retry(const char *policy = "3,20") { setenv("LOBRAX_RETRY", policy, 1); }
    ~short_retry() { unsetenv("LOBRAX_RETRY"); }
};

// The subjects of the messages in a reply packet, with how often each is there.
inline std::map<std::string, int> packet_subjects(const fs::path &rep, const fs::path &into,
                                                  const std::string &member = "HUB.MSG") {
    std::map<std::string, int> out;
    if (!fs::exists(rep)) return out;
    std::string msg = unpack(rep, into, member);
    for (size_t at = 128; at + 128 <= msg.size();) {
        PCB12_Header h;
        memcpy(&h, msg.data() + at, 128);
        std::string subj(h.Subj, 25);
        subj.erase(subj.find_last_not_of(' ') + 1);
        out[subj]++;
        int blocks = atoi(std::string(h.Blocks, 6).c_str());
        if (blocks < 1) break;
        at += 128 * size_t(blocks);
    }
    return out;
}

inline std::map<std::string, int> reply_subjects(const site &s, const std::string &tag) {
    return packet_subjects(s.start / "HUB.REP", s.root / ("rep-" + tag));
}

// FNV-1a digests of a site's board files and of the named files of its start
// directory, to compare a board with one recorded from an earlier build.
using digests = std::map<std::string, uint64_t>;

inline uint64_t fnv1a(const std::string &bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

inline digests site_digests(const site &s, const std::vector<const char *> &start_files) {
    digests got;
    for (const auto &[path, bytes] : take_snapshot(s.kestal)) got[path] = fnv1a(bytes);
    for (const char *name : start_files) got[name] = fnv1a(read_file(s.start / name));
    return got;
}

// The digests as the lines of a table to record.
inline std::string digest_listing(const digests &d) {
    std::string out;
    for (const auto &[path, h] : d) {
        char line[256];
        snprintf(line, sizeof line, "        {\"%s\", 0x%016llxull},\n", path.c_str(),
                 (unsigned long long)h);
        out += line;
    }
    return out;
}

} // namespace tu
