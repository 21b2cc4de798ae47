// Calling the hub: lobrax-call <ID> sends the node's reply packet to the hub
// and fetches the hub's packet over FTP, FTPS (explicit TLS) or HTTP(S),
// running the export before and the import after, all under the start
// directory's run lock.
//
// Map (doc/DESIGN.md): a tool (lobrax-call).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// The whole call: the program's main.
int call_main(int argc, char **argv);

// A line (or part) on standard output, at once: the call's output goes to a
// log interleaved with that of the programs it runs.
void call_say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "12.3 KB/s": bytes over seconds, in units of 1000.
std::string call_rate(double bytes, double seconds);
// A path as the call's messages show it: with '/' between its parts.
std::string call_shown_path(const std::string &path);

// ---- What a fetch brought (lobrax_call_packet.cpp) ------------------------------

// Why the file of size bytes is no whole packet, "" when it is one: a zip
// archive holding MESSAGES.DAT whose every entry reads back whole, its CRC
// right, within what the import expands.
std::string packet_problem(const std::string &path, int64_t size);
// The messages that the MESSAGES.DAT of a part (no whole packet) holds whole,
// from its zip's local headers on, made into a packet (MESSAGES.DAT cut
// after the last of them, and the part's other entries that came whole),
// written at temp and put in place as packet, a name nothing has (host
// paths): their count, 0 when it holds none (nothing made), or -1 with why
// (temp removed, packet untouched).
int salvage_part(const std::string &part, const std::string &packet, const std::string &temp,
                 std::string *why);

// ---- The hub's side (lobrax_call_hub.cpp) -------------------------------------

enum { HUB_DONE, HUB_NOTHING, HUB_FAILED };

// What one exchange with the hub came to.
struct hub_outcome {
    int result = HUB_FAILED;
    int64_t bytes = 0; // moved
    double seconds = 0;
    std::string where;  // the file's address at the hub, for messages
    std::string reply;  // the hub's last answer ("550 No QWK packet ...")
    std::string why;    // on failure, what went wrong
    std::string advice; // and what to do about it
    long code = 0;      // on failure, the FTP reply or HTTP status, when one came
    bool again = false; // on failure, whether another attempt may mend it
};

// Checks the HUB* settings of the configuration just read and reads the
// password from HUBPASSFILE; false, with the problem printed, when the call
// cannot be made. The password stays in a process buffer until hub_close.
bool hub_open();
void hub_close();
// HUBROUNDS: how many packets one call fetches at most, each imported before
// the next is fetched.
int hub_rounds_at_most();
// The hub's address as configured, without credentials.
const std::string &hub_address();
// The hub's name for a file of ours: "<ID>.rep" or "<ID>.qwk", as the hub's
// call-out scripts name them.
std::string hub_name(const char *ext);

// Sends the reply packet (size bytes of the open fd), retried as HUBRETRY
// says. HUB_DONE only once the hub confirmed the whole transfer: FTP 226
// after STOR, or an HTTP 2xx.
hub_outcome hub_send(int fd, int64_t size);
// One attempt at fetching the hub's packet into out, a new file of ours,
// written through as it comes (a kill keeps what came), within HUBMAXSIZE,
// HUBDEADLINE and HUBMINRATE. HUB_DONE when the hub said it completed
// (FTP 226 or 250, HTTP 200), HUB_NOTHING on the hub's own "No QWK packet"
// answer or HTTP 204, else HUB_FAILED with the hub's words. What the file
// holds is judged by the caller whatever this says.
hub_outcome hub_fetch(int out, const char *local_name);
// After attempt n of a transfer failed as o says: false when no other
// attempt is to be made (HUBRETRY, or o.again false); else says so, waits
// and true.
bool hub_try_again(int n, const char *what, const hub_outcome &o);
// Over HTTP, tells the hub that the packet of that many bytes is stored;
// over FTP the end of the transfer was the delivery, and this does nothing.
hub_outcome hub_confirm(int64_t bytes);

// ---- HUBURL, and the codes worth another attempt (lobrax_call_hub.cpp) ------

// What a call makes of HUBURL: FTP or HTTP, TLS or not, the URL its
// transfers use (FTP: the directory, ending in '/'; HTTP: the script, with
// the address's query), host[:port], and the address as messages show it.
struct hub_url_parts {
    bool ftp = true;
    bool tls = false;
    std::string base, host, shown;
};
// url read as HUBURL; false, with what is wrong with it, when no call can use it.
bool hub_parse_url(const char *url, hub_url_parts *out, std::string *problem);
// Whether the FTP reply (ftp) or the HTTP status that ended an attempt may
// be mended by another.
bool hub_transient_code(bool ftp, long code);
