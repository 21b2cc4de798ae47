// The import report: a framed table in the bulletin file, code page 437
// frame bytes, each line opened, written and closed on its own.
#include "lobrax.h"

#include "os.h"
#include "sfiles.h"
#include "umess.h"

#include <cstring>
#include <ctime>

namespace {

const char V = '\xB3'; // vertical edge

void edge_line(char left, char right) {
    char s[52];
    s[0] = left;
    memset(s + 1, '\xC4', 49);
    s[50] = right;
    s[51] = '\0';
    append_bulletin(s);
}

void now_text(char *buf, size_t n) {
    time_t t = time(nullptr);
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(buf, n, "%m/%d/%y %H:%M", &tmv);
}

void blank_line() {
    char s[64];
    snprintf(s, sizeof s, "%c%49s%c", V, "", V);
    append_bulletin(s);
}

} // namespace

void append_bulletin(const char *s) {
    if (!bulletin[0]) return;
    FILE *f = fsopen(bulletin, "at", SH_DENYWR);
    if (!f) return;
    fsprintf(f, "              %s\n", s);
    fclose(f);
}

void report_begin() {
    edge_line('\xDA', '\xBF');
    char when[81], s[256];
    now_text(when, sizeof when);
    snprintf(s, sizeof s, "%c Lobrax Insertion Started At: %s     %c", V, when, V);
    append_bulletin(s);
    blank_line();
    snprintf(s, sizeof s, "%c Hub: %-8s%35s%c", V, host_id, "", V);
    append_bulletin(s);
    blank_line();
    snprintf(s, sizeof s, "%c %-40s %-6s %c", V, "Conference", "Msgs.", V);
    append_bulletin(s);
}

void report_conference(const char *desc, int count) {
    char s[128];
    snprintf(s, sizeof s, "%c %-40.40s %-6d %c", V, desc, count, V);
    append_bulletin(s);
}

void report_end() {
    blank_line();
    char when[81], s[128];
    now_text(when, sizeof when);
    snprintf(s, sizeof s, "%c Lobrax Insertion Ended At: %s       %c", V, when, V);
    append_bulletin(s);
    edge_line('\xC0', '\xD9');
}
