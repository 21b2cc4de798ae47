// lobrax-hub: queues control messages for the node's account at the hub
// (join or leave a conference, rescan one, switch on the network's control
// lines), which the next export sends; lists and cancels them.
//
// Map (doc/DESIGN.md): a tool; calls the records and below.
#include "hub_control.h"

#include "os.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Both callers pass a word of six characters, so with the space after it the first line starts in
// the same column as the others, which are indented by seven.
void synopsis(FILE *to, const char *word) {
    fprintf(to,
            "%s lobrax-hub <ID> add [--force] <hubconf>...\n"
            "       lobrax-hub <ID> drop [--force] <hubconf>...\n"
            "       lobrax-hub <ID> rescan [--force] <hubconf> <messages>\n"
            "       lobrax-hub <ID> on via|tz|msgid|control...\n"
            "       lobrax-hub <ID> list\n"
            "       lobrax-hub <ID> cancel <N>\n",
            word);
}

// Hands back 2 instead of exiting, so the caller returns it up through main.
int usage() {
    synopsis(stderr, "usage:");
    return 2;
}

int help() {
    synopsis(stdout, "Usage:");
    printf("Queues control messages for the node's account at the hub <ID>; the next\n"
           "export (lobrax EXPORT <ID>) puts them into the reply packet, addressed to the\n"
           "hub's control name (HUBCTL=, default SBBS). Run it in the hub's start directory.\n"
           "  add     join hub conferences (subject ADD)\n"
           "  drop    leave hub conferences (subject DROP)\n"
           "  rescan  have the hub send the last <messages> of a conference again\n"
           "          (subject ADD -<messages>)\n"
           "  on      switch on the @VIA, @TZ or @MSGID lines in the hub's packets, or\n"
           "          its CONTROL.DAT (subjects VIA ON, TZ ON, MSGID ON, CONTROL ON; in\n"
           "          the first mapped conference)\n"
           "  list    the queued messages, numbered\n"
           "  cancel  removes queued message <N>\n"
           "  --force queue a conference that the hub's last CONTROL.DAT (<ID>.CTL) does\n"
           "          not list\n"
           "Exit status: 0 done, 1 a problem, 2 usage.\n"
           "  -h, --help, --version\n"
           "See lobrax-hub(1).\n");
    return 0;
}

// Ends the program from any depth. Because it does not return, cancel() needs no return statement
// after its last line.
[[noreturn]] void fail(const std::string &msg) {
    fprintf(stderr, "lobrax-hub: %s\n", msg.c_str());
    exit(1);
}

// True only when the whole string is a decimal number in lo..hi; out is left alone otherwise.
// "12x" is refused because strtol stops at the x, and an empty string before strtol sees it.
bool number_arg(const std::string &s, long lo, long hi, long &out) {
    if (s.empty() || s[0] == '+' || s[0] == ' ') return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// The hub ID as the other programs take it, the start directory, its lock,
// the configuration and a settled queue.
void open_hub(const std::string &id_arg) {
    os_init();
    if (take_hub_id(id_arg.c_str()) != HUB_ID_OK)
        fail("\"" + id_arg + "\" is not a hub ID: " + HUB_ID_RULE);
    // host_id is read after take_hub_id has accepted the argument; the names of the queue and list
    // files are built from it, not from the argument as typed.
    const std::string id = host_id;
    // An empty string means the directory was claimed. This comes before the configuration is read
    // and the queue settled, so a refusal ends the program before either.
    if (std::string why = fsclaim_start_dir("lobrax-hub", {id + ".HCQ", id + ".CTL"}); !why.empty())
        fail(why);
    if (!os_getcwd(curdir, sizeof curdir)) fail("cannot take the current directory");
    cfg_say_unread = true;
    read_lobrax_cfg();
    queue_recover();
}

// Why hub conference n cannot be queued; "" when it can.
std::string refusal(long n, bool force) {
    // Tested before force, so --force does not get conference 0 into the queue.
    if (n == 0)
        return "hub conference 0 is the hub's mail: a conference's control message goes into "
               "that conference";
    // Returns before the list is read, so --force also works when there is no list yet.
    if (force) return "";
    // Read once for all the conferences of the command (0: read; else its errno).
    static control_dat offered;
    // -1 means not tried yet. The first call that needs the list reads it, and later calls reuse
    // the result.
    static int read_error = -1;
    if (read_error < 0) read_error = read_offered(offered) ? 0 : errno;
    if (read_error) {
        if (read_error == ENOENT)
            return "there is no " + offered_name() +
                   " yet: an import of the hub's packet keeps the list of conferences it "
                   "offers there. Import one first, or give --force";
        return "cannot read " + offered_name() + ": " + strerror(read_error);
    }
    if (is_offered(offered, int(n))) return "";
    return "hub conference " + std::to_string(n) + " is not among the " +
           std::to_string(offered.confs.size()) + " conferences " + offered_name() +
           " lists (lobrax-inspect offered " + host_id +
           " shows them); --force queues it all the same";
}

std::vector<hub_command> load_queue() {
    std::vector<hub_command> q;
    int ignored = 0;
    if (!queue_read(q, &ignored)) fail("cannot read " + queue_name() + ": " + strerror(errno));
    return q;
}

// A negative hubconf marks a switch, which has no conference of its own. command_conference()
// finds its target: with hub conference 12 mapped first, this gives "hub conference 12 (the first
// mapped)".
std::string where(const hub_command &c) {
    int32_t conf = command_conference(c);
    if (c.hubconf >= 0) return "hub conference " + std::to_string(conf);
    if (conf < 0) return "the first mapped conference (none is mapped yet)";
    return "hub conference " + std::to_string(conf) + " (the first mapped)";
}

// The switches go into the first mapped conference: one the hub does not
// offer would have them refused there.
void warn_first_mapped() {
    // This only warns; main queues the switches afterwards all the same. It stays silent when
    // nothing is mapped or the list is unreadable or empty, since then there is nothing to
    // compare.
    control_dat offered;
    if (NCONFS == 0 || !read_offered(offered) || offered.confs.empty() ||
        is_offered(offered, CONFS[0][1]))
        return;
    printf("Warning: hub conference %d, the first mapped one, is not among those %s lists: the "
           "hub refuses a control message there. Put the CONF line of a conference it offers "
           "first in %s.CFG before the export.\n",
           int(CONFS[0][1]), offered_name().c_str(), host_id);
}

// Adds the commands to the queue, skipping one queued already; one write.
int queue(const std::vector<hub_command> &add) {
    std::vector<hub_command> q = load_queue();
    // New numbers follow the highest one in the queue, so gaps are not filled: with 2 and 5
    // queued, the next two get 6 and 7, and existing entries keep the numbers that cancel takes.
    int next = 1;
    for (const hub_command &c : q) next = std::max(next, c.number + 1);
    std::vector<hub_command> added;
    for (hub_command c : add) {
        bool dup = false;
        // q already holds the commands accepted earlier in this loop, so "add 5 5" queues one
        // entry. Both conference and subject must match: ADD and ADD -50 for the same conference
        // are two entries.
        for (const hub_command &o : q)
            if (o.hubconf == c.hubconf && o.subject == c.subject) {
                printf("Already queued as %d: %s in %s.\n", o.number, o.subject.c_str(),
                       where(o).c_str());
                dup = true;
            }
        if (dup) continue;
        c.number = next++;
        q.push_back(c);
        added.push_back(c);
    }
    // When everything was queued already, the file is not rewritten and the status is still 0.
    if (added.empty()) return 0;
    // Written before anything is reported as queued, so a failed write leaves no false "Queued"
    // line.
    if (!queue_write(q)) fail("cannot write " + queue_name() + ": " + strerror(errno));
    for (const hub_command &c : added)
        printf("Queued %d: %s in %s, to %s.\n", c.number, c.subject.c_str(), where(c).c_str(),
               control_name());
    printf("The next export (lobrax EXPORT %s) puts %s into %s.REP.\n", host_id,
           added.size() == 1 ? "it" : "them", host_id);
    return 0;
}

int list() {
    std::vector<hub_command> q = load_queue();
    if (q.empty()) {
        printf("No control messages are queued for hub %s.\n", host_id);
        return 0;
    }
    printf("Control messages for hub %s, to %s, sent by the next export:\n", host_id,
           control_name());
    for (const hub_command &c : q)
        printf("%4d  %-25s  in %s\n", c.number, c.subject.c_str(), where(c).c_str());
    return 0;
}

// The argument is the number that list shows, not a position in the queue. With 2 and 5 queued,
// cancel 5 removes the second entry, and cancel 1 fails.
int cancel(const std::string &arg) {
    long n = 0;
    if (!number_arg(arg, 1, 999999, n)) return usage();
    std::vector<hub_command> q = load_queue();
    for (size_t i = 0; i < q.size(); i++) {
        if (q[i].number != n) continue;
        // Copied because the message below needs the subject and conference after the entry is
        // erased.
        hub_command gone = q[i];
        q.erase(q.begin() + long(i));
        if (!queue_write(q)) fail("cannot write " + queue_name() + ": " + strerror(errno));
        printf("Cancelled %ld: %s in %s.\n", n, gone.subject.c_str(), where(gone).c_str());
        return 0;
    }
    fail("no control message " + std::to_string(n) + " is queued (lobrax-hub " + host_id +
         " list shows them)");
}

// The commands of add, drop, rescan and on; false for a usage error.
bool commands(const std::string &cmd, const std::vector<std::string> &args, bool force,
              std::vector<hub_command> &out) {
    if (args.empty()) return false;
    if (cmd == "on") {
        for (const std::string &a : args) {
            std::string up;
            // Only a to z are changed, whatever the locale, so "msgid" becomes the subject "MSGID
            // ON".
            for (char c : a) up += char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            if (up != "VIA" && up != "TZ" && up != "MSGID" && up != "CONTROL") return false;
            // The number 0 is a placeholder that queue() replaces; -1 stands for the first mapped
            // conference.
            out.push_back({0, -1, false, up + " ON"});
        }
        return true;
    }
    if (cmd == "rescan" && args.size() != 2) return false;
    long messages = 0;
    // The count is checked before any conference, so a bad one is a usage error even if the
    // conference would be refused too.
    if (cmd == "rescan" && !number_arg(args[1], 1, 999999, messages)) return false;
    // For rescan the loop stops after the first operand, since the second is the message count:
    // "rescan 12 200" gives one command, ADD -200 in conference 12.
    for (size_t i = 0; i < (cmd == "rescan" ? 1 : args.size()); i++) {
        long n = 0;
        // 0 is let through here so that refusal() can explain it instead of the plain usage text.
        if (!number_arg(args[i], 0, 65535, n)) return false;
        // One refused conference ends the program before queue() runs, so a command's conferences
        // are queued together or not at all.
        if (std::string why = refusal(n, force); !why.empty()) fail(why);
        std::string subject = cmd == "add"    ? "ADD"
                              : cmd == "drop" ? "DROP"
                                              : "ADD -" + std::to_string(messages);
        out.push_back({0, int32_t(n), false, subject});
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Answered before open_hub(), so help works outside a hub's start directory.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return help();
    if (args.size() == 1 && args[0] == "--version") {
        printf("lobrax-hub (Lobrax) " LOBRAX_VERSION "\n");
        return 0;
    }
    bool force = false;
    std::vector<std::string> rest;
    // --force is picked out wherever it stands, so the ID and the command are found by their
    // position among the remaining words.
    for (const std::string &a : args) {
        if (a == "--force")
            force = true;
        else if (a.rfind("--", 0) == 0 || a == "-h")
            return usage(); // an option word is never taken for an ID or a number
        else
            rest.push_back(a);
    }
    if (rest.size() < 2) return usage();
    const std::string cmd = rest[1];
    std::vector<std::string> operands(rest.begin() + 2, rest.end());
    bool known = cmd == "add" || cmd == "drop" || cmd == "rescan" || cmd == "on" ||
                 cmd == "list" || cmd == "cancel";
    // Checked before open_hub(), so a mistyped command does not claim the directory. Missing
    // operands of add, drop, rescan and on are caught later, in commands().
    if (!known || (cmd == "list" && !operands.empty()) ||
        (cmd == "cancel" && operands.size() != 1))
        return usage();
    open_hub(rest[0]);
    if (cmd == "list") return list();
    if (cmd == "cancel") return cancel(operands[0]);
    std::vector<hub_command> add;
    if (!commands(cmd, operands, force, add)) return usage();
    if (cmd == "on") warn_first_mapped();
    return queue(add);
}
