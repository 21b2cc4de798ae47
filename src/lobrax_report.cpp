// The import report: a framed table in the bulletin file, code page 437
// frame bytes. The report is written into a new file beside the bulletin and
// takes the old report's place only when it is whole: a run that fails leaves
// the previous report as it was.
//
// Map (doc/DESIGN.md): a flow; calls records, streams and the platform's path services.
#include "flows.h"

#include "os.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace {

FILE *report_file;
std::string report_target; // host path of the bulletin
std::string report_tmp;    // and of the report being written beside it
bool report_failed;        // said once; the run goes on without a report

void report_problem(const char *path, int err) {
    if (report_failed) return;
    report_failed = true;
    printf("\nUnable to write the report %s: %s; the import goes on without it.\n", path,
           strerror(err));
    fflush(stdout);
}

// Removes the half-written report when a fatal condition ends the run.
void drop_report() {
    if (report_file) fclose(report_file);
    report_file = nullptr;
    if (!report_tmp.empty()) os_remove(report_tmp.c_str());
    report_tmp.clear();
}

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
    if (!report_file) return;
    if (fsprintf(report_file, "              %s\n", s) < 0 || fflush(report_file) != 0) {
        int e = errno;
        report_problem(report_target.c_str(), e);
        drop_report();
    }
}

void report_begin() {
    report_failed = false;
    if (!bulletin[0]) return;
    report_target = os_path(bulletin);
    report_tmp = report_target + ".$$$";
    // The temporary file is this run's own, made new (a leftover of a failed
    // run, or a link planted in its place, is removed, never written
    // through), so a refusal (permissions) is final at once rather than
    // waited for. It gets the bulletin's mode, or a new file's.
    report_file = os_create_own(report_tmp, "wt", os_mode_or(report_target, os_umasked(0666)));
    if (!report_file) {
        int e = errno;
        report_tmp.clear();
        report_problem(report_target.c_str(), e);
        return;
    }
    fatal_cleanup = drop_report;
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
    if (!report_file) return;
    fatal_cleanup = nullptr;
    if (os_put_in_place(report_file, report_tmp, report_target) != 0)
        report_problem(report_target.c_str(), errno);
    report_file = nullptr;
    report_tmp.clear();
}
