// lobrax-inspect: looks into a board's message base or a mail packet without
// changing anything.
//
// Map (doc/DESIGN.md): a tool; calls the flows, the records and below.
#include "inspect.h"

#include "os.h"
#include "run_context.h"
#include "umess.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The synopsis, after "usage:" for a wrong call and "Usage:" for --help.
void synopsis(FILE *to, const char *word) {
    fprintf(to,
            "%s lobrax-inspect confs <kestal-dir>\n"
            "       lobrax-inspect msgs <kestal-dir> <conf>\n"
            "       lobrax-inspect text <kestal-dir> <conf> <number>\n"
            "       lobrax-inspect packet [-t] <packet.qwk|packet.rep|MESSAGES.DAT|ID.MSG>\n"
            "       lobrax-inspect packet --against <ID> <packet>\n"
            "       lobrax-inspect pending <ID>\n"
            "       lobrax-inspect offered <ID>\n"
            "       lobrax-inspect check <kestal-dir>\n",
            word);
}

// Returns the exit status 2, so that main can end with "return usage()" for a wrong call.
// Everything goes to stderr and leaves stdout empty for a caller that reads it.
int usage() {
    synopsis(stderr, "usage:");
    fprintf(stderr, "Reads only; check exits 1 when it finds a problem.\n");
    return 2;
}

// Asked-for help is a success: it goes to stdout and gives status 0, unlike the same synopsis
// after a wrong call.
int help() {
    synopsis(stdout, "Usage:");
    printf("Looks into a board's message base or a mail packet; changes nothing.\n"
           "  confs   the conferences: highest number, messages, netmail, description\n"
           "  msgs    the message headers of conference <conf>\n"
           "  text    the text of message <number> of conference <conf>\n"
           "  packet  the message headers of a packet or its message file, with their\n"
           "          long values; -t adds the texts as the import stores them;\n"
           "          --against <ID>: what an import for hub <ID> would store, drop as\n"
           "          duplicates and skip, per hub conference\n"
           "  pending what the next export for hub <ID> would send, the waiting reply\n"
           "          packet and the hand-off\n"
           "  offered the conferences the hub offers (its last CONTROL.DAT, kept as\n"
           "          <ID>.CTL), whether each is mapped, and CONF= lines for the rest\n"
           "          (--against, pending and offered run in the hub's start directory)\n"
           "  check   the board's files checked against each other\n"
           "Text is shown as UTF-8 from code page 437.\n"
           "Exit status: 0 done (check: no problem found), 1 a problem or a file that\n"
           "cannot be read, 2 usage.\n"
           "  -h, --help, --version\n");
    return 0;
}

// Takes a whole decimal argument within lo to hi, both included. out is written on success only,
// so a failed call leaves the caller's value as it was. With 1 to 9999, "12" gives 12, while
// "12x", "0" and "10000" are refused.
bool number_arg(const char *s, long lo, long hi, long &out) {
    // strtol gives 0 for an empty string and leaves end at its terminator, so where the range
    // includes 0 it would pass as a number.
    if (!*s) return false;
    // strtol sets errno on overflow but does not clear it on success; an older error left standing
    // would refuse a good number.
    errno = 0;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = v;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string &cmd = args[0];
    // The options count only when they stand alone; with further arguments they match no command
    // below and end in usage().
    if (args.size() == 1 && (cmd == "--help" || cmd == "-h")) return help();
    if (args.size() == 1 && cmd == "--version") {
        printf("lobrax-inspect (Lobrax) " LOBRAX_VERSION "\n");
        return 0;
    }

    // A board file locked by a running import is waited for a little, not the
    // minute the import itself would wait.
    os_retry_attempts = 10;
    // With the ten attempts above, 300 ms apart, this comes to about three seconds.
    os_retry_delay_ms = 300;
    // The shared text buffers of the message code, which the commands below rely on, so they must
    // exist before one is called. They are not freed here: they last until the process ends.
    inbuffer = static_cast<char *>(calloc(1, TEXT_BUF_SIZE));
    outbuffer = static_cast<char *>(calloc(1, TEXT_BUF_SIZE));
    workbuffer = static_cast<char *>(calloc(1, TEXT_BUF_SIZE));
    if (!inbuffer || !outbuffer || !workbuffer) {
        fprintf(stderr, "lobrax-inspect: out of memory\n");
        return 1;
    }

    // Filled by number_arg inside the conditions below. A number that is refused makes its
    // condition false, and control falls through to usage() at the end.
    long conf = 0, number = 0;
    if (cmd == "confs" && args.size() == 2) return inspect::cmd_confs(args[1]);
    if (cmd == "check" && args.size() == 2) return inspect::cmd_check(args[1]);
    if (cmd == "msgs" && args.size() == 3 && number_arg(args[2].c_str(), 1, 9999, conf))
        return inspect::cmd_msgs(args[1], int(conf));
    // The message number may be anything that fits 32 bits, negative ones included; the conference
    // keeps to the same 1 to 9999 as for msgs.
    if (cmd == "text" && args.size() == 4 && number_arg(args[2].c_str(), 1, 9999, conf) &&
        number_arg(args[3].c_str(), INT32_MIN, INT32_MAX, number))
        return inspect::cmd_text(args[1], int(conf), number);
    if (cmd == "pending" && args.size() == 2) return inspect::cmd_pending(args[1]);
    if (cmd == "offered" && args.size() == 2) return inspect::cmd_offered(args[1]);
    // Must come before the general packet branch, whose loop would take "--against" for the file
    // name and then refuse the ID as a second file.
    if (cmd == "packet" && args.size() == 4 && args[1] == "--against")
        return inspect::cmd_packet_against(args[2], args[3]);
    if (cmd == "packet") {
        bool text = false;
        std::string file;
        // -t may stand before or after the file. A second -t, a second file or an empty argument
        // is a wrong call.
        for (size_t i = 1; i < args.size(); i++) {
            if (args[i] == "-t" && !text)
                text = true;
            else if (file.empty() && !args[i].empty() && args[i] != "-t")
                file = args[i];
            else
                return usage();
        }
        // Still empty when packet came alone or with -t only; that falls through to usage().
        if (!file.empty()) return inspect::cmd_packet(file, text);
    }
    return usage();
}
