// The hub account, run from the node: what the hub offers (the CONTROL.DAT of
// its last packet, kept as <ID>.CTL) and the control messages queued for it
// (<ID>.HCQ), both in the hub's start directory.
//
// <ID>.HCQ is a text file of lines
//   <number> <hub conference> <state> <subject>
// number names the entry for lobrax-hub list and cancel; hub conference is -1
// for the account switches, which go into the first mapped conference; state
// is Q (queued) or P (in the reply being made, <ID>.RE$). The file is always
// written whole under the temporary name <ID>.HC$ and renamed into place.
//
// How a control message is sent exactly once: the export puts the queued
// entries into <ID>.MSG and packs the reply as <ID>.RE$ (a second name of the
// waiting <ID>.REP, so pkzip.exe adds to it); once that is whole the entries
// are marked P; then <ID>.RE$ is renamed over <ID>.REP and the entries leave
// the queue. A run that finds P entries looks at <ID>.RE$: still there, the
// rename never happened (the marks are taken back, then it is removed); gone,
// the reply that holds them is <ID>.REP (they leave the queue). Marks are set
// only while <ID>.RE$ is whole, and it is removed only after the marks are
// taken back, so the two cases cannot be mistaken for each other.
//
// Map (doc/DESIGN.md): records; calls the platform and the run context.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// ---- CONTROL.DAT -----------------------------------------------------------

// Bytes of CONTROL.DAT that are read at most: a list of every 16-bit
// conference number with a long name fits well.
constexpr size_t CONTROL_DAT_MAX = 4u << 20;
// Characters of a conference name kept.
constexpr size_t OFFERED_NAME_MAX = 80;

struct offered_conf {
    uint16_t number;
    std::string name; // code page 437, as sent
};

struct control_dat {
    std::string bbs;                 // line 1, the hub's name
    std::vector<offered_conf> confs; // in the file's order
    std::string problem;             // why the list ends early; "" when whole
};

// The conference list of CONTROL.DAT's bytes: line 11 is the count minus one,
// then a number line and a name line per conference (CR LF or LF). Never
// fails: what reads is kept, and problem says where the rest went wrong.
control_dat parse_control_dat(const std::string &bytes);

// "<ID>.CTL" in the start directory (curdir) as a host path.
std::string offered_name();
// Reads and parses <ID>.CTL: false with errno (ENOENT when there is none, EFBIG
// when it is larger than CONTROL_DAT_MAX).
bool read_offered(control_dat &out);
// Whether hub conference n is in the list.
bool is_offered(const control_dat &c, int n);

// The import, in WORK after the packet is unpacked: keeps its CONTROL.DAT as
// <ID>.CTL and prints a line with the count of offered conferences not in the
// map. A packet without one (or with one too large) is named in a warning and
// the earlier <ID>.CTL stays; a file that cannot be written ends the run.
void keep_control_dat();

// ---- The queue -------------------------------------------------------------

struct hub_command {
    int number = 0;
    int32_t hubconf = -1; // -1: the first mapped conference
    bool packing = false; // P: in <ID>.RE$
    std::string subject;
};

// Host paths of the queue and of the reply being made, in the start directory.
std::string queue_name();
std::string reply_staging_name();

// Reads <ID>.HCQ (none: an empty queue). Lines that do not read are left out
// and counted in *ignored. false with errno when it cannot be read.
bool queue_read(std::vector<hub_command> &q, int *ignored);
// Writes the queue whole (an empty one removes the file); false with errno.
bool queue_write(const std::vector<hub_command> &q);
// Settles what a run cut short left (see above) and removes a leftover
// <ID>.RE$; prints a line when entries left the queue so. Fatal when a file
// cannot be read or written.
void queue_recover();
// The hub conference a command goes into: its own, or the first mapped one
// for the switches (-1 when nothing is mapped).
int32_t command_conference(const hub_command &c);
// The hub's control name (HUBCTL=, default SBBS).
const char *control_name();
