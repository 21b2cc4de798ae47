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
//      moves to old/;
//   6. while the hub gave a whole packet, steps 4 and 5 again, up to
//      HUBROUNDS rounds in all: a hub caps its packets, so a node that is far
//      behind catches up in one call. A round that brought nothing new, a
//      failure, a part, or a packet given (or imported) before ends them.
// A failed transfer is said with where and what to do; from step 3 on, the
// call goes on with the next step, so that the packets on disk are imported
// whatever became of the transfers.
//
// Map (doc/DESIGN.md): a tool; runs lobrax as a program, reads the configuration
// and takes the start directory's run lock through the streams.
#include "lobrax_call.h"

#include "imported.h"
#include "os.h"
#include "run_context.h"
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

namespace {

constexpr int MAX_WAITING = 9; // <ID>.QW1 to <ID>.QW9 beside <ID>.QWK

int call_status;  // that of the last step that failed; 0 while all went well
int stored_total; // messages the imports of the call stored

void failed(int status) {
    call_status = status ? status : 1;
}

std::string moved(const hub_outcome &o) {
    char buf[64];
    snprintf(buf, sizeof buf, "%lld bytes in %.2f s (", (long long)o.bytes, o.seconds);
    return buf + call_rate(double(o.bytes), o.seconds) + ")";
}

// The file's name as it is in the start directory (any letter case), or ""
// when there is no regular file of that name; *odd set when something else
// (a directory, a FIFO) has the name. Nothing waits for a FIFO's writer.
std::string present(const std::string &name, bool *odd = nullptr) {
    std::string host = os_path(name.c_str());
    int64_t size;
    unsigned mode;
    int fd = os_open_read(host.c_str(), &size, &mode);
    if (odd) *odd = fd < 0 && errno == EISDIR;
    if (fd < 0) return "";
    os_close_fd(fd);
    return host;
}

// Moves file into dir/<base>.<date-time>, and with rotate keeps the newest
// there. The name kept, or "" with the reason printed (the file then stays).
std::string keep_in(const char *dir, const std::string &file, const std::string &base,
                    bool rotate = true) {
    std::string why, name = keep_file_in(dir, file, base, &why, rotate);
    if (name.empty()) call_say("%s\n", why.c_str());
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
    // The import's closing line says what it stored ("Stored 3 messages, ...").
    std::string lines = "\n" + out;
    size_t at = lines.rfind("\nStored ");
    if (r == 0 && strcmp(word, "IMPORT") == 0 && at != std::string::npos)
        stored_total += atoi(lines.c_str() + at + 8);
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

// The waiting packets by number (0 for <ID>.QWK, n for <ID>.QWn), as named
// on disk, into w. A start directory that cannot be listed is a failure,
// said once: it is not "no packet waits".
bool unlisted = false;
bool waiting_packets(std::map<int, std::string> &w) {
    std::vector<std::string> names;
    if (!os_list_files(".", &names)) {
        if (!unlisted)
            call_say("Unable to list the start directory %s: %s. Which packets wait there "
                     "cannot be told, so none is fetched or imported.\n",
                     os_start_dir().c_str(), strerror(errno));
        unlisted = true;
        failed(1);
        return false;
    }
    std::string qwk = hub_name(".QWK");
    std::string qw = hub_name(".QW");
    for (const auto &n : names) {
        if (n.size() == qwk.size() && strcasecmp(n.c_str(), qwk.c_str()) == 0)
            w.emplace(0, n);
        else if (n.size() == qwk.size() && strncasecmp(n.c_str(), qw.c_str(), qw.size()) == 0 &&
                 n.back() >= '1' && n.back() <= '9')
            w.emplace(n.back() - '0', n);
    }
    return true;
}

// The name the next packet waits under: <ID>.QWK, or <ID>.QWn one above the
// newest waiting, so that they are imported in the order they came; "" when
// MAX_WAITING wait beside <ID>.QWK already (or the listing failed: unlisted).
std::string next_waiting_name() {
    std::map<int, std::string> waiting;
    if (!waiting_packets(waiting)) return "";
    int n = waiting.empty() ? 0 : waiting.rbegin()->first + 1;
    if (n > MAX_WAITING) return "";
    return n == 0 ? hub_name(".QWK") : hub_name(".QW") + char('0' + n);
}

// A download's own file: <ID>.QW$.<n>, a new name for every attempt (an
// older call's parts are never written over). The descriptor, or -1.
int new_part(std::string *name) {
    for (int n = 1; n <= 999; n++) {
        *name = hub_name(".QW$.") + std::to_string(n);
        int fd = os_create_exclusive(name->c_str(), 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The parts calls left (<ID>.QW$ of older calls, <ID>.QW$.<n>), in the order made.
std::vector<std::string> parts_left() {
    std::vector<std::pair<long, std::string>> found;
    std::vector<std::string> names;
    os_list_files(".", &names);
    std::string part = hub_name(".QW$");
    for (const auto &n : names) {
        if (strncasecmp(n.c_str(), part.c_str(), part.size()) != 0) continue;
        std::string rest = n.substr(part.size());
        if (rest.empty())
            found.emplace_back(0, n);
        else if (rest.size() > 1 && rest[0] == '.' &&
                 rest.find_first_not_of("0123456789", 1) == std::string::npos)
            found.emplace_back(atol(rest.c_str() + 1), n);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &f : found) out.push_back(f.second);
    return out;
}

// A whole packet waits as <ID>.QWK or <ID>.QWn, moved there on the disk (never
// over a packet that waits): the name, or "" with why said.
std::string place_packet(const std::string &part) {
    std::string name = next_waiting_name();
    if (unlisted) return "";
    if (name.empty() || os_move_new(part.c_str(), name.c_str()) != 0) {
        call_say("%s is a whole packet, but it cannot wait as %s: %s. Nothing more is fetched "
                 "until it is imported or moved; it stays as %s.\n",
                 part.c_str(), name.empty() ? "a packet" : name.c_str(),
                 name.empty() ? "too many packets wait" : strerror(errno), part.c_str());
        failed(1);
        return "";
    }
    return name;
}

// The messages a part holds whole wait as a packet of their own, named name
// (next_waiting_name(), "" when none is free), and the part is kept in bad/:
// never removed, since the hub may have deleted its packet. why_not is its
// packet_problem(); what names the part in the warning.
void save_what_came(const std::string &part, int64_t size, const std::string &why_not,
                    const std::string &name, const std::string &what) {
    std::string why, salvaged, temp;
    int n = 0;
    // A part's name of its own for the new file, so that a call stopped
    // before it is in place leaves a whole packet that the next one places.
    int fd = name.empty() ? -1 : new_part(&temp);
    if (fd >= 0) {
        os_close_fd(fd);
        n = salvage_part(part, name, temp, &why);
        if (n > 0)
            salvaged = name;
        else
            os_remove(temp.c_str());
    } else {
        why = "too many packets wait, or no new file can be made here";
        n = -1;
    }
    std::string kept = keep_in("bad", part, hub_name(".QWK"), false);
    std::string saved = n > 0 && !salvaged.empty()
                            ? std::to_string(n) + " of its messages came whole and were saved as " +
                                  salvaged + ", to be imported with the packets"
                        : n == 0 ? "None of its messages came whole"
                                 : "Its messages could not be taken out (" + why + ")";
    call_say("Warning: %s is no whole packet: %s (%lld bytes came). %s. It %s. The hub may have "
             "deleted its packet once it was sent: any messages of it that are not stored are "
             "lost unless the hub sends them again: lobrax-hub %s rescan <hub conference> "
             "<messages> asks it to, with the next reply.\n",
             what.c_str(), why_not.c_str(), (long long)size, saved.c_str(),
             kept.empty() ? ("stays as " + part).c_str() : ("is kept as " + kept).c_str(), host_id);
    failed(1);
}

// What stopped calls left: a whole packet waits with the others; a part is
// saved from as a cut download is; an empty one held nothing and goes.
bool take_leftovers() {
    for (const auto &part : parts_left()) {
        int64_t size;
        unsigned mode;
        int fd = os_open_read(part.c_str(), &size, &mode);
        if (fd < 0) continue;
        os_close_fd(fd);
        if (size == 0) {
            os_remove(part.c_str());
            call_say("Removed %s, an empty download a stopped call left.\n", part.c_str());
            continue;
        }
        std::string why_not = packet_problem(part, size);
        if (why_not.empty()) {
            std::string name = place_packet(part);
            if (name.empty()) return false;
            call_say("%s, a whole packet that a stopped call fetched, waits as %s.\n", part.c_str(),
                     name.c_str());
        } else {
            std::string name = next_waiting_name();
            if (name.empty()) {
                call_say("%s, the part of a download a stopped call left, stays: too many "
                         "packets wait. Nothing more is fetched until they are imported.\n",
                         part.c_str());
                failed(1);
                return false;
            }
            save_what_came(part, size, why_not, name,
                           part + ", the part of a download a stopped call left,");
        }
    }
    return true;
}

enum { GOT_PACKET, GOT_NOTHING, GOT_PART, GOT_NONE };

int downloads; // that brought a packet or a part of one, in this call

// After one attempt into part (fd): the bytes are put on the disk and judged.
// A whole packet waits as <ID>.QWK or <ID>.QWn, whatever the hub answered.
int judge_attempt(const std::string &part, int fd, const hub_outcome &o, std::string *name) {
    int synced = os_sync_fd(fd), e = errno;
    if (os_close_fd(fd) != 0 && synced == 0) synced = -1, e = errno;
    if (synced != 0) {
        call_say("Unable to write %s/%s: %s.\n", os_start_dir().c_str(), part.c_str(), strerror(e));
        failed(1);
        if (o.bytes > 0)
            save_what_came(part, o.bytes, packet_problem(part, o.bytes), next_waiting_name(),
                           "The download " + part);
        return GOT_NONE;
    }
    if (o.bytes == 0) {
        os_remove(part.c_str());
        return o.result == HUB_NOTHING ? GOT_NOTHING : GOT_NONE;
    }
    downloads++;
    if (std::string why_not = packet_problem(part, o.bytes); !why_not.empty()) {
        save_what_came(part, o.bytes, why_not, next_waiting_name(), "The download of " + o.where);
        return GOT_PART;
    }
    *name = place_packet(part);
    if (name->empty()) return GOT_NONE;
    call_say("Fetched %s: %s; saved as %s.\n", o.where.c_str(), moved(o).c_str(), name->c_str());
    if (o.result != HUB_DONE)
        call_say("Warning: the transfer did not end as it should (%s), but the packet came whole "
                 "and is kept. The hub may send it again; its messages are then dropped as "
                 "duplicates.\n",
                 o.why.c_str());
    return GOT_PACKET;
}

// Over HTTP the hub is told that the packet is stored (over FTP the end of
// the transfer was the delivery).
bool confirm_packet(int64_t bytes) {
    hub_outcome c = hub_confirm(bytes);
    if (c.result == HUB_DONE) return true;
    say_failure("Telling the hub at", c,
                "The packet is stored, and the hub sends it again next call (its messages "
                "are then dropped as duplicates).");
    failed(1);
    return false;
}

// What a round's fetch came to: a whole packet (so the hub may have more),
// the same bytes as a packet fetched before in this call, nothing new, or
// what ends the rounds (a failure, a part).
enum { ROUND_PACKET, ROUND_REPEAT, ROUND_NOTHING, ROUND_STOP };

// The packets fetched in this call, by the digest of the whole file.
std::vector<packet_identity> fetched;

// A whole packet just fetched as name: ROUND_REPEAT, with a warning, when the
// hub gave these very bytes before in this call (it did not count the packet
// delivered, or it builds the same one again); the rounds then end.
int judge_new_packet(const std::string &name) {
    packet_identity id;
    if (!packet_identity_of(name.c_str(), &id)) {
        call_say("Unable to read %s/%s: %s.\n", os_start_dir().c_str(), name.c_str(),
                 strerror(errno));
        failed(1);
        return ROUND_STOP;
    }
    auto same = std::find(fetched.begin(), fetched.end(), id);
    if (same == fetched.end()) {
        fetched.push_back(id);
        return ROUND_PACKET;
    }
    call_say("Warning: the hub gave the same packet again (%lld bytes, as in round %d): it "
             "seems not to count it delivered. No more is fetched in this call; if the next "
             "call gets it again too, ask the hub's sysop.\n",
             (long long)id.size, int(same - fetched.begin()) + 1);
    return ROUND_REPEAT;
}

// The room for the packet to come: what stopped calls left is taken in, and
// the name it is to wait under; "" when there is none (said).
std::string room_for_packet() {
    if (!take_leftovers()) return "";
    std::string final_name = next_waiting_name();
    if (unlisted) return "";
    if (final_name.empty()) {
        call_say("Not fetching a packet from %s: %s and %d more packets wait already. Import "
                 "them (see above why the import stopped), then call again.\n",
                 hub_address().c_str(), hub_name(".QWK").c_str(), MAX_WAITING);
        failed(1);
    }
    return final_name;
}

// Step 4: one ROUND_ result.
int fetch_packet() {
    std::string final_name = room_for_packet();
    if (final_name.empty()) return ROUND_STOP;
    for (int n = 1;; n++) {
        std::string part, name;
        int fd = new_part(&part);
        if (fd < 0) {
            call_say("Unable to create %s/%s: %s. Nothing was fetched.\n", os_start_dir().c_str(),
                     part.c_str(), strerror(errno));
            failed(1);
            return ROUND_STOP;
        }
        hub_outcome o = hub_fetch(fd, final_name.c_str());
        int got = judge_attempt(part, fd, o, &name);
        if (got == GOT_PACKET) {
            int round = judge_new_packet(name);
            return confirm_packet(o.bytes) ? round : ROUND_STOP;
        }
        if (got == GOT_NOTHING) {
            call_say("No new packet at %s (%s).\n", o.where.c_str(),
                     o.reply.empty() ? "none waiting" : o.reply.c_str());
            return ROUND_NOTHING;
        }
        if (o.result == HUB_DONE && o.bytes == 0) o.why = "the hub sent an empty file";
        if (o.result != HUB_DONE && hub_try_again(n, "fetch the packet", o)) continue;
        if (o.result != HUB_DONE || o.bytes == 0)
            say_failure("Fetching", o,
                        got == GOT_PART ? "What came is kept (see above); the next call fetches "
                                          "what the hub still has."
                                        : "Nothing came; the next call fetches what the hub "
                                          "has.");
        failed(1);
        return ROUND_STOP;
    }
}

// Step 5; *again set when the last packet imported (the one the round
// fetched, behind those that waited) was one imported before.
bool import_packets(bool *again) {
    bool any = false;
    for (;;) {
        std::map<int, std::string> w;
        if (!waiting_packets(w)) return false;
        if (w.empty()) break;
        std::string qwk = hub_name(".QWK");
        if (!w.count(0)) {
            const std::string &next = w.begin()->second;
            if (os_move_new(next.c_str(), qwk.c_str()) != 0) {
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
        std::string here = present(qwk);
        if (here.empty()) {
            // The import found it imported before and moved it to old/ itself.
            call_say("%s was a packet imported before: the import stored nothing of it and kept "
                     "it in old/.\n",
                     qwk.c_str());
            *again = true;
            continue;
        }
        *again = false;
        std::string kept = keep_in("old", here, hub_name(".QWK"));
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

// Steps 4 to 6: the rounds of fetching and importing; the number of rounds
// that fetched something. The packets that wait are imported whatever the
// fetch came to; a round that found nothing new (after the first) has none.
int fetch_until_caught_up() {
    int most = hub_rounds_at_most(), rounds = 0;
    for (int round = 1;; round++) {
        if (round > 1)
            call_say("Round %d of at most %d: fetching again, since the hub gave a whole "
                     "packet.\n",
                     round, most);
        int came = downloads;
        int got = fetch_packet();
        if (got == ROUND_NOTHING && round > 1) return rounds;
        if (downloads > came) rounds++;
        bool again = false;
        bool imported = import_packets(&again);
        if (got != ROUND_PACKET || !imported) return rounds;
        if (again) {
            call_say("The rounds end: the hub gave a packet imported before.\n");
            return rounds;
        }
        if (round == most) {
            call_say("No more rounds (HUBROUNDS=%d): the hub may have more, which the next call "
                     "fetches.\n",
                     most);
            return rounds;
        }
    }
}

// Something that is no plain file has the reply's name: neither the export
// (which would add to it) nor a send may use it.
int refuse_odd_reply() {
    call_say("%s/%s is not a plain file (a directory, a FIFO or a device): nothing was "
             "exported, sent or fetched. Move it away and call again.\n",
             os_start_dir().c_str(), hub_name(".REP").c_str());
    return 1;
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

// The hub ID of the command line into host_id, or the usage, help or
// version said: false with the status to end with in *status.
bool take_arguments(int argc, char **argv, int *status) {
    *status = 0;
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        call_say("%s", USAGE);
        return false;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        call_say("lobrax-call (Lobrax) " LOBRAX_VERSION "\n");
        return false;
    }
    *status = 1;
    if (argc != 2) {
        call_say("%s", USAGE);
        return false;
    }
    hub_id_problem bad_id = take_hub_id(argv[1]);
    if (bad_id == HUB_ID_TOO_LONG) {
        call_say("The hub ID may be at most %d characters long!\n", HOST_ID_LEN - 1);
        return false;
    }
    if (bad_id == HUB_ID_NOT_PLAIN) {
        call_say("%s!\n", HUB_ID_RULE);
        return false;
    }
    return true;
}

// lobrax is looked for as lobrax looks for its helpers, and beside this
// program last: a short PATH (cron's) still finds the installed one, and
// lobrax then finds its own helpers the same way.
void find_lobrax_beside_us() {
    std::string self = os_program_self_dir();
    if (self.empty()) return;
    const char *path = getenv("PATH");
    std::string p = path && *path ? std::string(path) + ":" + self : self;
    setenv("PATH", p.c_str(), 1);
}

// The start directory's run lock, for the whole call: false when it is not had (said).
bool lock_start_dir() {
    if (std::string why = fsclaim_start_dir("lobrax-call", {}); !why.empty()) {
        call_say("%s\n", why.c_str());
        return false;
    }
    return true;
}

// Steps 1 to 3: false, with call_status or *status set, when the call goes no further.
bool send_and_export(int *status) {
    bool odd = false;
    std::string rep = present(hub_name(".REP"), &odd);
    if (odd) {
        *status = refuse_odd_reply();
        return false;
    }
    if (!rep.empty() && !send_reply(rep, true)) {
        call_say("Nothing was exported or fetched: the export would add to %s, or under NOAPPEND "
                 "replace it.\n",
                 rep.c_str());
        *status = call_status;
        return false;
    }
    int r = run_lobrax("EXPORT");
    if (r != 0) {
        call_say(
            "The export ended with status %d (its messages are above); nothing more was done. A "
            "reply it made stays and the next call sends it first.\n",
            r);
        *status = r;
        return false;
    }
    rep = present(hub_name(".REP"));
    if (rep.empty())
        call_say("No reply to send.\n");
    else
        send_reply(rep, false);
    return true;
}

} // namespace

int call_main(int argc, char **argv) {
    os_init();
    os_size_limit_fails_writes();
    int status;
    if (!take_arguments(argc, argv, &status)) return status;
    find_lobrax_beside_us();
    if (!lock_start_dir()) return 1;
    // The lobrax runs of the call hold it with the call, and work under it.
    read_lobrax_cfg();
    if (!hub_open()) {
        hub_close();
        return 1;
    }
    call_say("Calling %s as %s from %s\n", hub_address().c_str(), hub_user, os_start_dir().c_str());
    if (!send_and_export(&status)) {
        hub_close();
        return status;
    }
    int rounds = fetch_until_caught_up();
    hub_close();
    std::string counts = std::to_string(rounds) + (rounds == 1 ? " round, " : " rounds, ") +
                         std::to_string(stored_total) +
                         (stored_total == 1 ? " message stored." : " messages stored.");
    if (call_status)
        call_say("The call ended with failures (exit status %d): see above. %s\n", call_status,
                 counts.c_str());
    else
        call_say("Call done: %s\n", counts.c_str());
    return call_status;
}
