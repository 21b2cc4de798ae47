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
int16_t ctrla_keep;
int16_t utf8_guess = 1;
char qwk_id[HOST_ID_LEN];
uint16_t CONFS[MAX_CONFS][3];
int16_t NCONFS;
int16_t netmail_conf;
int16_t netmail_net;
bool cfg_say_unread;
char hub_url[CFG_LINE + 1];
char hub_user[81];
char hub_passfile[CFG_PATH_LEN];
long long hub_timeout = -1;
long long hub_retry = -1;
long long hub_rounds = -1;
long long hub_deadline = -1;
long long hub_minrate = -1;
long long hub_maxsize = -1;
int16_t hub_insecure;
uint64_t cfg_digest;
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

// Where the reader is: the file's name, the number and the text of the line
// it takes (0 and "" outside read_lobrax_cfg), and where each CONF row came
// from, so that a refusal of a row can name its line.
std::string reading_name;
int reading_number;
std::string reading_text;
struct conf_origin {
    int number;
    std::string text;
};
conf_origin conf_origins[MAX_CONFS];

// "HUB.CFG line 5: CONF=7,70" for a line of the file read, "" for none.
std::string line_where(const conf_origin &o) {
    if (o.number <= 0) return "";
    return reading_name + " line " + std::to_string(o.number) + ": " + o.text;
}

// The same for the line being read, "" outside a file.
std::string reading_where() {
    return line_where({reading_number, reading_text});
}

// The fixed message of a refused CONF line, then the line it is on.
[[noreturn]] void refuse_conf(const char *message) {
    std::string where = reading_where();
    if (where.empty()) fatal("%s", message);
    fatal("%s%s\n\n", message, where.c_str());
}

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

// A count of the call's: digits only (spaces around them), else -2.
long long cfg_number_or_bad(const char *s) {
    while (*s == ' ' || *s == '\t') s++;
    const char *end = s + strspn(s, "0123456789");
    if (end == s || end[strspn(end, " \t")] != '\0') return -2;
    return cfg_number(s);
}

// A size: digits, then K (KiB) or M (MiB) or nothing (bytes); else -2.
long long cfg_size(const char *s) {
    while (*s == ' ' || *s == '\t') s++;
    const char *end = s + strspn(s, "0123456789");
    long long unit = *end == 'K' ? 1024 : *end == 'M' ? 1024 * 1024 : 1;
    if (unit != 1) end++;
    if (end == s || end[strspn(end, " \t")] != '\0') return -2;
    long long v = cfg_number(s);
    return v > (1LL << 40) / unit ? (1LL << 40) : v * unit;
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
    char message[96];
    if (const char *c2 = strchr(c1 + 1, ',')) {
        net = cfg_number(c2 + 1);
        if (net < 0 || net > 9) refuse_conf("\nInvalid Network Number in CONF Declaration!\n\n");
    }
    // Numbers that do not fit are refused, never wrapped into another
    // conference: local ones are record numbers (from 1; the board's count
    // is checked by the driver), hub ones the packets' 16-bit field.
    if (local < 1 || local > INT16_MAX) {
        snprintf(message, sizeof message, "%lld is an invalid local conference!\n\n", local);
        refuse_conf(message);
    }
    if (hub < 0 || hub > UINT16_MAX) {
        snprintf(message, sizeof message, "%lld is an invalid hub conference!\n\n", hub);
        refuse_conf(message);
    }
    // The map has room for 255 rows; a surplus row would be written past it.
    if (NCONFS >= MAX_CONFS) fatal("\nToo many CONF declarations (at most %d)!\n\n", MAX_CONFS);
    CONFS[NCONFS][0] = uint16_t(local);
    CONFS[NCONFS][1] = uint16_t(hub);
    CONFS[NCONFS][2] = uint16_t(net);
    conf_origins[NCONFS] = {reading_number, reading_text};
    NCONFS++;
    return true;
}

bool conf_field_is_number(const char *p);

conf_origin netmail_origin; // the NETMAIL line, for its row

// NETMAIL=<local>[,<network>]; an empty value sets none. Checked with the
// whole file read (cfg_finish) and against the board by the driver.
bool set_netmail(const char *value) {
    char v[CFG_LINE + 1];
    strip_spaces(strcpy(v, value));
    netmail_conf = netmail_net = 0;
    if (!v[0]) return true;
    const char *comma = strchr(v, ',');
    bool numbers = conf_field_is_number(v) && (!comma || conf_field_is_number(comma + 1));
    long long local = cfg_number(v), net = comma ? cfg_number(comma + 1) : 0;
    if (!numbers || local < 1 || local > INT16_MAX || net < 0 || net > 9)
        fatal("\nNETMAIL=%.40s: NETMAIL wants a local conference and, after a comma, a network "
              "number 0 to 9!\n\n",
              v);
    netmail_conf = int16_t(local);
    netmail_net = int16_t(net);
    netmail_origin = {reading_number, reading_text};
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

// A word of a key that takes one of two: 1 for the first, 0 for the second,
// deflt for an empty value.
int16_t one_of(const char *key, const char *as_written, const char *first, const char *second,
               int16_t deflt) {
    char value[CFG_LINE + 1];
    strip_spaces(strcpy(value, as_written));
    if (!value[0]) return deflt;
    if (strcmp(value, first) == 0) return 1;
    if (strcmp(value, second) == 0) return 0;
    fatal("\n%s must be %s or %s, not %.40s!\n\n", key, first, second, value);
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
// A row may also hold the check the call makes of its value (call_check: why
// the value is refused, null when it is taken; the other programs never use
// the call's keys, so they do not refuse them), what a line that is read is
// taken for when that is not what it says (taken_for, "" when it is), and
// the form of a value the row does not take (form). A key's value is
// cleared by cfg_reset; a new key is cleared there too.
enum cfg_key_kind { CFG_VALUE, CFG_PER_NETWORK, CFG_WORD };
struct cfg_key {
    const char *name;
    cfg_key_kind kind;
    char *text;
    size_t width;
    char (*table)[81];
    bool (*set)(const char *up);
    const char *(*call_check)() = nullptr;
    std::string (*taken_for)(const char *value) = nullptr;
    const char *form = nullptr;
};

// why when a number given (not -1) lies outside lo..hi, else null.
const char *within(long long value, long long lo, long long hi, const char *why) {
    return value != -1 && (value < lo || value > hi) ? why : nullptr;
}

std::string conf_taken_for(const char *value);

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
    {"CONF", CFG_VALUE, nullptr, 0, nullptr, add_conf, nullptr, conf_taken_for,
     "wants local,hub[,network], separated by commas"},
    {"HEADERS", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return no_headers = !yes_no("HEADERS", up, 1), true; }},
    {"QWKE", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return qwke_lines = yes_no("QWKE", up, 0), true; }},
    {"QWKID", CFG_VALUE, qwk_id, sizeof qwk_id, nullptr, nullptr},
    {"KLUDGES", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) {
         return kludges_keep = one_of("KLUDGES", up, "KEEP", "REMOVE", 0), true;
     }},
    {"CTRLA", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return ctrla_keep = one_of("CTRLA", up, "KEEP", "STRIP", 0), true; }},
    {"UTF8", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return utf8_guess = one_of("UTF8", up, "AUTO", "NO", 1), true; }},
    {"HUBURL", CFG_VALUE, hub_url, sizeof hub_url, nullptr, nullptr},
    {"HUBUSER", CFG_VALUE, hub_user, sizeof hub_user, nullptr, nullptr},
    {"HUBPASSFILE", CFG_VALUE, hub_passfile, sizeof hub_passfile, nullptr, nullptr},
    {"HUBTIMEOUT", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return hub_timeout = cfg_number(up), true; },
     [] { return within(hub_timeout, 1, 86400, "must be a number of seconds from 1 to 86400."); }},
    {"HUBRETRY", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return hub_retry = cfg_number(up), true; },
     [] { return within(hub_retry, 1, 20, "must be a number of attempts from 1 to 20."); }},
    {"HUBROUNDS", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return hub_rounds = cfg_number_or_bad(up), true; },
     [] { return within(hub_rounds, 1, 50, "must be a number of rounds from 1 to 50."); }},
    {"HUBINSECURE", CFG_VALUE, nullptr, 0, nullptr, set_insecure,
     [] { return hub_insecure < 0 ? "must be YES or NO." : nullptr; }},
    {"HUBDEADLINE", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return hub_deadline = cfg_number_or_bad(up), true; },
     [] { return within(hub_deadline, 1, 86400, "must be a number of seconds from 1 to 86400."); }},
    {"HUBMINRATE", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return hub_minrate = cfg_number_or_bad(up), true; },
     [] {
         return within(hub_minrate, 0, 1000000000,
                       "must be a number of bytes a second (0: no minimum).");
     }},
    {"HUBMAXSIZE", CFG_VALUE, nullptr, 0, nullptr,
     [](const char *up) { return hub_maxsize = cfg_size(up), true; },
     [] {
         return within(hub_maxsize, 1024, 1 << 30,
                       "must be a size from 1K to 1024M (bytes, K or M).");
     }},
    {"NETMAIL", CFG_VALUE, nullptr, 0, nullptr, set_netmail},
    {"HUBCTL", CFG_VALUE, hub_ctl, sizeof hub_ctl, nullptr, nullptr},
};

void upper_copy(char *up, size_t n, const char *line) {
    snprintf(up, n, "%s", line);
    for (char *p = up; *p; p++) *p = ascii_upper(*p);
}

// How a line names a row, the one matcher of the reader and its warnings:
// MATCH_READ as the reader takes a line (a word the whole line; "KEY=" or
// "KEY =", a per-network key also with one digit before them), MATCH_START
// as a line too long to read starts (a word also before more text), and
// MATCH_NAME a key written alone (a name, or one without a digit in it
// followed by digits: what a warning takes a misspelt network number for).
enum match_rule { MATCH_READ, MATCH_START, MATCH_NAME };
struct key_match {
    const cfg_key *key = nullptr;
    int net = 0;      // the network of a per-network key
    size_t value = 0; // where the value starts (MATCH_READ and MATCH_START)
};

// The row that up (upper-cased, spaces stripped) names by rule, if any.
key_match match_key(const char *up, match_rule rule) {
    for (const cfg_key &k : CFG_KEYS) {
        size_t len = strlen(k.name);
        if (strncmp(up, k.name, len) != 0) continue;
        const char *after = up + len;
        if (rule == MATCH_NAME) {
            bool numbered = (k.name[len - 1] < '0' || k.name[len - 1] > '9') &&
                            after[strspn(after, "0123456789")] == '\0';
            if (!*after || numbered) return {&k, 0, 0};
            continue;
        }
        if (k.kind == CFG_WORD) {
            if (!*after || rule == MATCH_START) return {&k, 0, len};
            continue;
        }
        int net = 0;
        if (k.kind == CFG_PER_NETWORK && *after >= '0' && *after <= '9') net = *after++ - '0';
        if (*after == ' ') after++;
        if (*after == '=') return {&k, net, size_t(after + 1 - up)};
    }
    return {};
}

// The key a line sets, or null for any other line (a comment).
const char *line_key(const char *line) {
    char up[CFG_LINE + 1];
    upper_copy(up, sizeof up, line);
    strip_newline(up);
    strip_spaces(up);
    const cfg_key *k = match_key(up, MATCH_START).key;
    return k ? k->name : nullptr;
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
        // No '=': only a word can start it.
        if (const cfg_key *k = match_key(squeezed.c_str(), MATCH_START).key)
            return std::string("is not read: ") + k->name + " must stand alone on its line" +
                   (strchr(up, '\t') ? " (a tab is not a space)" : "");
        const cfg_key *k = nearest_key(squeezed, true);
        return k ? "is not read: unknown word " + squeezed + " (" + k->name + "?)" : "";
    }
    if (read) {
        key_match m = match_key(up, MATCH_READ);
        return m.key && m.key->taken_for ? m.key->taken_for(up + m.value) : "";
    }

    std::string left(up, size_t(eq - up));
    size_t start = left.find_first_not_of(" \t");
    if (start == std::string::npos) return ""; // no key before '='
    size_t end = left.find_last_not_of(" \t") + 1;
    std::string token = left.substr(start, end - start), gap = left.substr(end);
    for (char c : token)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return ""; // prose
    std::string base = token;
    while (!base.empty() && base.back() >= '0' && base.back() <= '9') base.pop_back();
    const cfg_key *key = match_key(token.c_str(), MATCH_NAME).key;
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
    else if (key->form)
        why = std::string(key->name) + " " + key->form;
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
    key_match m = match_key(up, MATCH_READ);
    if (!m.key) return false;
    const cfg_key &k = *m.key;
    if (k.set) return k.set(up + m.value);
    if (k.table)
        set_value(k.table[m.net], sizeof k.table[m.net], line + m.value);
    else
        set_value(k.text, k.width, line + m.value);
    return true;
}

// The netmail conference's row of the map, after the CONF rows: it must be
// the only way into and out of that conference and of hub conference 0, and
// its network must name the local sysop that mail to SYSOP is for.
void add_netmail_row() {
    for (int i = 0; i < NCONFS; i++) {
        std::string where = conf_where(i);
        if (!where.empty()) where = " (" + where + ")";
        if (CONFS[i][1] == 0)
            fatal("\nNETMAIL=%d and CONF=%d,0%s both take hub conference 0: remove the CONF "
                  "line, netmail goes to the NETMAIL conference.\n\n",
                  netmail_conf, CONFS[i][0], where.c_str());
        if (CONFS[i][0] == netmail_conf)
            fatal("\nConference %d is the NETMAIL conference and CONF=%d,%d%s maps it too: the "
                  "netmail conference carries hub conference 0 alone.\n\n",
                  netmail_conf, netmail_conf, CONFS[i][1], where.c_str());
    }
    if (!local_sysop[netmail_net][0])
        fatal("\nNETMAIL=%d is on network %d, which has no LSYSOP%d: netmail to SYSOP is "
              "stored for the local sysop's name.\n\n",
              netmail_conf, netmail_net, netmail_net);
    if (NCONFS >= MAX_CONFS) fatal("\nToo many CONF declarations (at most %d)!\n\n", MAX_CONFS - 1);
    CONFS[NCONFS][0] = uint16_t(netmail_conf);
    CONFS[NCONFS][1] = 0;
    CONFS[NCONFS][2] = uint16_t(netmail_net);
    conf_origins[NCONFS] = netmail_origin;
    NCONFS++;
}

} // namespace

bool netmail_public(int c, const messptr &m) {
    return netmail_conf != 0 && c == netmail_conf && m.priv != 1;
}

void cfg_reset() {
    vorpex_dir[0] = bulletin[0] = qwk_id[0] = hub_ctl[0] = '\0';
    for (int i = 0; i < 10; i++) {
        host_sysop[i][0] = host_tag[i][0] = local_sysop[i][0] = local_tag[i][0] = '\0';
    }
    no_headers = qwke_lines = no_append = strip_nulls = 0;
    kludges_keep = ctrla_keep = 0;
    utf8_guess = 1;
    memset(CONFS, 0, sizeof CONFS);
    NCONFS = 0;
    for (conf_origin &o : conf_origins) o = {};
    netmail_conf = netmail_net = 0;
    netmail_origin = {};
    hub_url[0] = hub_user[0] = hub_passfile[0] = '\0';
    hub_timeout = hub_retry = hub_rounds = hub_deadline = hub_minrate = hub_maxsize = -1;
    hub_insecure = 0;
    cfg_digest = 0;
    reading_name.clear();
    reading_number = 0;
    reading_text.clear();
}

bool cfg_call_refusal(const char **key, const char **why) {
    for (const cfg_key &k : CFG_KEYS)
        if (k.call_check && (*why = k.call_check())) return *key = k.name, true;
    return false;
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
    // A row on a network without its names would address the hub's sysop
    // as nobody and put an empty tagline under every message it sends.
    for (int r = 0; r < NCONFS; r++) {
        int n = CONFS[r][2];
        if (host_sysop[n][0]) continue;
        std::string where = conf_where(r);
        if (where.empty()) where = "A CONF line";
        fatal("\n%s is on network %d, which has none of its names: set HSYSOP%d and HTAG%d (the "
              "hub's sysop and tagline) and LSYSOP%d and LTAG%d (this board's) in %s.\n\n",
              where.c_str(), n, n, n, n, n,
              reading_name.empty() ? "the configuration" : reading_name.c_str());
    }
    if (netmail_conf) add_netmail_row();
}

std::string conf_where(int row) {
    return row < 0 || row >= NCONFS ? "" : line_where(conf_origins[row]);
}

// The file's lines as the reader takes them (pieces of at most CFG_LINE
// characters, as fsgets gives them), read whole before any is handled: a
// refusal of a line then leaves no stream open behind it.
static std::vector<std::string> cfg_pieces(const char *name) {
    // Read only: the run never writes its configuration, which may be the
    // sysop's alone (another owner, mode 444, a read-only mount). One its
    // permissions keep from this run's user is said at once: no other
    // program holds it, and waiting would not mend it.
    char msg[HOST_ID_LEN + 32];
    snprintf(msg, sizeof msg, "\nUnable to find %s\n\n", name);
    if (os_read_access(name) == EACCES) {
        std::string host = os_path(name);
        if (!os_start_dir().empty()) host = os_start_dir() + "/" + host;
        fatal("%s%s: %s (its permissions do not let this run's user read it)\n\n", msg,
              host.c_str(), strerror(EACCES));
    }
    FILE *f = fsopen(name, "rt", SH_DENYWR);
    if (!f) fatal_file(msg, name, errno);
    std::vector<std::string> pieces;
    char line[CFG_LINE + 1];
    while (fsgets(line, sizeof line, f)) pieces.emplace_back(line);
    fclose(f);
    return pieces;
}

// FNV-1a, 64 bits: what the configuration read was, to tell a changed one.
static uint64_t digest_of(const std::vector<std::string> &pieces) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const std::string &p : pieces)
        for (unsigned char c : p) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

void read_lobrax_cfg() {
    cfg_reset();
    char name[HOST_ID_LEN + 8];
    snprintf(name, sizeof name, "%s.CFG", host_id);
    const std::vector<std::string> pieces = cfg_pieces(name);
    cfg_digest = digest_of(pieces);
    reading_name = name;
    int unread = 0;
    size_t at = 0;
    for (int number = 1; at < pieces.size(); number++) {
        char line[CFG_LINE + 1];
        snprintf(line, sizeof line, "%s", pieces[at++].c_str());
        size_t n = strlen(line);
        if (n == CFG_LINE && line[n - 1] != '\n') {
            std::string rest;
            while (at < pieces.size()) {
                rest += pieces[at++];
                if (rest.back() == '\n') break;
            }
            if (!rest.empty() && rest.back() == '\n') rest.pop_back();
            // Longer than a line may be: a setting is refused rather than
            // read cut, and the rest of a long comment is not a line.
            if (!rest.empty()) {
                if (const char *key = line_key(line))
                    fatal("\nThe %s line of %s is longer than the %d characters a line may "
                          "have.\n\n",
                          key, name, CFG_LINE);
                continue;
            }
        }
        char as_written[CFG_LINE + 1];
        strip_newline(strcpy(as_written, line));
        reading_number = number;
        reading_text = as_written;
        strip_spaces(reading_text.data());
        reading_text.resize(strlen(reading_text.c_str()));
        bool read = cfg_line(line);
        reading_number = 0;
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
    cfg_finish();
    from_start_dir(vorpex_dir, sizeof vorpex_dir);
    from_start_dir(bulletin, sizeof bulletin);
    from_start_dir(hub_passfile, sizeof hub_passfile);
}
