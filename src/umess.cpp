// Configuration reader and the string helpers it shares with the import.
// Map (doc/DESIGN.md): records; calls the streams (sfiles.h) and the platform.
#include "umess.h"

#include "run_context.h"
#include "os.h"
#include "sfiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
bool cfg_say_unread;
char hub_url[CFG_LINE + 1];
char hub_user[81];
char hub_passfile[CFG_PATH_LEN];
long long hub_timeout = -1;
long long hub_retry = -1;
int16_t hub_insecure;
char hub_ctl[26];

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

// Adds the row of a CONF value; false when it has no comma (no row).
bool add_conf(const char *value) {
    long long local = cfg_number(value);
    const char *c1 = strchr(value, ',');
    if (!c1) return false;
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
    return true;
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
void set_kludges(const char *as_written) {
    char value[CFG_LINE + 1];
    strip_spaces(strcpy(value, as_written));
    if (strcmp(value, "KEEP") == 0)
        kludges_keep = 1;
    else if (strcmp(value, "REMOVE") == 0 || !value[0])
        kludges_keep = 0;
    else
        fatal("\nKLUDGES must be KEEP or REMOVE, not %.40s!\n\n", value);
}

// Whether the call may skip the check of the hub's certificate; -1 for a
// value that is neither YES nor NO, which the call refuses.
bool set_insecure(const char *up) {
    char v[CFG_LINE + 1];
    strip_spaces(strcpy(v, up));
    hub_insecure = int16_t(strcmp(v, "YES") == 0 ? 1 : strcmp(v, "NO") == 0 ? 0 : -1);
    return true;
}

// The keys of the file: the reader sets a value through a key's row, and the
// checks of lines that are not read as they stand (a setting too long to
// read, a key misspelt or spaced otherwise) know the keys from the same rows.
// KEY=value, per network KEY= or KEY<digit>=, or a word alone on its line.
// A row copies the value as written into text (or the network's row of
// table), or hands it upper-cased to set, false when the line sets nothing.
enum cfg_key_kind { CFG_VALUE, CFG_PER_NETWORK, CFG_WORD };
struct cfg_key {
    const char *name;
    cfg_key_kind kind;
    char *text;
    size_t width;
    char (*table)[81];
    bool (*set)(const char *up);
};
constexpr cfg_key CFG_KEYS[] = {
    {"KESTAL", CFG_VALUE, vorpex_dir, sizeof vorpex_dir, nullptr, nullptr},
    {"HSYSOP", CFG_PER_NETWORK, nullptr, 0, host_sysop, nullptr},
    {"HTAG", CFG_PER_NETWORK, nullptr, 0, host_tag, nullptr},
    {"LSYSOP", CFG_PER_NETWORK, nullptr, 0, local_sysop, nullptr},
    {"LTAG", CFG_PER_NETWORK, nullptr, 0, local_tag, nullptr},
    {"BULLETIN", CFG_VALUE, bulletin, sizeof bulletin, nullptr, nullptr},
    {"NOAPPEND", CFG_WORD, nullptr, 0, nullptr, [](const char *) { return no_append = 1, true; }},
    {"STRIPNULLS", CFG_WORD, nullptr, 0, nullptr,
     [](const char *) { return strip_nulls = 1, true; }},
    {"CONF", CFG_VALUE, nullptr, 0, nullptr, add_conf},
    {"HEADERS", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return no_headers = !yes_no("HEADERS", up, 1), true; }},
    {"QWKE", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return qwke_lines = yes_no("QWKE", up, 0), true; }},
    {"QWKID", CFG_VALUE, qwk_id, sizeof qwk_id, nullptr, nullptr},
    {"KLUDGES", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return set_kludges(up), true; }},
    {"HUBURL", CFG_VALUE, hub_url, sizeof hub_url, nullptr, nullptr},
    {"HUBUSER", CFG_VALUE, hub_user, sizeof hub_user, nullptr, nullptr},
    {"HUBPASSFILE", CFG_VALUE, hub_passfile, sizeof hub_passfile, nullptr, nullptr},
    {"HUBTIMEOUT", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return hub_timeout = cfg_number(up), true; }},
    {"HUBRETRY", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return hub_retry = cfg_number(up), true; }},
    {"HUBINSECURE", CFG_VALUE, nullptr, 0, nullptr, set_insecure},
    {"HUBCTL", CFG_VALUE, hub_ctl, sizeof hub_ctl, nullptr, nullptr},
};

void upper_copy(char *up, size_t n, const char *line) {
    snprintf(up, n, "%s", line);
    for (char *p = up; *p; p++) *p = ascii_upper(*p);
}

// The key a line sets, or null for any other line (a comment).
const char *line_key(const char *line) {
    char up[CFG_LINE + 1];
    upper_copy(up, sizeof up, line);
    strip_newline(up);
    strip_spaces(up);
    int net;
    for (const cfg_key &k : CFG_KEYS) {
        bool set = k.kind == CFG_WORD ? strncmp(up, k.name, strlen(k.name)) == 0
                                      : key_len(up, k.name) || (k.kind == CFG_PER_NETWORK &&
                                                                key_digit_len(up, k.name, &net));
        if (set) return k.name;
    }
    return nullptr;
}

// Edits (insertions, deletions, changes) that turn a into b.
size_t edits(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return row[b.size()];
}

// The known key nearest to word, when it is near enough to be a slip.
const cfg_key *nearest_key(const std::string &word, bool words_only) {
    const cfg_key *best = nullptr;
    size_t best_edits = 3;
    for (const cfg_key &k : CFG_KEYS) {
        if (words_only != (k.kind == CFG_WORD)) continue;
        size_t e = edits(word, k.name);
        if (e < best_edits) best = &k, best_edits = e;
    }
    return best;
}

// Whether a field of a CONF value starts with a number (after blanks and a sign).
bool conf_field_is_number(const char *p) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '+' || *p == '-') p++;
    return *p >= '0' && *p <= '9';
}

// What a CONF value that is read is taken for, when a field of it is no
// number and reads as 0; "" when every field is one.
std::string conf_taken_for(const char *value) {
    const char *fields[3] = {value, nullptr, nullptr};
    if ((fields[1] = strchr(value, ','))) fields[1]++;
    if (fields[1] && (fields[2] = strchr(fields[1], ','))) fields[2]++;
    for (const char *f : fields)
        if (f && !conf_field_is_number(f)) {
            const uint16_t *row = CONFS[NCONFS - 1];
            char b[96];
            snprintf(b, sizeof b, "is read as CONF=%d,%d,%d: a missing number reads as 0", row[0],
                     row[1], row[2]);
            return b;
        }
    return "";
}

// Why a prepared line that looks like a setting is not read as it stands,
// or "" for a setting read as written and for a comment (a ';' line, and a
// line without '=' unless it is a word key misspelt or with more after it).
// read: whether the parser took it.
std::string unread_reason(const char *line, bool read) {
    char up[CFG_LINE + 1];
    upper_copy(up, sizeof up, line);
    if (up[0] == ';') return "";
    const char *eq = strchr(up, '=');
    if (!eq) {
        if (read) return "";
        std::string squeezed;
        for (const char *p = up; *p; p++)
            if (*p != ' ' && *p != '\t') squeezed += *p;
        for (const cfg_key &k : CFG_KEYS) {
            if (k.kind != CFG_WORD || squeezed.rfind(k.name, 0) != 0) continue;
            return std::string("is not read: ") + k.name + " must stand alone on its line" +
                   (strchr(up, '\t') ? " (a tab is not a space)" : "");
        }
        const cfg_key *k = nearest_key(squeezed, true);
        return k ? "is not read: unknown word " + squeezed + " (" + k->name + "?)" : "";
    }
    if (read) return key_len(up, "CONF") ? conf_taken_for(up + key_len(up, "CONF")) : "";

    std::string left(up, size_t(eq - up));
    size_t start = left.find_first_not_of(" \t");
    if (start == std::string::npos) return ""; // no key before '='
    size_t end = left.find_last_not_of(" \t") + 1;
    std::string token = left.substr(start, end - start), gap = left.substr(end);
    for (char c : token)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return ""; // prose
    std::string base = token;
    while (!base.empty() && base.back() >= '0' && base.back() <= '9') base.pop_back();
    const cfg_key *key = nullptr;
    for (const cfg_key &k : CFG_KEYS)
        if (token == k.name || (!base.empty() && base == k.name)) key = &k;
    if (!key) {
        const cfg_key *k = nearest_key(base.empty() ? token : base, false);
        return "is not read: unknown key " + token + (k ? std::string(" (") + k->name + "?)" : "");
    }
    std::string why;
    if (start > 0)
        why = "a tab before the key (only spaces may start a line)";
    else if (gap.find('\t') != std::string::npos)
        why = "a tab before '='";
    else if (gap.size() > 1)
        why = std::to_string(gap.size()) + " spaces before '=' (at most one)";
    else if (key->kind == CFG_WORD)
        why = std::string(key->name) + " takes no value; write it alone";
    else if (token != key->name && key->kind == CFG_VALUE)
        why = std::string(key->name) + " takes no network number";
    else if (token != key->name)
        why = "network numbers are 0 to 9";
    else if (key_len(up, "CONF"))
        why = "CONF wants local,hub[,network], separated by commas";
    else
        return "";
    return "is not read: " + why;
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

// Takes a prepared line; false when it sets nothing (a comment, or a line
// that is not read as it stands).
bool handle_line(char *line) {
    char up[128];
    size_t len = strlen(line);
    for (size_t i = 0; i <= len; i++) up[i] = ascii_upper(line[i]);
    for (const cfg_key &k : CFG_KEYS) {
        int net = 0;
        size_t n = 0;
        if (k.kind == CFG_WORD) {
            if (strcmp(up, k.name) != 0) continue;
            n = strlen(up);
        } else if (!(n = key_len(up, k.name)) && k.kind == CFG_PER_NETWORK) {
            n = key_digit_len(up, k.name, &net);
        }
        if (!n) continue;
        if (k.set) return k.set(up + n);
        if (k.table)
            set_value(k.table[net], sizeof k.table[net], line + n);
        else
            set_value(k.text, k.width, line + n);
        return true;
    }
    return false;
}

} // namespace

void cfg_reset() {
    for (int i = 0; i < 10; i++) {
        host_sysop[i][0] = host_tag[i][0] = local_sysop[i][0] = local_tag[i][0] = '\0';
    }
    hub_url[0] = hub_user[0] = hub_passfile[0] = '\0';
    hub_timeout = hub_retry = -1;
    hub_insecure = 0;
    hub_ctl[0] = '\0';
}

bool cfg_line(char *line) {
    strip_newline(line);
    strip_spaces(line);
    return handle_line(line);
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
    int unread = 0;
    for (int number = 1; fsgets(line, sizeof line, f); number++) {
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
        char as_written[CFG_LINE + 1];
        strip_newline(strcpy(as_written, line));
        bool read = cfg_line(line);
        if (!cfg_say_unread) continue;
        std::string why = unread_reason(line, read);
        if (why.empty()) continue;
        std::string shown;
        for (const char *p = as_written; *p; p++)
            shown += *p == '\t' ? std::string("\\t") : std::string(1, *p);
        printf("Warning: %s line %d: \"%s\" %s.\n", name, number, shown.c_str(), why.c_str());
        unread++;
    }
    if (unread) printf("\n");
    fclose(f);
    cfg_finish();
    from_start_dir(vorpex_dir, sizeof vorpex_dir);
    from_start_dir(bulletin, sizeof bulletin);
    from_start_dir(hub_passfile, sizeof hub_passfile);
}
