// Network tagline rules, shared by the import and the export: a message that
// carries no known network tagline gets a tear line (when it has none) and a
// tagline of this system.
//
// Map (doc/DESIGN.md): a flow; calls records, streams and the platform's path services.
#include "flows.h"

#include "cp437.h"

#include <algorithm>
#include <cstring>

namespace {

// The beginnings of the network taglines a message may carry, matched with
// the line's Ctrl-A codes left out. "\xFE" is the square that network
// taglines begin with (code page 437). A new network's tagline is a new row
// (and a row of the list in the README).
const char *const MARKERS[] = {
    "PCRelay:",    " \xFE RNet", " \xFE Lobrax",   " * Origin",
    " \xFE QNet",  " \xFE TNet", " \xFE NET/Mail", " \xFE Intelec",
    " \xFE R107U", " * Intelec", " \xFE R108D",    " \xFE RoseMail",
    // Today's hubs: " \xFE \x01g<name>\x01n \xFE <board>" of the most used one.
    " \xFE Synchronet",
};

bool begins(const char *line, const char *lit) {
    return strncmp(line, lit, strlen(lit)) == 0;
}

} // namespace

void scan_tagline(const char *line, tagline_state *st) {
    // Every mark below begins with one of these; most lines begin otherwise.
    if (line[0] != ' ' && line[0] != '-' && line[0] != 'P' && line[0] != '\x01') return;
    char plain[256];
    line = without_ctrl_a(line, plain, sizeof plain);
    if (begins(line, "---")) st->tearline = 1;
    for (const char *m : MARKERS)
        if (begins(line, m)) st->origin = 1;
    if (begins(line, " \xFE ") || begins(line, " * ")) {
        st->orgs++;
        if (st->orgs > 1) st->origin = 1;
    }
}

void finish_tagline(const tagline_state *st, const char *tag, void (*add_line)(const char *line)) {
    if (st->origin == 1) return;
    if (st->tearline == 0) add_line("---");
    // Put together by hand (cut like snprintf would), as it runs for every
    // message.
    static const char lead[] = " \xFE Lobrax: ";
    char line[128];
    constexpr size_t n = sizeof lead - 1;
    size_t t = std::min(strlen(tag), sizeof line - 1 - n);
    memcpy(line, lead, n);
    memcpy(line + n, tag, t);
    line[n + t] = '\0';
    add_line(line);
}
