// Configuration reader and the string helpers it shares with the import.
#include "umess.h"

#include "run_context.h"
#include "os.h"
#include "sfiles.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

char vorpex_dir[CFG_PATH_LEN];
char host_sysop[10][81];
char host_tag[10][81];
char local_sysop[10][81];
char local_tag[10][81];
char bulletin[CFG_PATH_LEN];
int16_t no_headers;
int16_t qwke_lines;
int16_t no_append;
int16_t strip_nulls;
int16_t kludges_keep;
char qwk_id[HOST_ID_LEN];
uint16_t CONFS[MAX_CONFS][3];
int16_t NCONFS;
char hub_url[CFG_LINE + 1];
char hub_user[81];
char hub_passfile[CFG_PATH_LEN];
long long hub_timeout = -1;
long long hub_retry = -1;
int16_t hub_insecure;

char *strip_newline(char *s) {
    size_t n = strlen(s);
    if (n > 0 && s[n - 1] == '\n') s[n - 1] = '\0';
    return s;
}

char *strip_spaces(char *s) {
    size_t start = 0;
    while (s[start] == ' ') start++;
    size_t n = strlen(s + start);
    memmove(s, s + start, n + 1);
    while (n > 0 && s[n - 1] == ' ') s[--n] = '\0';
    return s;
}

static char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
static char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

char *initial_caps(char *s) {
    bool inword = false;
    for (char *p = s; *p; p++) {
        if (*p == ' ') {
            inword = false;
        } else if (!inword) {
            *p = ascii_upper(*p);
            inword = true;
        } else {
            *p = ascii_lower(*p);
        }
    }
    return s;
}

int16_t lobrax_atoi(const char *s) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    uint32_t v = 0; // wraps as the 32-bit conversion does
    while (*s >= '0' && *s <= '9') v = v * 10u + uint32_t(*s++ - '0');
    if (neg) v = 0u - v;
    return static_cast<int16_t>(static_cast<uint16_t>(v & 0xffffu));
}

namespace {

// A configured number as written: optional spaces and sign, then digits; the
// value is never wrapped (it saturates far beyond every range checked).
long long cfg_number(const char *s) {
    while (*s == ' ' || *s == '\t') s++;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    long long v = 0;
    while (*s >= '0' && *s <= '9') {
        if (v < 1000000000000LL) v = v * 10 + (*s - '0');
        s++;
    }
    return neg ? -v : v;
}

// Length of the key when the upper-cased line starts with "KEY=" or "KEY =".
size_t key_len(const char *up, const char *key) {
    size_t k = strlen(key);
    if (strncmp(up, key, k) != 0) return 0;
    if (up[k] == '=') return k + 1;
    if (up[k] == ' ' && up[k + 1] == '=') return k + 2;
    return 0;
}

// "KEY%d=" or "KEY%d =" with one digit; the digit goes to *net.
size_t key_digit_len(const char *up, const char *key, int *net) {
    size_t k = strlen(key);
    if (strncmp(up, key, k) != 0 || up[k] < '0' || up[k] > '9') return 0;
    *net = up[k] - '0';
    if (up[k + 1] == '=') return k + 2;
    if (up[k + 1] == ' ' && up[k + 2] == '=') return k + 3;
    return 0;
}

// Copies a value, cut to the destination's width.
void set_value(char *dst, size_t width, const char *value) {
    strncpy(dst, value, width - 1);
    dst[width - 1] = '\0';
}

bool per_network(const char *line, const char *up, const char *key, char (*table)[81]) {
    size_t n = key_len(up, key);
    if (n) {
        set_value(table[0], 81, line + n);
        return true;
    }
    int net;
    n = key_digit_len(up, key, &net);
    if (n) {
        set_value(table[net], 81, line + n);
        return true;
    }
    return false;
}

void add_conf(const char *value) {
    long long local = cfg_number(value);
    const char *c1 = strchr(value, ',');
    if (!c1) return;
    long long hub = cfg_number(c1 + 1);
    long long net = 0;
    if (const char *c2 = strchr(c1 + 1, ',')) {
        net = cfg_number(c2 + 1);
        if (net < 0 || net > 9) fatal("\nInvalid Network Number in CONF Declaration!\n\n");
    }
    // Numbers that do not fit are refused, never wrapped into another
    // conference: local ones are record numbers (from 1; the board's count
    // is checked by the driver), hub ones the packets' 16-bit field.
    if (local < 1 || local > INT16_MAX) fatal("%lld is an invalid local conference!\n\n", local);
    if (hub < 0 || hub > UINT16_MAX) fatal("%lld is an invalid hub conference!\n\n", hub);
    // The map has room for 255 rows; a surplus row would be written past it.
    if (NCONFS >= MAX_CONFS) fatal("\nToo many CONF declarations (at most %d)!\n\n", MAX_CONFS);
    CONFS[NCONFS][0] = uint16_t(local);
    CONFS[NCONFS][1] = uint16_t(hub);
    CONFS[NCONFS][2] = uint16_t(net);
    NCONFS++;
}

// A switch's value, upper-cased: YES or NO; empty is the default.
int16_t yes_no(const char *key, const char *value, int16_t deflt) {
    char v[CFG_LINE + 1];
    snprintf(v, sizeof v, "%s", value);
    strip_spaces(v);
    if (!v[0]) return deflt;
    if (strcmp(v, "YES") == 0) return 1;
    if (strcmp(v, "NO") == 0) return 0;
    fatal("\n%s must be YES or NO, not %.40s!\n\n", key, v);
}

// What the import does with the network's @ control lines at the top of a text.
void set_kludges(char *value) {
    strip_spaces(value);
    if (strcmp(value, "KEEP") == 0)
        kludges_keep = 1;
    else if (strcmp(value, "REMOVE") == 0 || !value[0])
        kludges_keep = 0;
    else
        fatal("\nKLUDGES must be KEEP or REMOVE, not %.40s!\n\n", value);
}

// The key a line sets, or null for any other line (a comment).
const char *line_key(const char *line) {
    char up[CFG_LINE + 1];
    snprintf(up, sizeof up, "%s", line);
    strip_newline(up);
    strip_spaces(up);
    for (char *p = up; *p; p++) *p = ascii_upper(*p);
    static const char *const keys[] = {"KESTAL",     "HSYSOP",   "HTAG",       "LSYSOP",
                                       "LTAG",       "BULLETIN", "CONF",       "QWKID",
                                       "KLUDGES",    "HUBURL",   "HUBUSER",    "HUBPASSFILE",
                                       "HUBTIMEOUT", "HUBRETRY", "HUBINSECURE"};
    int net;
    for (const char *k : keys)
        if (key_len(up, k) || key_digit_len(up, k, &net)) return k;
    if (strncmp(up, "NOAPPEND", 8) == 0) return "NOAPPEND";
    if (strncmp(up, "STRIPNULLS", 10) == 0) return "STRIPNULLS";
    for (const char *k : {"HEADERS", "QWKE"})
        if (key_len(up, k)) return k;
    return nullptr;
}

// A relative path is taken from the start directory (where <ID>.CFG is), not
// from whatever directory is current when it is used.
void from_start_dir(char *path, size_t n) {
    if (!path[0] || path[0] == '/' || path[0] == '\\' || os_start_dir().empty()) return;
    if (isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') return; // a DOS drive
    char joined[PATH_LEN];
    form_path(joined, sizeof joined, "%s\\%s", os_start_dir().c_str(), path);
    if (strlen(joined) >= n) fatal("\nPath too long: %.60s...\n\n", joined);
    strcpy(path, joined);
}

void handle_line(char *line) {
    char up[128];
    size_t len = strlen(line);
    for (size_t i = 0; i <= len; i++) up[i] = ascii_upper(line[i]);
    size_t n;
    if ((n = key_len(up, "KESTAL"))) {
        set_value(vorpex_dir, sizeof vorpex_dir, line + n);
    } else if (per_network(line, up, "HSYSOP", host_sysop)) {
    } else if (per_network(line, up, "HTAG", host_tag)) {
    } else if (per_network(line, up, "LSYSOP", local_sysop)) {
    } else if (per_network(line, up, "LTAG", local_tag)) {
    } else if ((n = key_len(up, "HEADERS"))) {
        no_headers = !yes_no("HEADERS", up + n, 1);
    } else if ((n = key_len(up, "QWKE"))) {
        qwke_lines = yes_no("QWKE", up + n, 0);
    } else if ((n = key_len(up, "BULLETIN"))) {
        set_value(bulletin, sizeof bulletin, line + n);
    } else if (strcmp(up, "NOAPPEND") == 0) {
        no_append = 1;
    } else if (strcmp(up, "STRIPNULLS") == 0) {
        strip_nulls = 1;
    } else if ((n = key_len(up, "CONF"))) {
        add_conf(up + n);
    } else if ((n = key_len(up, "HUBURL"))) {
        set_value(hub_url, sizeof hub_url, line + n);
    } else if ((n = key_len(up, "HUBUSER"))) {
        set_value(hub_user, sizeof hub_user, line + n);
    } else if ((n = key_len(up, "HUBPASSFILE"))) {
        set_value(hub_passfile, sizeof hub_passfile, line + n);
    } else if ((n = key_len(up, "HUBTIMEOUT"))) {
        hub_timeout = cfg_number(up + n);
    } else if ((n = key_len(up, "HUBRETRY"))) {
        hub_retry = cfg_number(up + n);
    } else if ((n = key_len(up, "HUBINSECURE"))) {
        char v[CFG_LINE + 1];
        strip_spaces(strcpy(v, up + n));
        hub_insecure = int16_t(strcmp(v, "YES") == 0 ? 1 : strcmp(v, "NO") == 0 ? 0 : -1);
    } else if ((n = key_len(up, "QWKID"))) {
        set_value(qwk_id, sizeof qwk_id, line + n);
    } else if ((n = key_len(up, "KLUDGES"))) {
        set_kludges(up + n);
    }
}

} // namespace

void cfg_reset() {
    for (int i = 0; i < 10; i++) {
        host_sysop[i][0] = host_tag[i][0] = local_sysop[i][0] = local_tag[i][0] = '\0';
    }
    hub_url[0] = hub_user[0] = hub_passfile[0] = '\0';
    hub_timeout = hub_retry = -1;
    hub_insecure = 0;
}

void cfg_line(char *line) {
    strip_newline(line);
    strip_spaces(line);
    handle_line(line);
}

void cfg_finish() {
    strip_spaces(vorpex_dir);
    for (int i = 0; i < 10; i++) {
        initial_caps(strip_spaces(host_sysop[i]));
        strip_spaces(host_tag[i]);
        initial_caps(strip_spaces(local_sysop[i]));
        strip_spaces(local_tag[i]);
    }
    strip_spaces(bulletin);
    strip_spaces(hub_url);
    strip_spaces(hub_user);
    strip_spaces(hub_passfile);
    // Compared with the IDs of a message's path, which hold neither.
    strip_spaces(qwk_id);
    if (strpbrk(qwk_id, "/ \t"))
        fatal("\nQWKID=%.80s can never match a path: a QWK ID has no '/' or blank!\n\n", qwk_id);

    if (!vorpex_dir[0]) fatal("\nKestal main directory not specified!\n\n");
    for (int i = 0; i < 10; i++) {
        bool hs = host_sysop[i][0], ht = host_tag[i][0], ls = local_sysop[i][0],
             lt = local_tag[i][0];
        if ((hs && ht && ls && lt) || (!hs && !ht && !ls && !lt)) continue;
        if (!hs) fatal("\nHSYSOP%d not specified!\n\n", i);
        if (!ht) fatal("\nHTAG%d tag not specified!\n\n", i);
        if (!ls) fatal("\nLSYSOP%d not specified!\n\n", i);
        fatal("\nLTAG%d not specified!\n\n", i);
    }
}

void read_lobrax_cfg() {
    cfg_reset();
    char name[HOST_ID_LEN + 8];
    snprintf(name, sizeof name, "%s.CFG", host_id);
    FILE *f = fsopen(name, "r+t", SH_DENYWR);
    if (!f) {
        char msg[HOST_ID_LEN + 32];
        snprintf(msg, sizeof msg, "\nUnable to find %s\n\n", name);
        fatal_file(msg, name, errno);
    }
    char line[CFG_LINE + 1];
    while (fsgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n == CFG_LINE && line[n - 1] != '\n') {
            std::string rest;
            char more[CFG_LINE + 1];
            while (fsgets(more, sizeof more, f)) {
                rest += more;
                if (rest.back() == '\n') break;
            }
            if (!rest.empty() && rest.back() == '\n') rest.pop_back();
            // Longer than a line may be: a setting is refused rather than
            // read cut, and the rest of a long comment is not a line.
            if (!rest.empty()) {
                if (const char *key = line_key(line)) {
                    fclose(f);
                    fatal("\nThe %s line of %s is longer than the %d characters a line may "
                          "have.\n\n",
                          key, name, CFG_LINE);
                }
                continue;
            }
        }
        cfg_line(line);
    }
    fclose(f);
    cfg_finish();
    from_start_dir(vorpex_dir, sizeof vorpex_dir);
    from_start_dir(bulletin, sizeof bulletin);
    from_start_dir(hub_passfile, sizeof hub_passfile);
}
