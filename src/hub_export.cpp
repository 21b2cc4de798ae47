// EXPORT: the control messages queued by lobrax-hub go into the reply packet,
// and leave the queue exactly once (the steps are in hub_control.h).
//
// Map (doc/DESIGN.md): a flow; calls records, streams and the platform's path services.
#include "hub_control.h"

#include "flows.h"
#include "os.h"
#include "qwk_blocks.h"
#include "run_context.h"
#include "umess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// The queue as put_controls read it, with the marks set since: the run holds
// the start directory, so no lobrax-hub writes it meanwhile.
std::vector<hub_command> queue;
// The queued entries this reply holds.
std::vector<hub_command> controls;

// The network number of the row that maps hub conference conf (0 for none).
int net_of(int32_t conf) {
    for (int i = 0; i < NCONFS; i++)
        if (CONFS[i][1] == conf) return CONFS[i][2];
    return 0;
}

// One control message, with one line of text: the hub wants a text block.
void put_control(const hub_command &c) {
    int32_t conf = command_conference(c);
    int net = net_of(conf);
    char num[16], date[16], when[8];
    snprintf(num, sizeof num, "%d", int(conf));
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    strftime(date, sizeof date, "%m-%d-%y", &tmv);
    strftime(when, sizeof when, "%H:%M", &tmv);
    PCB12_Header h;
    h.Protected = ' ';
    qwk_put_field(h.MsgNumber, sizeof h.MsgNumber, num);
    qwk_put_field(h.Date, sizeof h.Date, date);
    qwk_put_field(h.Time, sizeof h.Time, when);
    qwk_put_field(h.To, sizeof h.To, control_name());
    qwk_put_field(h.From, sizeof h.From, local_sysop[net][0] ? local_sysop[net] : "SYSOP");
    qwk_put_field(h.Subj, sizeof h.Subj, c.subject.c_str());
    qwk_put_field(h.Password, sizeof h.Password, "");
    qwk_put_field(h.Refer, sizeof h.Refer, "");
    qwk_put_field(h.Blocks, sizeof h.Blocks, "2");
    h.Alive = 0xE1;
    h.Conf = uint16_t(conf);
    h.Misc[0] = h.Misc[1] = ' ';
    h.Misc[2] = '*';
    char blocks[256];
    memcpy(blocks, &h, 128);
    static const char line[] = "Control message of the node's hub account.";
    qwk_put_field(blocks + 128, 128, line);
    blocks[128 + sizeof line - 1] = char(0xE3);
    write_rdat_run(rdat_numrecords() + 1, blocks, 2);
}

// Marks the queue's entries that the reply holds, or takes the marked ones out.
bool mark_controls(bool take_out) {
    std::vector<hub_command> left;
    for (hub_command &c : queue) {
        if (take_out && c.packing) continue;
        if (std::any_of(controls.begin(), controls.end(),
                        [&](const hub_command &s) { return s.number == c.number; }))
            c.packing = true;
        left.push_back(c);
    }
    queue = left;
    return queue_write(queue);
}

} // namespace

void put_controls() {
    int ignored = 0;
    if (!queue_read(queue, &ignored))
        fatal("\nUnable to read %s: %s\n\n", queue_name().c_str(), strerror(errno));
    controls.clear();
    for (const hub_command &c : queue) {
        if (command_conference(c) < 0) continue; // a switch with nothing mapped waits
        put_control(c);
        controls.push_back(c);
    }
    if (!controls.empty())
        printf("%d control message%s to %s put into the reply.\n\n", int(controls.size()),
               plural(int(controls.size())), control_name());
}

bool pack_reply_with_controls(const std::string &rep_host) {
    if (controls.empty()) return false;
    // <ID>.RE$ starts as a second name of the waiting reply, so that the
    // packer adds to it as it would to <ID>.REP, which stays as it was.
    const std::string staging = reply_staging_name();
    if ((os_unlink(staging) != 0 && errno != ENOENT) ||
        (os_link(rep_host.c_str(), staging.c_str()) != 0 && errno != ENOENT))
        fatal("\nUnable to make %s: %s\n\n", staging.c_str(), strerror(errno));
    if (run_program("pkzip.exe", staging.c_str(), "*.*") != 0) {
        os_unlink(staging);
        fatal("Error ZIPping %s!\n\n", rep_host.c_str());
    }
    if (!mark_controls(false)) {
        int e = errno;
        os_unlink(staging);
        fatal("\nUnable to write %s: %s\n\n", queue_name().c_str(), strerror(e));
    }
    if (os_move_over(staging.c_str(), rep_host.c_str()) != 0)
        fatal("\nUnable to rename %s to %s: %s\nThe next run takes its control messages back "
              "into the queue.\n\n",
              staging.c_str(), rep_host.c_str(), strerror(errno));
    return true;
}

void controls_sent() {
    if (controls.empty()) return;
    if (!mark_controls(true))
        fatal("\nUnable to write %s: %s\nThe reply holds its control messages; the next run "
              "takes them out of the queue.\n\n",
              queue_name().c_str(), strerror(errno));
}
