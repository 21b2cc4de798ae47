// The call: under the start directory's run lock for the whole of it,
//   1. a reply an earlier call could not deliver is sent first (when that
//      fails nothing is exported: under NOAPPEND the export would replace it);
//   2. lobrax EXPORT <ID>;
//   3. <ID>.REP is sent, and only once the hub confirmed all of it moved to
//      sent/;
//   4. the hub's packet is fetched into a new file of our own, synced, and
//      renamed to <ID>.QWK only when it is a zip holding MESSAGES.DAT (to
//      <ID>.QW1, .QW2 ... while earlier packets wait: one is never written
//      over);
//   5. lobrax IMPORT <ID> for each waiting packet in turn; an imported one
//      moves to old/.
// A failed transfer is said with where and what to do; from step 3 on, the
// call goes on with the next step, so that the packets on disk are imported
// whatever became of the transfers.
//
// Map (doc/DESIGN.md): a tool; runs lobrax as a program, reads the configuration
// and takes the start directory's run lock through the streams.
#include "lobrax_call.h"

#include "lobrax.h"
#include "os.h"
#include "sfiles.h"
#include "umess.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>
#include <zip.h>

namespace {

constexpr int KEEP = 10;       // replies in sent/, packets in old/ and bad/
constexpr int MAX_WAITING = 9; // <ID>.QW1 to <ID>.QW9 beside <ID>.QWK

int call_status; // that of the last step that failed; 0 while all went well

void failed(int status) {
    call_status = status ? status : 1;
}

std::string moved(const hub_outcome &o) {
    char buf[64];
    snprintf(buf, sizeof buf, "%lld bytes in %.2f s (", (long long)o.bytes, o.seconds);
    return buf + call_rate(double(o.bytes), o.seconds) + ")";
}

// The file's name as it is in the start directory (any letter case), or ""
// when there is no regular file of that name.
std::string present(const std::string &name) {
    std::string host = os_path(name.c_str());
    int64_t size;
    unsigned mode;
    int fd = os_open_read(host.c_str(), &size, &mode);
    if (fd < 0) return "";
    os_close_fd(fd);
    return host;
}

// Moves file into dir/<base>.<date-time> and keeps the newest KEEP there.
// The name kept, or "" with the reason printed (the file then stays).
std::string keep_in(const char *dir, const std::string &file, const std::string &base) {
    std::string why, name = keep_newest(dir, file, base, KEEP, &why);
    if (name.empty()) call_say("%s.\n", why.c_str());
    return name;
}

// The lines of a lobrax run worth showing: after a success its closing lines
// (those after its last blank line) and its warnings; after a failure all.
void show_run(const std::string &out, bool ok) {
    std::vector<std::string> lines;
    size_t at = 0, closing = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.find_first_not_of(" \r") == std::string::npos) {
            closing = lines.size();
            continue;
        }
        lines.push_back(line);
    }
    for (size_t i = 0; i < lines.size(); i++)
        if (!ok || i >= closing || lines[i].rfind("Warning", 0) == 0)
            call_say("  %s\n", lines[i].c_str());
}

int run_lobrax(const char *word) {
    call_say("lobrax %s %s:\n", word, host_id);
    std::string out;
    int r = os_run_capture("lobrax", {word, host_id}, &out);
    if (r == -1) {
        call_say("  %s\n", program_problem("lobrax", errno).c_str());
        return 255;
    }
    show_run(out, r == 0);
    return r;
}

void say_failure(const char *what, const hub_outcome &o, const char *then) {
    call_say("%s %s failed: %s.\n  %s %s\n", what, o.where.c_str(), o.why.c_str(), then,
             o.advice.c_str());
}

// Steps 1 and 3: sends <ID>.REP (its name on disk) and moves it to sent/.
bool send_reply(const std::string &rep, bool earlier) {
    int64_t size;
    unsigned mode;
    int fd = os_open_read(rep.c_str(), &size, &mode);
    if (fd < 0) {
        call_say("Unable to read %s/%s: %s.\n", os_start_dir().c_str(), rep.c_str(),
                 strerror(errno));
        failed(1);
        return false;
    }
    hub_outcome o = hub_send(fd, size);
    os_close_fd(fd);
    std::string what = "Sending " + rep + (earlier ? " (left by an earlier call) to" : " to");
    if (o.result != HUB_DONE) {
        say_failure(what.c_str(), o, (rep + " stays, and the next call sends it first.").c_str());
        failed(1);
        return false;
    }
    call_say("Sent %s to %s: %s.\n", rep.c_str(), o.where.c_str(), moved(o).c_str());
    std::string kept = keep_in("sent", rep, hub_name(".REP"));
    if (kept.empty()) {
        call_say("  The hub has %s, but it stays here and the next call sends it again (the hub "
                 "drops the messages it has already).\n",
                 rep.c_str());
        failed(1);
        return true;
    }
    call_say("  Kept as %s.\n", kept.c_str());
    return true;
}

// The waiting packets by number (0 for <ID>.QWK, n for <ID>.QWn), as named on disk.
std::map<int, std::string> waiting_packets() {
    std::map<int, std::string> w;
    std::vector<std::string> names;
    os_list_files(".", &names);
    std::string qwk = hub_name(".QWK");
    std::string qw = hub_name(".QW");
    for (const auto &n : names) {
        if (n.size() == qwk.size() && strcasecmp(n.c_str(), qwk.c_str()) == 0)
            w.emplace(0, n);
        else if (n.size() == qwk.size() && strncasecmp(n.c_str(), qw.c_str(), qw.size()) == 0 &&
                 n.back() >= '1' && n.back() <= '9')
            w.emplace(n.back() - '0', n);
    }
    return w;
}

// Why the file is no packet to import, or "" when it is a zip holding MESSAGES.DAT.
std::string packet_problem(const std::string &path, int64_t size) {
    if (size == 0) return "the hub sent an empty file";
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!z) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string why = std::string("it is not a zip archive (") + zip_error_strerror(&ze) + ")";
        zip_error_fini(&ze);
        return why;
    }
    bool found = false;
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n && !found; i++) {
        const char *name = zip_get_name(z, zip_uint64_t(i), 0);
        found = name && strcasecmp(name, "MESSAGES.DAT") == 0;
    }
    zip_discard(z);
    return found ? "" : "the zip archive holds no MESSAGES.DAT";
}

// The name the next packet waits under: <ID>.QWK, or <ID>.QWn one above the
// newest waiting, so that they are imported in the order they came; "" when
// MAX_WAITING wait beside <ID>.QWK already.
std::string next_waiting_name() {
    auto waiting = waiting_packets();
    int n = waiting.empty() ? 0 : waiting.rbegin()->first + 1;
    if (n > MAX_WAITING) return "";
    return n == 0 ? hub_name(".QWK") : hub_name(".QW") + char('0' + n);
}

// What a call stopped during a download left. Cut short, it is removed: the
// hub still has the packet. Whole, it may be the only copy (over FTP the hub
// counts a finished transfer as delivered), so it joins the waiting packets.
bool take_leftover(const std::string &part) {
    int64_t size;
    unsigned mode;
    int fd = os_open_read(part.c_str(), &size, &mode);
    if (fd < 0) return true;
    os_close_fd(fd);
    if (!packet_problem(part, size).empty()) {
        os_remove(part.c_str());
        call_say("Removed %s, the part of a packet whose download did not end.\n", part.c_str());
        return true;
    }
    std::string name = next_waiting_name();
    if (name.empty() || os_sync_path(part.c_str()) != 0 ||
        os_rename_new(part.c_str(), name.c_str()) != 0) {
        call_say("%s is a whole packet that a stopped call fetched, but it cannot wait as %s: "
                 "%s. Nothing more is fetched until it is imported or moved.\n",
                 part.c_str(), name.empty() ? "a packet" : name.c_str(),
                 name.empty() ? "too many packets wait" : strerror(errno));
        failed(1);
        return false;
    }
    call_say("%s, a whole packet that a stopped call fetched, waits as %s.\n", part.c_str(),
             name.c_str());
    return true;
}

// Step 4.
bool fetch_packet() {
    std::string part = hub_name(".QW$");
    if (!take_leftover(part)) return false;
    std::string final_name = next_waiting_name();
    if (final_name.empty()) {
        call_say("Not fetching a packet from %s: %s and %d more packets wait already. Import "
                 "them (see above why the import stopped), then call again.\n",
                 hub_address().c_str(), hub_name(".QWK").c_str(), MAX_WAITING);
        failed(1);
        return false;
    }
    FILE *f = os_create_own(part, "wb", 0600);
    if (!f) {
        call_say("Unable to create %s/%s: %s. Nothing was fetched.\n", os_start_dir().c_str(),
                 part.c_str(), strerror(errno));
        failed(1);
        return false;
    }
    hub_outcome o = hub_fetch(f, final_name.c_str());
    if (o.result != HUB_DONE) {
        fclose(f);
        os_remove(part.c_str());
        if (o.result == HUB_NOTHING) {
            call_say("No new packet at %s (%s).\n", o.where.c_str(),
                     o.reply.empty() ? "none waiting" : o.reply.c_str());
            return true;
        }
        say_failure("Fetching", o,
                    ("Nothing of it was kept or imported; the hub still has it, and the next "
                     "call fetches it whole."));
        failed(1);
        return false;
    }
    if (os_sync_close(f) != 0) {
        call_say(
            "Unable to write %s/%s: %s. It was removed; the next call fetches the packet again "
            "if the hub still has it.\n",
            os_start_dir().c_str(), part.c_str(), strerror(errno));
        os_remove(part.c_str());
        failed(1);
        return false;
    }
    std::string why = packet_problem(part, o.bytes);
    if (!why.empty()) {
        if (o.bytes == 0) {
            os_remove(part.c_str());
            call_say("Fetched %s, but %s: it was removed and nothing was imported.\n",
                     o.where.c_str(), why.c_str());
        } else {
            std::string kept = keep_in("bad", part, hub_name(".QWK"));
            call_say(
                "Fetched %s, but %s: it %s and nothing was imported. Ask the hub's sysop to send "
                "the packet again.\n",
                o.where.c_str(), why.c_str(),
                kept.empty() ? ("stays as " + part).c_str() : ("is kept as " + kept).c_str());
        }
        failed(1);
        return false;
    }
    if (os_rename_new(part.c_str(), final_name.c_str()) != 0) {
        call_say(
            "Unable to rename %s to %s: %s. The packet stays as %s; rename it yourself and call "
            "again.\n",
            part.c_str(), final_name.c_str(), strerror(errno), part.c_str());
        failed(1);
        return false;
    }
    call_say("Fetched %s: %s; saved as %s.\n", o.where.c_str(), moved(o).c_str(),
             final_name.c_str());
    hub_outcome c = hub_confirm(o.bytes);
    if (c.result != HUB_DONE) {
        say_failure("Telling the hub at", c,
                    "The packet is stored, and the hub sends it again next call (its messages "
                    "are then dropped as duplicates).");
        failed(1);
        return false;
    }
    return true;
}

// Step 5.
bool import_packets() {
    bool any = false;
    for (;;) {
        auto w = waiting_packets();
        if (w.empty()) break;
        std::string qwk = hub_name(".QWK");
        if (!w.count(0)) {
            const std::string &next = w.begin()->second;
            if (os_rename_new(next.c_str(), qwk.c_str()) != 0) {
                call_say("Unable to rename %s to %s: %s.\n", next.c_str(), qwk.c_str(),
                         strerror(errno));
                failed(1);
                return false;
            }
            call_say("%s is next: renamed to %s.\n", next.c_str(), qwk.c_str());
        } else {
            qwk = w[0];
        }
        any = true;
        int r = run_lobrax("IMPORT");
        if (r != 0) {
            call_say(
                "The import of %s ended with status %d (its messages are above). %s stays, and "
                "the packets after it wait behind it: fix the cause and call again.\n",
                qwk.c_str(), r, qwk.c_str());
            failed(r);
            return false;
        }
        std::string kept = keep_in("old", present(qwk), hub_name(".QWK"));
        if (kept.empty()) {
            call_say("  %s is imported but stays here: move it away before the next call, which "
                     "would import it again (its messages would be dropped as duplicates).\n",
                     qwk.c_str());
            failed(1);
            return false;
        }
        call_say("Imported %s; kept as %s.\n", qwk.c_str(), kept.c_str());
    }
    if (!any) call_say("No packet to import.\n");
    return true;
}

const char USAGE[] = "Usage: lobrax-call <ID>\n"
                     "Calls the QWK hub <ID>: sends the reply packet <ID>.REP, fetches the hub's "
                     "packet <ID>.QWK,\n"
                     "and runs lobrax EXPORT before and lobrax IMPORT after, under the start "
                     "directory's run lock.\n"
                     "Run it in the hub's start directory, which holds <ID>.CFG (HUBURL, "
                     "HUBUSER, HUBPASSFILE ...).\n"
                     "  -h, --help, --version\n"
                     "See lobrax-call(1).\n";

} // namespace

int call_main(int argc, char **argv) {
    os_init();
    os_size_limit_fails_writes();
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        call_say("%s", USAGE);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        call_say("lobrax-call (Lobrax) " LOBRAX_VERSION "\n");
        return 0;
    }
    if (argc != 2) {
        call_say("%s", USAGE);
        return 1;
    }
    std::string id(argv[1]);
    for (char &c : id)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    strip_spaces(id.data());
    id.resize(strlen(id.c_str()));
    if (id.size() >= HOST_ID_LEN) {
        call_say("The hub ID may be at most %d characters long!\n", HOST_ID_LEN - 1);
        return 1;
    }
    if (!plain_hub_id(id.c_str())) {
        call_say("%s!\n", HUB_ID_RULE);
        return 1;
    }
    memcpy(host_id, id.c_str(), id.size() + 1);

    // lobrax is looked for as lobrax looks for its helpers, and beside this
    // program last: a short PATH (cron's) still finds the installed one, and
    // lobrax then finds its own helpers the same way.
    std::string self = os_program_self_dir();
    if (!self.empty()) {
        const char *path = getenv("PATH");
        std::string p = path && *path ? std::string(path) + ":" + self : self;
        setenv("PATH", p.c_str(), 1);
    }

    int lock_err = fslock_start_dir();
    if (lock_err == EWOULDBLOCK) {
        call_say("Another Lobrax run is in progress in %s; try again when it has ended.\n",
                 os_start_dir().c_str());
        return 1;
    }
    if (lock_err) {
        call_say("Unable to lock the start directory %s: %s\n", os_start_dir().c_str(),
                 strerror(lock_err));
        return 1;
    }
    // The lobrax runs of the call hold it with the call, and work under it.
    read_lobrax_cfg();
    if (!hub_open()) {
        hub_close();
        return 1;
    }
    call_say("Calling %s as %s from %s\n", hub_address().c_str(), hub_user, os_start_dir().c_str());

    std::string rep = present(hub_name(".REP"));
    if (!rep.empty() && !send_reply(rep, true)) {
        call_say("Nothing was exported or fetched: the export would add to %s, or under NOAPPEND "
                 "replace it.\n",
                 rep.c_str());
        hub_close();
        return call_status;
    }
    int r = run_lobrax("EXPORT");
    if (r != 0) {
        call_say(
            "The export ended with status %d (its messages are above); nothing more was done. A "
            "reply it made stays and the next call sends it first.\n",
            r);
        hub_close();
        return r;
    }
    rep = present(hub_name(".REP"));
    if (rep.empty())
        call_say("No reply to send.\n");
    else
        send_reply(rep, false);
    fetch_packet();
    import_packets();
    hub_close();
    if (call_status)
        call_say("The call ended with failures (exit status %d): see above.\n", call_status);
    else
        call_say("Call done.\n");
    return call_status;
}
