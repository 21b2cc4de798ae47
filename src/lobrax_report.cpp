// The import report: a framed table in the bulletin file, code page 437
// frame bytes. The report is written into a new file beside the bulletin and
// takes the old report's place only when it is whole: a run that fails leaves
// the previous report as it was.
#include "lobrax.h"

#include "os.h"
#include "sfiles.h"
#include "umess.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
    if (!report_tmp.empty()) unlink(report_tmp.c_str());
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
    // The temporary file is this run's own: a leftover of a failed run is
    // replaced, and no other program holds it, so a refusal (permissions) is
    // final at once rather than waited for.
    report_file = os_shared_open(report_tmp.c_str(), "wt", SH_DENYWR);
    if (!report_file) {
        int e = errno;
        report_tmp.clear();
        report_problem(report_target.c_str(), e);
        return;
    }
    struct stat st;
    if (stat(report_target.c_str(), &st) == 0) (void)chmod(report_tmp.c_str(), st.st_mode & 07777);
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
    bool ok = fclose(report_file) == 0;
    report_file = nullptr;
    int e = errno;
    if (ok && rename(report_tmp.c_str(), report_target.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        unlink(report_tmp.c_str());
        report_problem(report_target.c_str(), e);
    }
    report_tmp.clear();
}
