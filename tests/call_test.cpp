// lobrax-call against hubs of the test's own on 127.0.0.1 (tests/hub_server.py:
// pyftpdlib for FTP and FTPS, an http.server one for HTTP and HTTPS), each
// started on a free port by the test and stopped at its end. The board, the
// configuration and the packets are the fixture builder's; the call runs the
// built lobrax, and what reached the hub and the board is judged afterwards.
#include <gtest/gtest.h>

#include "gen_board.h"
#include "os.h"
#include "sfiles.h"
#include "site_util.h"
#include "test_util.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/prctl.h>

namespace {

using namespace tu;

const char PASSWORD[] = "Pa55-w0rd-of-the-node";
const char PYTHON[] = "/usr/bin/python3"; // Debian's, which has pyftpdlib

std::string script() {
    return std::string(LOBRAX_SOURCE_DIR) + "/tests/hub_server.py";
}

bool wait_for_file(const fs::path &p, int seconds) {
    for (int i = 0; i < seconds * 100; i++) {
        if (fs::exists(p)) return true;
        usleep(10000);
    }
    return false;
}

// A self-signed certificate for 127.0.0.1, made once by the test.
const std::string &certificate() {
    static temp_dir d;
    static std::string pem = (d / "hub.pem").string();
    if (!fs::exists(pem)) {
        run_result r = run({PYTHON, script(), "--make-cert", pem}, d.str());
        if (r.status != 0) ADD_FAILURE() << "no certificate: " << r.out;
    }
    return pem;
}

// A hub: its directory (the packet waiting for the node, what it received
// and delivered) and its server process, which dies with the test.
struct hub {
    std::string proto;
    fs::path dir;
    pid_t pid = -1;
    int port = 0;

    hub(std::string p, fs::path d) : proto(std::move(p)), dir(std::move(d)) {
        fs::create_directories(dir);
        start();
    }
    ~hub() { stop(); }

    void start() {
        fs::path port_file = dir.parent_path() / (proto + ".port");
        fs::remove(port_file);
        std::string log = (dir.parent_path() / "server.log").string();
        std::string cert = proto == "ftps" || proto == "https" ? certificate() : "";
        std::vector<std::string> argv = {
            PYTHON, script(), "--proto", proto,        "--dir",  dir.string(),  "--id",
            "HUB",  "--user", "NODE",    "--password", PASSWORD, "--port-file", port_file.string()};
        if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert});
        pid = tu::start(argv, {.before_exec = [] { prctl(PR_SET_PDEATHSIG, SIGKILL); },
                               .out_file = log,
                               .append = true,
                               .err = child_setup::WITH_OUTPUT})
                  .pid;
        if (!wait_for_file(port_file, 20)) {
            ADD_FAILURE() << "the hub did not start: " << read_file(log);
            return;
        }
        port = atoi(read_file(port_file).c_str());
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string url() const { return proto + "://127.0.0.1:" + std::to_string(port) + "/"; }
    // The hub's next transfer that way ("upload", "download") meets a fault.
    void arm(const char *kind, const char *what, size_t bytes) const {
        write_file(dir / "faults" / kind, std::string(what) + " " + std::to_string(bytes));
    }
    std::vector<fs::path> files(const char *sub) const {
        std::vector<fs::path> out;
        if (fs::exists(dir / sub))
            for (const auto &e : fs::directory_iterator(dir / sub)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The board's network messages, as the export sends them.
const std::map<std::string, int> OUTGOING = {{"Old 0", 2}, {"Old 1", 2}, {"Old 2", 2}};
// The hub's packet for the node.
const std::map<std::string, int> INCOMING = {{"P1", 1}, {"P2", 1}, {"P3", 1}};

std::vector<qwk_msg> hub_packet(const std::string &prefix = "P") {
    auto msgs = packet_of({1, 2, 1});
    for (auto &m : msgs) {
        m.subject = prefix + m.subject.substr(1);
        for (auto &l : m.lines) l = prefix + " " + l; // texts of their own, no duplicates
    }
    return msgs;
}

// A node's start directory beside its board, and its hub.
struct call_site {
    site s;
    std::unique_ptr<hub> h;
    std::string base_cfg;
    std::vector<std::string> settings;

    explicit call_site(const std::string &proto, std::vector<std::string> extra = {}) {
        write_site(s, small_board(), {});
        base_cfg = read_file(s.start / "HUB.CFG");
        write_qwk(hubdir() / "HUB.QWK", hub_packet());
        write_file(s.start / "HUB.PW", std::string(PASSWORD) + "\n");
        fs::permissions(s.start / "HUB.PW", fs::perms::owner_read | fs::perms::owner_write);
        h = std::make_unique<hub>(proto, hubdir());
        settings = std::move(extra);
        configure();
    }
    fs::path hubdir() const { return s.root / "hub"; }
    void configure() {
        std::string cfg = base_cfg + "HUBURL=" + h->url() +
                          "\nHUBUSER=NODE\nHUBPASSFILE=HUB.PW\nHUBRETRY=1\nHUBTIMEOUT=20\n";
        for (const auto &l : settings) cfg += l + "\n";
        write_file(s.start / "HUB.CFG", cfg);
    }
    // The call, with standard error in its output too. lobrax is found beside
    // lobrax-call, as after an install with a short PATH.
    child start(const char *retry = "3,20") const {
        std::string policy = retry;
        return tu::start({bin("lobrax-call"), "HUB"},
                         {.dir = s.start.string(),
                          .before_exec = [policy] { setenv("LOBRAX_RETRY", policy.c_str(), 1); },
                          .err = child_setup::WITH_OUTPUT});
    }
    run_result call() const {
        child c = start();
        return finish(c);
    }
    // What the hub received whole, as one map of subjects.
    std::map<std::string, int> received() const {
        std::map<std::string, int> all;
        int n = 0;
        for (const auto &rep : h->files("received"))
            for (auto [subj, k] : packet_subjects(rep, s.root / ("got" + std::to_string(n++))))
                all[subj] += k;
        return all;
    }
    std::vector<std::string> left_in_start() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(s.start)) {
            std::string n = e.path().filename().string();
            if (n.rfind("HUB.QW", 0) == 0 || n == "HUB.REP") out.push_back(n);
        }
        return out;
    }
    size_t kept(const char *dir) const {
        if (!fs::exists(s.start / dir)) return 0;
        size_t n = 0;
        for ([[maybe_unused]] const auto &e : fs::directory_iterator(s.start / dir)) n++;
        return n;
    }
};

bool has(const std::string &out, const std::string &text) {
    return out.find(text) != std::string::npos;
}

size_t count_of(const std::string &out, const std::string &what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) n++;
    return n;
}

// ---- The whole call -----------------------------------------------------------------

TEST(Call, SendsTheReplyFetchesThePacketAndImportsItOverEachProtocol) {
    struct row {
        const char *proto;
        std::vector<std::string> settings;
    };
    const row rows[] = {
        {"ftp", {}},
        {"ftps", {"HUBINSECURE=YES"}},
        {"http", {}},
        {"https", {"HUBINSECURE=YES"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.proto);
        call_site c(r.proto, r.settings);
        run_result res = c.call();
        ASSERT_EQ(res.status, 0) << res.out;
        EXPECT_EQ(c.received(), OUTGOING) << res.out;
        EXPECT_EQ(c.h->files("rejected").size(), 0u);
        ASSERT_EQ(c.h->files("delivered").size(), 1u) << "the hub counts its packet delivered";
        EXPECT_EQ(stored_subjects(c.s), INCOMING);
        EXPECT_TRUE(c.left_in_start().empty());
        EXPECT_EQ(c.kept("sent"), 1u);
        EXPECT_EQ(c.kept("old"), 1u);
        auto sent = *fs::directory_iterator(c.s.start / "sent");
        EXPECT_EQ(read_file(sent.path()), read_file(c.h->files("received")[0]));
        EXPECT_TRUE(has(res.out, "Sent HUB.REP to " + c.h->url())) << res.out;
        EXPECT_TRUE(has(res.out, "Exported 6 messages")) << res.out;
        EXPECT_TRUE(has(res.out, "Stored 3 messages, 0 duplicates")) << res.out;
        EXPECT_TRUE(has(res.out, "saved as HUB.QWK")) << res.out;
        EXPECT_EQ(has(res.out, "Warning: HUBINSECURE=YES"), !r.settings.empty()) << res.out;
        EXPECT_FALSE(has(res.out, "\r")) << "no carriage returns off a terminal";
        EXPECT_FALSE(has(res.out, PASSWORD));
        if (std::string(r.proto).rfind("http", 0) == 0) {
            EXPECT_EQ(read_file(c.hubdir() / "confirmed"),
                      std::to_string(fs::file_size(c.h->files("delivered")[0])) + "\n");
        }

        // Nothing new on either side: nothing is sent, nothing fetched, all is well.
        res = c.call();
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_TRUE(has(res.out, "No reply to send")) << res.out;
        EXPECT_TRUE(has(res.out, "No new packet at")) << res.out;
        EXPECT_EQ(c.h->files("received").size(), 1u);
        EXPECT_EQ(stored_subjects(c.s), INCOMING);
    }
}

TEST(Call, FindsThePacketInTheLetterCaseTheServerHasIt) {
    call_site c("ftp");
    fs::rename(c.hubdir() / "HUB.QWK", c.hubdir() / "Hub.Qwk");
    run_result res = c.call();
    ASSERT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(stored_subjects(c.s), INCOMING) << res.out;
    EXPECT_TRUE(has(res.out, "Fetched " + c.h->url() + "Hub.Qwk")) << res.out;
}

TEST(Call, TlsVerificationRefusesAHubWhoseCertificateItCannotCheck) {
    for (const char *proto : {"ftps", "https"}) {
        SCOPED_TRACE(proto);
        call_site c(proto);
        run_result res = c.call();
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_TRUE(has(res.out, "certificate could not be verified")) << res.out;
        EXPECT_TRUE(c.h->files("received").empty());
        EXPECT_TRUE(fs::exists(c.s.start / "HUB.REP")) << "the reply stays for the next call";
        EXPECT_TRUE(fs::exists(c.hubdir() / "HUB.QWK")) << "the hub keeps its packet";
        EXPECT_TRUE(stored_subjects(c.s).empty());
    }
}

// ---- Failures, each followed by a call once the cause is gone -----------------------

// Whether the hub has every outgoing message. A reply whose upload the hub
// took whole but the call never saw confirmed is sent again, so a message may
// come twice: the hub drops the copy.
bool all_sent(const std::map<std::string, int> &received) {
    for (auto [subj, n] : OUTGOING) {
        auto it = received.find(subj);
        if (it == received.end() || it->second < n || it->second % n) return false;
    }
    return received.size() == OUTGOING.size();
}

// After the cause of a failure is gone, one more call ends with all well: the
// hub has every outgoing message in replies it received whole, the board has
// each incoming one once, and no packet or reply is left behind.
void heals(call_site &c) {
    run_result res = c.call();
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_TRUE(all_sent(c.received())) << res.out;
    EXPECT_EQ(stored_subjects(c.s), INCOMING) << res.out;
    EXPECT_TRUE(c.left_in_start().empty()) << res.out;
    EXPECT_FALSE(has(res.out, PASSWORD));
}

TEST(Call, FailuresLeaveEveryFileAsItWasAndTheNextCallMendsThem) {
    struct row {
        const char *name;
        const char *proto;
        std::function<void(call_site &)> cause;
        int status;
        const char *says;
        std::function<void(call_site &, const std::string &out)> then;
        std::function<void(call_site &)> mend;
    };
    auto nothing = [](call_site &) {};
    const row rows[] = {
        {"server down", "ftp", [](call_site &c) { c.h->stop(); }, 1, "no connection to 127.0.0.1:",
         [](call_site &c, const std::string &) {
             EXPECT_TRUE(fs::exists(c.s.start / "HUB.REP"));
             EXPECT_TRUE(stored_subjects(c.s).empty());
         },
         [](call_site &c) {
             c.h->start();
             c.configure();
         }},
        {"wrong password", "ftp",
         [](call_site &c) { write_file(c.s.start / "HUB.PW", "not-the-Pa55word\n"); }, 1,
         "the hub refused the login of NODE",
         [](call_site &c, const std::string &out) {
             EXPECT_FALSE(has(out, "not-the-Pa55word"));
             EXPECT_TRUE(fs::exists(c.s.start / "HUB.REP"));
             EXPECT_TRUE(fs::exists(c.hubdir() / "HUB.QWK"));
         },
         [](call_site &c) { write_file(c.s.start / "HUB.PW", std::string(PASSWORD) + "\n"); }},
        {"wrong password over http", "http",
         [](call_site &c) { write_file(c.s.start / "HUB.PW", "not-the-Pa55word\n"); }, 1,
         "the hub refused the login of NODE",
         [](call_site &c, const std::string &out) {
             EXPECT_FALSE(has(out, "not-the-Pa55word"));
             EXPECT_TRUE(fs::exists(c.s.start / "HUB.REP"));
         },
         [](call_site &c) { write_file(c.s.start / "HUB.PW", std::string(PASSWORD) + "\n"); }},
        {"password file others can read", "ftp",
         [](call_site &c) {
             fs::permissions(c.s.start / "HUB.PW", fs::perms::group_read | fs::perms::others_read,
                             fs::perm_options::add);
         },
         1, "which others may read (mode 0644)",
         [](call_site &c, const std::string &) {
             EXPECT_FALSE(fs::exists(c.s.start / "HUB.REP")) << "nothing was exported";
             EXPECT_TRUE(c.h->files("received").empty());
         },
         [](call_site &c) {
             fs::permissions(c.s.start / "HUB.PW", fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"dropped during the upload", "ftp", [](call_site &c) { c.h->arm("upload", "drop", 100); },
         1, "Sending HUB.REP to",
         [](call_site &c, const std::string &) {
             EXPECT_TRUE(fs::exists(c.s.start / "HUB.REP"));
             EXPECT_TRUE(c.h->files("received").empty());
             EXPECT_EQ(c.kept("sent"), 0u);
         },
         nothing},
        {"dropped during the upload over http", "http",
         [](call_site &c) { c.h->arm("upload", "drop", 100); }, 1, "Sending HUB.REP to",
         [](call_site &c, const std::string &) {
             EXPECT_TRUE(fs::exists(c.s.start / "HUB.REP"));
             EXPECT_TRUE(c.h->files("received").empty());
         },
         nothing},
        {"dropped during the download", "ftp",
         [](call_site &c) { c.h->arm("download", "drop", 100); }, 1, "Fetching",
         [](call_site &c, const std::string &) {
             EXPECT_TRUE(stored_subjects(c.s).empty());
             EXPECT_FALSE(fs::exists(c.s.start / "HUB.QW$"));
             EXPECT_FALSE(fs::exists(c.s.start / "HUB.QWK"));
             EXPECT_TRUE(fs::exists(c.hubdir() / "HUB.QWK"));
         },
         nothing},
        {"dropped during the download over http", "http",
         [](call_site &c) { c.h->arm("download", "drop", 100); }, 1, "Fetching",
         [](call_site &c, const std::string &) {
             EXPECT_TRUE(stored_subjects(c.s).empty());
             EXPECT_FALSE(fs::exists(c.s.start / "HUB.QW$"));
             EXPECT_FALSE(fs::exists(c.hubdir() / "confirmed")) << "nothing is confirmed";
         },
         nothing},
        {"a download that is not a zip", "ftp",
         [](call_site &c) { write_file(c.hubdir() / "HUB.QWK", "<html>Busy</html>\n"); }, 1,
         "it is not a zip archive",
         [](call_site &c, const std::string &out) {
             EXPECT_EQ(c.kept("bad"), 1u);
             EXPECT_TRUE(has(out, "is kept as bad/HUB.QWK.")) << out;
             EXPECT_TRUE(stored_subjects(c.s).empty());
             EXPECT_FALSE(fs::exists(c.s.start / "HUB.QWK"));
         },
         [](call_site &c) { write_qwk(c.hubdir() / "HUB.QWK", hub_packet()); }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        call_site c(r.proto);
        r.cause(c);
        run_result res = c.call();
        EXPECT_EQ(res.status, r.status) << res.out;
        EXPECT_TRUE(has(res.out, r.says)) << res.out;
        EXPECT_FALSE(has(res.out, PASSWORD)) << res.out;
        r.then(c, res.out);
        r.mend(c);
        heals(c);
    }
}

TEST(Call, ADroppedUploadIsSentWholeOnceByTheNextCall) {
    call_site c("ftp");
    c.h->arm("upload", "drop", 100);
    run_result res = c.call();
    ASSERT_EQ(res.status, 1) << res.out;
    std::string rep = read_file(c.s.start / "HUB.REP");
    res = c.call();
    ASSERT_EQ(res.status, 0) << res.out;
    EXPECT_TRUE(has(res.out, "Sent HUB.REP to")) << res.out;
    auto got = c.h->files("received");
    ASSERT_EQ(got.size(), 1u) << "one complete reply at the hub";
    EXPECT_EQ(read_file(got[0]), rep);
}

TEST(Call, AnotherAttemptWithinTheCallMendsADroppedTransfer) {
    call_site c("ftp", {"HUBRETRY=2"});
    c.h->arm("upload", "drop", 100);
    run_result res = c.call();
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_TRUE(has(res.out, "Attempt 1 of 2 to send HUB.REP failed")) << res.out;
    EXPECT_EQ(c.received(), OUTGOING);
    EXPECT_EQ(c.h->files("received").size(), 1u);
}

// Each stored message's number by subject ("P1", "W2"), over every conference.
std::map<std::string, int32_t> stored_numbers(const site &s) {
    std::map<std::string, int32_t> out;
    for_each_stored(s, [&](const std::string &file, const messptr &p) {
        std::string subj = subject_of(p);
        if (subj.size() == 2) out[file.substr(0, 5) + subj] = p.number;
    });
    return out;
}

TEST(Call, APacketAlreadyWaitingIsImportedFirstAndTheNewOneAfterIt) {
    call_site c("ftp");
    write_qwk(c.s.start / "HUB.QWK", hub_packet("W"));
    run_result res = c.call();
    ASSERT_EQ(res.status, 0) << res.out;
    EXPECT_TRUE(has(res.out, "saved as HUB.QW1")) << res.out;
    EXPECT_TRUE(has(res.out, "HUB.QW1 is next: renamed to HUB.QWK")) << res.out;
    // Each message once, the waiting packet's before the new one's.
    auto n = stored_numbers(c.s);
    EXPECT_EQ(n.size(), 6u);
    EXPECT_LT(n["M0001W3"], n["M0001P1"]);
    EXPECT_LT(n["M0002W2"], n["M0002P2"]);
    EXPECT_EQ(c.kept("old"), 2u);
    EXPECT_TRUE(c.left_in_start().empty());
}

// A packet imported before, given again by the hub or still waiting: the
// import moves it to old/ itself and stores nothing; the call goes on with
// the packet behind it and ends well.
TEST(Call, APacketImportedBeforeIsMovedAwayByTheImportAndTheCallEndsWell) {
    struct again_case {
        const char *what;
        bool waits;          // a copy waits as HUB.QWK; else the hub gives it again
        const char *newer;   // the hub's next packet, its subjects' prefix ("": none)
        size_t stored, kept; // messages in the board and files in old/ at the end
        bool rounds_end;     // the fetched packet was the one imported before
    };
    const again_case cases[] = {
        {"the hub gives it again", false, "", 3, 2, true},
        {"it waits, the hub's new packet behind it", true, "N", 6, 3, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        call_site c("ftp");
        ASSERT_EQ(c.call().status, 0);
        ASSERT_EQ(c.h->files("delivered").size(), 1u);
        std::string packet = read_file(c.h->files("delivered")[0]);
        if (k.waits) write_file(c.s.start / "HUB.QWK", packet);
        if (k.newer[0])
            write_qwk(c.hubdir() / "HUB.QWK", hub_packet(k.newer));
        else
            write_file(c.hubdir() / "HUB.QWK", packet);

        run_result res = c.call();
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_TRUE(has(res.out, "HUB.QWK was imported before, on ")) << res.out;
        EXPECT_TRUE(has(res.out, "HUB.QWK was a packet imported before: the import stored nothing "
                                 "of it and kept it in old/."))
            << res.out;
        EXPECT_TRUE(has(res.out, "Call done: ")) << res.out;
        EXPECT_EQ(has(res.out, "The rounds end: the hub gave a packet imported before."),
                  k.rounds_end)
            << res.out;
        EXPECT_EQ(has(res.out, "Round 2 of at most 5"), !k.rounds_end) << res.out;
        EXPECT_FALSE(has(res.out, "stays here")) << res.out;
        std::map<std::string, int> got; // the hub's messages, by subject
        for_each_stored(c.s, [&](const std::string &, const messptr &p) {
            std::string subject = subject_of(p);
            if (subject[0] == 'P' || subject[0] == 'N') got[subject]++;
        });
        EXPECT_EQ(got.size(), k.stored) << res.out;
        for (const auto &[subject, n] : got) EXPECT_EQ(n, 1) << subject;
        EXPECT_TRUE(c.left_in_start().empty());
        EXPECT_EQ(c.kept("old"), k.kept);
    }
}

// ---- Fetching until caught up ------------------------------------------------------

// The hub's packets after its first (HUB.QWK), in the order it gives them.
void queue_packets(const call_site &c, const std::vector<std::string> &bytes) {
    fs::create_directories(c.hubdir() / "queue");
    for (size_t i = 0; i < bytes.size(); i++)
        write_file(c.hubdir() / "queue" / (std::to_string(i + 1) + ".qwk"), bytes[i]);
}

std::string packet_bytes(const call_site &c, const std::string &prefix) {
    fs::path p = c.s.root / ("made-" + prefix + ".qwk");
    write_qwk(p, hub_packet(prefix));
    return read_file(p);
}

// Whether the hub still has a packet for the node, in its place or queued.
bool hub_has_more(const call_site &c) {
    return fs::exists(c.hubdir() / "HUB.QWK") ||
           (fs::exists(c.hubdir() / "queue") && !fs::is_empty(c.hubdir() / "queue"));
}

TEST(Call, FetchesRoundAfterRoundUntilTheHubHasNothingNewOrHubroundsIsReached) {
    struct row {
        const char *proto;
        std::vector<std::string> settings;
        const char *closing;
        std::map<std::string, int> stored;
        bool more; // a packet stays at the hub
    };
    const std::map<std::string, int> all = {{"P1", 1},  {"P2", 1},  {"P3", 1},
                                            {"Pq1", 1}, {"Pq2", 1}, {"Pq3", 1},
                                            {"Pr1", 1}, {"Pr2", 1}, {"Pr3", 1}};
    const std::map<std::string, int> two = {{"P1", 1},  {"P2", 1},  {"P3", 1},
                                            {"Pq1", 1}, {"Pq2", 1}, {"Pq3", 1}};
    const row rows[] = {
        {"ftp", {}, "Call done: 3 rounds, 9 messages stored.", all, false},
        {"http", {}, "Call done: 3 rounds, 9 messages stored.", all, false},
        {"ftp", {"HUBROUNDS=2"}, "Call done: 2 rounds, 6 messages stored.", two, true},
        {"http", {"HUBROUNDS=2"}, "Call done: 2 rounds, 6 messages stored.", two, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.proto) + (r.settings.empty() ? "" : " " + r.settings[0]));
        call_site c(r.proto, r.settings);
        queue_packets(c, {packet_bytes(c, "PQ"), packet_bytes(c, "PR")});
        run_result res = c.call();
        ASSERT_EQ(res.status, 0) << res.out;
        EXPECT_TRUE(has(res.out, r.closing)) << res.out;
        EXPECT_EQ(stored_subjects(c.s), r.stored) << res.out;
        EXPECT_TRUE(has(res.out, "Round 2 of at most " + std::string(r.more ? "2" : "5") +
                                     ": fetching again"))
            << res.out;
        // Each imported before the next was fetched: each came as HUB.QWK,
        // none had to wait behind another as HUB.QW1.
        EXPECT_EQ(count_of(res.out, "saved as HUB.QWK."), r.more ? 2u : 3u) << res.out;
        EXPECT_EQ(count_of(res.out, "Imported HUB.QWK"), r.more ? 2u : 3u) << res.out;
        EXPECT_FALSE(has(res.out, "saved as HUB.QW1")) << res.out;
        EXPECT_EQ(has(res.out, "No more rounds (HUBROUNDS=2): the hub may have more"), r.more)
            << res.out;
        EXPECT_EQ(has(res.out, "No new packet at"), !r.more) << res.out;
        EXPECT_EQ(hub_has_more(c), r.more);
        EXPECT_EQ(c.h->files("delivered").size(), r.more ? 2u : 3u);
        EXPECT_TRUE(c.left_in_start().empty());
        if (!r.more) continue;
        // The next call fetches what stayed.
        res = c.call();
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_TRUE(has(res.out, "Call done: 1 round, 3 messages stored.")) << res.out;
        EXPECT_EQ(stored_subjects(c.s), all) << res.out;
        EXPECT_FALSE(hub_has_more(c));
    }
}

// Round 2 brings what ends the rounds; the packet queued after it stays at
// the hub. A hub that gives the same bytes again does not count the packet
// delivered (fetching on would only get it again); a download that is no
// whole packet may be all the hub had.
TEST(Call, ARoundThatBringsTheSamePacketOrNoWholeOneEndsTheRounds) {
    struct row {
        const char *name;
        bool same; // round 2 brings round 1's bytes; else bytes that are no zip
        int status;
        std::string says, closing;
        size_t old, bad; // files in old/ and bad/ at the end
    };
    const row rows[] = {
        {"the same packet again", true, 0, "Warning: the hub gave the same packet again (",
         "Call done: 2 rounds, 3 messages stored.", 2, 0},
        {"no whole packet", false, 1, "The download of ",
         "The call ended with failures (exit status 1): see above. 2 rounds, 3 messages stored.", 1,
         1},
    };
    for (const auto &r : rows)
        for (const char *proto : {"ftp", "http"}) {
            SCOPED_TRACE(std::string(r.name) + " over " + proto);
            call_site c(proto);
            std::string packet = read_file(c.hubdir() / "HUB.QWK");
            queue_packets(c, {r.same ? packet : "not a packet at all", packet_bytes(c, "PR")});
            run_result res = c.call();
            EXPECT_EQ(res.status, r.status) << res.out;
            std::string says =
                r.says + (r.same ? std::to_string(packet.size()) + " bytes, as in round 1)" : "");
            EXPECT_TRUE(has(res.out, says)) << res.out;
            EXPECT_TRUE(has(res.out, r.closing)) << res.out;
            EXPECT_FALSE(has(res.out, "Round 3")) << res.out;
            EXPECT_EQ(stored_subjects(c.s), INCOMING) << "each message once";
            EXPECT_TRUE(hub_has_more(c)) << "the packet after it stays at the hub";
            EXPECT_TRUE(c.left_in_start().empty());
            EXPECT_EQ(c.kept("old"), r.old);
            EXPECT_EQ(c.kept("bad"), r.bad);
        }
}

// One connection, one login, for all the call's transfers over FTP: the
// send, the fetch that asks for <ID>.qwk, the listing that finds <ID>.QWK,
// its fetch, and the next round's.
TEST(Call, LogsInToAnFtpHubOnceForTheWholeCall) {
    for (const char *proto : {"ftp", "ftps"}) {
        SCOPED_TRACE(proto);
        call_site c(proto, {"HUBINSECURE=YES"});
        queue_packets(c, {packet_bytes(c, "PQ")});
        run_result res = c.call();
        ASSERT_EQ(res.status, 0) << res.out;
        EXPECT_TRUE(all_sent(c.received())) << res.out;
        EXPECT_TRUE(has(res.out, "Call done: 2 rounds, 6 messages stored.")) << res.out;
        EXPECT_EQ(read_file(c.hubdir() / "logins"), "NODE\n") << res.out;
    }
}

// A part is never removed: the hub may have deleted its packet once sent.
TEST(Call, ADownloadAStoppedCallLeftWaitsWhenWholeAndIsKeptWhenCut) {
    struct row {
        const char *name;
        bool whole;
        const char *says;
        size_t stored;
        int status;
        size_t bad;
    };
    const row rows[] = {
        {"whole", true, "HUB.QW$, a whole packet that a stopped call fetched, waits as HUB.QWK", 6,
         0, 0},
        {"cut short", false,
         "Warning: HUB.QW$, the part of a download a stopped call left, is no whole packet: it is "
         "a zip archive cut short (60 bytes came). None of its messages came whole. It is kept as "
         "bad/HUB.QWK.",
         3, 1, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        call_site c("ftp");
        write_qwk(c.s.start / "HUB.QW$", hub_packet("W"));
        if (!r.whole) fs::resize_file(c.s.start / "HUB.QW$", 60); // within its first message
        std::string left = read_file(c.s.start / "HUB.QW$");
        run_result res = c.call();
        EXPECT_EQ(res.status, r.status) << res.out;
        EXPECT_TRUE(has(res.out, r.says)) << res.out;
        EXPECT_EQ(stored_numbers(c.s).size(), r.stored) << res.out;
        EXPECT_EQ(stored_subjects(c.s), INCOMING);
        EXPECT_TRUE(c.left_in_start().empty());
        ASSERT_EQ(c.kept("bad"), r.bad);
        if (r.bad) {
            EXPECT_EQ(read_file(fs::directory_iterator(c.s.start / "bad")->path()), left);
        }
    }
}

// ---- What a download brought ------------------------------------------------------

// A packet of n messages, subjects "P<tag>-<i>", with texts of their own that
// do not pack to nothing (so that a download of it takes a while to come).
std::vector<qwk_msg> big_packet(const std::string &tag, int n) {
    std::vector<int> confs;
    for (int i = 0; i < n; i++) confs.push_back(1 + i % 2);
    auto msgs = packet_of(confs, 6);
    std::mt19937 rng(uint32_t(tag.size() * 131 + (tag.empty() ? 0 : tag[0])));
    for (int i = 0; i < n; i++) {
        msgs[i].subject = "P" + tag + "-" + std::to_string(i + 1);
        for (auto &l : msgs[i].lines) {
            l = msgs[i].subject;
            for (int w = 0; w < 8; w++) {
                l += ' ';
                for (int k = 3 + int(rng() % 6); k > 0; k--) l += char('a' + rng() % 26);
            }
        }
    }
    return msgs;
}

std::set<std::string> subjects_of(const std::vector<qwk_msg> &msgs, size_t first = 0,
                                  size_t end = SIZE_MAX) {
    std::set<std::string> out;
    for (size_t i = first; i < msgs.size() && i < end; i++) out.insert(msgs[i].subject);
    return out;
}

std::set<std::string> stored_set(const site &s) {
    std::set<std::string> out;
    for (auto [subj, n] : stored_subjects(s)) {
        EXPECT_EQ(n, 1) << subj << " is stored more than once";
        out.insert(subj);
    }
    return out;
}

// The count in "<n> of its messages came whole", -1 when the output has none.
int salvaged_count(const std::string &out) {
    size_t at = out.find(" of its messages came whole");
    if (at == std::string::npos) return has(out, "None of its messages came whole") ? 0 : -1;
    size_t from = out.rfind(' ', at - 1);
    return atoi(out.c_str() + from + 1);
}

TEST(Call, ADownloadThatEndsOddlyIsTakenByTheBytesThatCame) {
    struct row {
        const char *fault;
        std::vector<std::string> settings;
        bool warned;
    };
    const row rows[] = {
        {"reply250", {}, false},            // 250 for RETR, which the FTP standard allows
        {"hangup", {}, true},               // the control connection reset after the data
        {"silent", {"HUBTIMEOUT=2"}, true}, // no completion reply at all
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.fault);
        call_site c("ftp", r.settings);
        c.h->arm("download", r.fault, 0);
        run_result res = c.call();
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_TRUE(has(res.out, "saved as HUB.QWK")) << res.out;
        EXPECT_EQ(has(res.out, "did not end as it should"), r.warned) << res.out;
        EXPECT_EQ(stored_subjects(c.s), INCOMING) << res.out;
        EXPECT_EQ(c.h->files("delivered").size(), 1u) << "the hub deleted what it sent";
        EXPECT_EQ(c.kept("bad"), 0u);
        EXPECT_TRUE(c.left_in_start().empty());
    }
}

TEST(Call, ACutDownloadGivesTheMessagesItHoldsWholeAndIsKept) {
    for (const char *proto : {"ftp", "http"}) {
        SCOPED_TRACE(proto);
        call_site c(proto);
        auto msgs = big_packet("c", 40);
        write_qwk(c.hubdir() / "HUB.QWK", msgs);
        std::string packet = read_file(c.hubdir() / "HUB.QWK");
        size_t cut = packet.size() / 2;
        // Over FTP the hub counts the packet sent and deletes it.
        c.h->arm("download", "cut", cut);
        run_result res = c.call();
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_TRUE(has(res.out, "Warning: The download of " + c.h->url())) << res.out;
        EXPECT_TRUE(has(res.out, "lost unless the hub sends them again: lobrax-hub HUB rescan <hub "
                                 "conference> <messages> asks it to"))
            << res.out;
        int n = salvaged_count(res.out);
        EXPECT_GT(n, 0) << res.out;
        EXPECT_LT(n, 40) << res.out;
        EXPECT_EQ(stored_set(c.s), subjects_of(msgs, 0, size_t(n))) << res.out;
        ASSERT_EQ(c.kept("bad"), 1u);
        EXPECT_EQ(read_file(fs::directory_iterator(c.s.start / "bad")->path()),
                  packet.substr(0, cut));
        EXPECT_TRUE(c.left_in_start().empty());

        res = c.call();
        EXPECT_EQ(res.status, 0) << res.out;
        if (std::string(proto) == "ftp") {
            EXPECT_TRUE(has(res.out, "No new packet")) << res.out;
            EXPECT_EQ(stored_set(c.s), subjects_of(msgs, 0, size_t(n)));
        } else { // not confirmed: the hub sends it again, and the rest is stored
            EXPECT_EQ(stored_set(c.s), subjects_of(msgs)) << res.out;
        }
        EXPECT_EQ(c.kept("bad"), 1u);
    }
}

// A name the listing of waiting packets leaves out (a link) is still taken:
// the download is never put in its place, whatever the link leads to. The
// download stays as the part, the only copy once an FTP hub has deleted its
// packet, and the next call, the name free again, imports it.
TEST(Call, ADownloadIsNeverPutOverANameThatIsTaken) {
    for (bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a link to nothing" : "a link to a file");
        call_site c("ftp");
        std::string packet = read_file(c.hubdir() / "HUB.QWK");
        fs::path elsewhere = c.s.root / "ELSEWHERE";
        if (!dangling) write_file(elsewhere, "not a packet");
        fs::create_symlink(elsewhere, c.s.start / "HUB.QWK");
        run_result res = c.call();
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_TRUE(has(res.out, "HUB.QW$.1 is a whole packet, but it cannot wait as HUB.QWK: File "
                                 "exists."))
            << res.out;
        EXPECT_TRUE(fs::is_symlink(c.s.start / "HUB.QWK"));
        EXPECT_EQ(fs::read_symlink(c.s.start / "HUB.QWK"), elsewhere);
        if (dangling) {
            EXPECT_FALSE(fs::exists(elsewhere));
        } else {
            EXPECT_EQ(read_file(elsewhere), "not a packet");
        }
        EXPECT_EQ(read_file(c.s.start / "HUB.QW$.1"), packet);
        EXPECT_TRUE(stored_numbers(c.s).empty());

        fs::remove(c.s.start / "HUB.QWK");
        res = c.call();
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_TRUE(has(res.out, "HUB.QW$.1, a whole packet that a stopped call fetched, waits as "
                                 "HUB.QWK"))
            << res.out;
        EXPECT_EQ(stored_subjects(c.s), INCOMING);
        EXPECT_TRUE(c.left_in_start().empty());
    }
}

TEST(Call, EveryRefusalButTheHubsNoPacketAnswerFailsWithItsWords) {
    struct row {
        const char *name;
        const char *proto;
        std::function<void(call_site &)> cause;
        const char *says;
        std::function<void(call_site &)> mend;
    };
    auto nothing = [](call_site &) {};
    const row rows[] = {
        // Refused also under the name the listing gives.
        {"a permission error", "ftp", [](call_site &c) { c.h->arm("download", "refuse", 2); },
         "the hub answered 550 Permission denied.", nothing},
        {"a wrong directory", "ftp",
         [](call_site &c) {
             c.settings = {"HUBURL=" + c.h->url() + "no/such/dir/"};
             c.configure();
         },
         "the hub answered 550",
         [](call_site &c) {
             c.settings.clear();
             c.configure();
         }},
        {"a listing of more than 1 MiB", "ftp",
         [](call_site &c) {
             fs::rename(c.hubdir() / "HUB.QWK", c.hubdir() / "Hub.Qwk");
             write_file(c.hubdir() / "faults" / "list", "big 0");
         },
         "listing of its directory is longer than 1048576 bytes", nothing},
        {"an HTTP error page", "http", [](call_site &c) { c.h->arm("download", "refuse", 0); },
         "the hub answered HTTP/1.0 500 Internal Server Error: <html><body>The packet cannot be "
         "made: the message base is locked.",
         nothing},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        call_site c(r.proto);
        r.cause(c);
        run_result res = c.call();
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_TRUE(has(res.out, r.says)) << res.out;
        EXPECT_FALSE(has(res.out, "No new packet")) << res.out;
        EXPECT_TRUE(stored_subjects(c.s).empty());
        EXPECT_TRUE(c.h->files("delivered").empty());
        r.mend(c);
        heals(c);
    }
}

TEST(Call, ATransferPastItsBoundsFailsNamingTheSettingAndKeepsWhatCame) {
    struct row {
        const char *name;
        const char *proto;
        const char *fault;
        size_t arg;
        std::vector<std::string> settings;
        const char *says;
    };
    // HUBTIMEOUT is also how long the hub may take to answer (on the kept
    // connection, after it has taken the reply): 2 s, not 1, leaves a test
    // hub on a busy machine the time to.
    const row rows[] = {
        {"a trickle",
         "ftp",
         "trickle",
         50,
         {"HUBMINRATE=100", "HUBTIMEOUT=2"},
         "fewer than HUBMINRATE=100 bytes a second over 2 seconds"},
        {"a trickle over http",
         "http",
         "trickle",
         50,
         {"HUBMINRATE=100", "HUBTIMEOUT=2"},
         "fewer than HUBMINRATE=100 bytes a second over 2 seconds"},
        {"a transfer past its deadline",
         "ftp",
         "trickle",
         20,
         {"HUBMINRATE=0", "HUBDEADLINE=2"},
         "still going after HUBDEADLINE=2 seconds"},
        {"an endless body",
         "ftp",
         "endless",
         0,
         {"HUBMAXSIZE=64K"},
         "the hub sent more than HUBMAXSIZE=65536 bytes"},
        {"an endless body over http",
         "http",
         "endless",
         0,
         {"HUBMAXSIZE=64K"},
         "the hub sent more than HUBMAXSIZE=65536 bytes"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        call_site c(r.proto, r.settings);
        c.h->arm("download", r.fault, r.arg);
        run_result res = c.call();
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_TRUE(has(res.out, r.says)) << res.out;
        ASSERT_EQ(c.kept("bad"), 1u) << res.out;
        EXPECT_LE(fs::file_size(fs::directory_iterator(c.s.start / "bad")->path()), 65536u);
        EXPECT_TRUE(c.left_in_start().empty());
        heals(c);
    }
}

TEST(Call, RefusesAFifoInThePlaceOfAFileItReadsWithoutWaiting) {
    struct row {
        const char *file;
        const char *says;
    };
    const row rows[] = {
        {"HUB.REP", "start/HUB.REP is not a plain file"},
        {"HUB.PW", "start/HUB.PW, which is not a plain file"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file);
        call_site c("ftp");
        fs::remove(c.s.start / r.file);
        ASSERT_EQ(mkfifo((c.s.start / r.file).c_str(), 0600), 0);
        child run = c.start();
        run_result res = finish(run, 60000);
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_TRUE(has(res.out, r.says)) << res.out;
        EXPECT_TRUE(c.h->files("received").empty());
        EXPECT_TRUE(fs::exists(c.hubdir() / "HUB.QWK")) << "nothing was fetched";
        fs::remove(c.s.start / r.file);
    }
}

TEST(Call, AnHttpHubsAddressKeepsItsQuery) {
    call_site c("http");
    c.settings = {"HUBURL=" + c.h->url() + "qwk.ssjs?node=7&net=fido"};
    c.configure();
    run_result res = c.call();
    ASSERT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(stored_subjects(c.s), INCOMING);
    std::string size = std::to_string(fs::file_size(c.h->files("delivered").at(0)));
    // The second GET is the next round's, which finds nothing new.
    EXPECT_EQ(read_file(c.hubdir() / "requests"),
              "POST node=7&net=fido\nGET node=7&net=fido\nPOST node=7&net=fido&received=" + size +
                  "\nGET node=7&net=fido\n");
}

TEST(Call, AMismatchOfTlsIsSaidAsSuchNotAsARefusedLogin) {
    struct row {
        const char *hub;
        const char *scheme; // of HUBURL
        const char *says;
    };
    const row rows[] = {
        {"ftps", "ftp", "the hub takes a login over TLS only"},
        {"ftp", "ftps", "the hub does not offer TLS"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.scheme);
        call_site c(r.hub);
        c.settings = {"HUBURL=" + std::string(r.scheme) +
                      "://127.0.0.1:" + std::to_string(c.h->port) + "/"};
        c.configure();
        run_result res = c.call();
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_TRUE(has(res.out, r.says)) << res.out;
        EXPECT_FALSE(has(res.out, "refused the login")) << res.out;
        EXPECT_TRUE(fs::exists(c.s.start / "HUB.REP"));
    }
}

// Whether the process has not ended (it is not reaped until finish).
bool running(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat[close + 2] != 'Z';
}

size_t lines_in(const fs::path &p) {
    std::string t = fs::exists(p) ? read_file(p) : "";
    return size_t(std::count(t.begin(), t.end(), '\n'));
}

// The hub deletes each packet once its last byte is sent; the call is killed
// at random points from the start of its download on. Every message the hub
// gave is stored once, or its packet's part is kept in bad/ and the call said so.
TEST(Call, KilledAtRandomPointsOfTheFetchEveryHubMessageIsStoredOnceOrKept) {
    call_site c("ftp");
    fs::remove(c.hubdir() / "HUB.QWK");
    std::mt19937 rng(30);
    std::vector<std::vector<qwk_msg>> given;
    std::vector<std::string> given_bytes;
    std::string said;
    for (int k = 0; k < 30; k++) {
        SCOPED_TRACE("kill " + std::to_string(k));
        if (!fs::exists(c.hubdir() / "HUB.QWK")) {
            char tag[8];
            snprintf(tag, sizeof tag, "%02d", k);
            given.push_back(big_packet(tag, 24));
            write_qwk(c.hubdir() / "HUB.QWK", given.back());
            given_bytes.push_back(read_file(c.hubdir() / "HUB.QWK"));
        }
        c.h->arm("download", "slow", 10); // 512 bytes every 10 ms
        size_t retrs = lines_in(c.hubdir() / "retr");
        child run = c.start();
        // (A call that found nine packets waiting fetches none: it imports them and ends.)
        for (int i = 0; i < 2000 && lines_in(c.hubdir() / "retr") == retrs && running(run.pid); i++)
            usleep(10000);
        usleep(useconds_t(rng() % 250000));
        kill(run.pid, SIGKILL);
        said += finish(run).out;
    }
    run_result last = c.call();
    said += last.out;
    if (last.status != 0) { // the leftovers of the last kill are said, then all is well
        last = c.call();
        said += last.out;
    }
    EXPECT_EQ(last.status, 0) << last.out;
    EXPECT_FALSE(fs::exists(c.hubdir() / "HUB.QWK")) << "every packet was fetched";
    EXPECT_TRUE(c.left_in_start().empty());

    std::map<std::string, int> stored = stored_subjects(c.s);
    std::vector<std::string> parts;
    if (fs::exists(c.s.start / "bad"))
        for (const auto &e : fs::directory_iterator(c.s.start / "bad"))
            parts.push_back(read_file(e.path()));
    EXPECT_EQ(count_of(said, "is kept as bad/"), parts.size()) << "each kept part is said";
    for (size_t g = 0; g < given.size(); g++) {
        size_t missing = 0;
        for (const auto &m : given[g]) {
            EXPECT_LE(stored[m.subject], 1) << m.subject << " stored twice";
            missing += stored[m.subject] == 0;
        }
        if (missing == 0) continue;
        bool kept = std::any_of(parts.begin(), parts.end(), [&](const std::string &p) {
            return !p.empty() && given_bytes[g].compare(0, p.size(), p) == 0;
        });
        EXPECT_TRUE(kept) << "packet " << g << ": " << missing
                          << " messages neither stored nor kept";
    }
    EXPECT_GT(given.size(), 1u) << "the hub gave several packets";
}

// ---- Killed at each step ----------------------------------------------------------

// The pid of a process whose parent is parent and whose command line holds
// word, waited for up to 20 s; -1 when none came.
pid_t child_of(pid_t parent, const std::string &word) {
    for (int i = 0; i < 2000; i++) {
        for (const auto &e : fs::directory_iterator("/proc")) {
            std::string n = e.path().filename().string();
            if (n.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat = read_file(e.path() / "stat");
            size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            if (sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != parent) continue;
            std::string cmd = read_file(e.path() / "cmdline");
            if (has(cmd, word)) return pid_t(atoi(n.c_str()));
        }
        usleep(10000);
    }
    return -1;
}

bool gone(pid_t pid) {
    for (int i = 0; i < 1000; i++) {
        if (!fs::exists("/proc/" + std::to_string(pid))) return true;
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close != std::string::npos && stat[close + 2] == 'Z') return true;
        usleep(10000);
    }
    return false;
}

// What a holder does to keep a board file open with deny write until it is
// let go: a lobrax run that opens it waits.
auto keeps_open(const fs::path &file) {
    return [file](auto wait) {
        FILE *f = fsopen(file.c_str(), "rb", SH_DENYWR);
        if (!f) _exit(3);
        wait();
        fclose(f);
    };
}

TEST(Call, KilledAtEachStepTheNextCallLosesNoMessageAndSendsTheReplyWhole) {
    enum kind { STALL_UPLOAD, STALL_DOWNLOAD, HOLD };
    struct row {
        const char *name;
        const char *proto;
        bool earlier_reply; // a reply left by an earlier call
        kind how;
        const char *held;  // HOLD: the board file a child waits for
        const char *child; // HOLD: the child killed with the call
    };
    const row rows[] = {
        {"sending an earlier reply", "ftp", true, STALL_UPLOAD, "", ""},
        {"sending an earlier reply over http", "http", true, STALL_UPLOAD, "", ""},
        {"exporting", "ftp", false, HOLD, "M0002.PTR", "EXPORT"},
        {"sending the reply", "ftp", false, STALL_UPLOAD, "", ""},
        {"fetching the packet", "ftp", false, STALL_DOWNLOAD, "", ""},
        {"fetching the packet over http", "http", false, STALL_DOWNLOAD, "", ""},
        {"importing", "ftp", false, HOLD, "M0002.TXT", "IMPORT"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        call_site c(r.proto);
        if (r.earlier_reply) {
            run_result e = c.s.lobrax("EXPORT");
            ASSERT_EQ(e.status, 0) << e.out;
        }
        std::unique_ptr<holder> h;
        if (r.how == STALL_UPLOAD) c.h->arm("upload", "stall", 100);
        if (r.how == STALL_DOWNLOAD) c.h->arm("download", "stall", 100);
        if (r.how == HOLD) {
            h = std::make_unique<holder>(keeps_open(c.s.mwork() / r.held));
            ASSERT_TRUE(h->ok);
        }
        child run = c.start("150,20"); // still waiting when it is killed
        pid_t pid = run.pid;
        pid_t child = -1;
        if (r.how == HOLD) {
            child = child_of(pid, r.child);
            ASSERT_GT(child, 0) << "lobrax " << r.child << " did not start";
            usleep(300000); // into its wait for the held file
        } else {
            ASSERT_TRUE(wait_for_file(c.hubdir() / "stalled", 30));
        }
        if (r.how == STALL_DOWNLOAD) {
            // The hub has sent its bytes; the kill comes once they are in the part.
            bool came = false;
            for (int i = 0; i < 3000 && !came; i++) {
                for (const auto &e : fs::directory_iterator(c.s.start))
                    came |= e.path().filename().string().rfind("HUB.QW$", 0) == 0 &&
                            fs::is_regular_file(e.path()) && fs::file_size(e.path()) > 0;
                if (!came) usleep(10000);
            }
            ASSERT_TRUE(came) << "no byte of the packet reached its part";
        }
        kill(pid, SIGKILL);
        run_result killed = finish(run);
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out;
        if (child > 0) {
            EXPECT_TRUE(gone(child)) << "lobrax outlived the call";
        }
        if (h) h->finish();
        write_file(c.hubdir() / "release", "");

        if (r.how == STALL_DOWNLOAD) {
            // What came before the kill is kept in bad/, and said so; the hub
            // still has its packet (not all of it was sent), which comes whole.
            run_result next = c.call();
            EXPECT_EQ(next.status, 1) << next.out;
            EXPECT_TRUE(has(next.out, "the part of a download a stopped call left, is no whole"))
                << next.out;
            EXPECT_EQ(c.kept("bad"), 1u);
            EXPECT_EQ(stored_subjects(c.s), INCOMING) << next.out;
        }
        heals(c);
        auto whole = c.h->files("received");
        for (const auto &rep : c.h->files("rejected"))
            EXPECT_TRUE(!whole.empty() && fs::file_size(rep) < fs::file_size(whole[0]))
                << "only what was cut short is refused";
    }
}

TEST(Call, ShowsProgressOnATerminalOnlyForATransferOfMoreThanASecond) {
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "on a terminal" : "in a log");
        call_site c("ftp");
        c.h->arm("download", "pause", 100);
        run_result res =
            terminal ? run_on_terminal({bin("lobrax-call"), "HUB"}, c.s.start.string()) : c.call();
        ASSERT_EQ(res.status, 0) << res.out;
        EXPECT_EQ(has(res.out, "\r  HUB.QWK: "), terminal) << res.out;
        EXPECT_EQ(has(res.out, "\r"), terminal) << res.out;
        EXPECT_FALSE(has(res.out, "\r  HUB.REP: ")) << "a quick transfer shows none";
    }
}

// ---- Settings ------------------------------------------------------------------------

TEST(Call, RefusesSettingsItCannotCallWithBeforeTouchingAnything) {
    struct row {
        std::string line;
        const char *says;
    };
    const row rows[] = {
        {"HUBURL=gopher://127.0.0.1/", "must start with ftp://, ftps://, http:// or https://"},
        {"HUBURL=ftp://NODE:secret@127.0.0.1/", "holds a user or password"},
        {"HUBTIMEOUT=0", "HUBTIMEOUT in HUB.CFG must be a number of seconds"},
        {"HUBRETRY=forever", "HUBRETRY in HUB.CFG must be a number of attempts"},
        {"HUBROUNDS=0", "HUBROUNDS in HUB.CFG must be a number of rounds from 1 to 50"},
        {"HUBROUNDS=51", "HUBROUNDS in HUB.CFG must be a number of rounds from 1 to 50"},
        {"HUBROUNDS=all", "HUBROUNDS in HUB.CFG must be a number of rounds from 1 to 50"},
        {"HUBINSECURE=maybe", "HUBINSECURE in HUB.CFG must be YES or NO"},
        {"HUBPASSFILE=NOSUCH.PW", "start/NOSUCH.PW, which cannot be read"},
        {"HUBURL=ftp://127.0.0.1/qwk?node=7", "holds a query (?node=7)"},
        {"HUBDEADLINE=0", "HUBDEADLINE in HUB.CFG must be a number of seconds"},
        {"HUBMINRATE=fast", "HUBMINRATE in HUB.CFG must be a number of bytes a second"},
        {"HUBMAXSIZE=2G", "HUBMAXSIZE in HUB.CFG must be a size"},
        {"HUBUSER=", "HUBUSER in HUB.CFG is missing"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        call_site c("ftp", {r.line});
        run_result res = c.call();
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_TRUE(has(res.out, r.says)) << res.out;
        EXPECT_FALSE(fs::exists(c.s.start / "HUB.REP")) << "nothing was exported";
        EXPECT_TRUE(fs::exists(c.hubdir() / "HUB.QWK"));
    }
}

} // namespace
