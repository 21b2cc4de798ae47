// The long values of a reply. A header field holds 25 characters; the whole
// names and subjects travel in HEADERS.DAT, a section per message named by
// the offset of its header block in <ID>.MSG (lower-case hex), and, for hubs
// that read them instead, in QWKE lines at the top of the text.
//
// A hub refuses every message that has no section once the packet holds a
// HEADERS.DAT, so the file, once there, names every message of <ID>.MSG:
// those of an earlier export that this one adds to as well.
//
// Map (doc/DESIGN.md): a flow; calls records, streams and the platform's path services.
#include "reply_headers.h"

#include "os.h"
#include "sfiles.h"
#include "umess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char HEADERS[] = "HEADERS.DAT";

// An earlier reply's HEADERS.DAT as it was unpacked, and whether there was one.
std::string earlier_text;
bool earlier;
// Where this run's first header goes: sections below it belong to the earlier
// reply's messages.
long first_new;

struct noted {
    long offset;
    reply_values v;
    std::string msgid, when;
};
std::vector<noted> notes; // in the order of the file

size_t trimmed_len(const char *s) {
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == ' ') n--;
    return n;
}

// A value as one line: a line end inside it would end it early.
void append_value(std::string &out, const char *key, const char *value, const char *ends) {
    out += key;
    size_t n = trimmed_len(value);
    for (size_t i = 0; i < n; i++) out += strchr(ends, value[i]) ? ' ' : value[i];
}

// The sections of an earlier HEADERS.DAT by name (trimmed, lower case), each
// with its lines as they were. A name given twice keeps its first section,
// as the hub reads it; lines before the first section belong to none.
std::map<std::string, std::string> earlier_sections() {
    std::map<std::string, std::string> out;
    std::string *body = nullptr;
    for (size_t at = 0; at < earlier_text.size();) {
        size_t end = earlier_text.find('\n', at);
        end = end == std::string::npos ? earlier_text.size() : end + 1;
        std::string_view line(earlier_text.data() + at, end - at);
        size_t lead = line.find_first_not_of(" \t");
        size_t close = line.find(']');
        if (lead != std::string::npos && line[lead] == '[' && close != std::string::npos &&
            close > lead) {
            std::string name(line.substr(lead + 1, close - lead - 1));
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t") + 1);
            for (char &c : name)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            auto [it, fresh] = out.try_emplace(name);
            body = fresh ? &it->second : nullptr;
        } else if (body) {
            body->append(line);
        }
        at = end;
    }
    return out;
}

// The offsets of the header blocks of <ID>.MSG, found as the hub walks the
// file: from the second block on by each header's block count, one block on
// where the count is below 2 (no message there). Read a window at a time.
std::vector<long> header_offsets(FILE *reply, long end) {
    static char window[512 * 128];
    long window_at = 0;
    unsigned window_blocks = 0;
    std::vector<long> out;
    for (long at = 128; at + 128 <= end;) {
        if (at < window_at || at >= window_at + long(window_blocks) * 128) {
            window_at = at;
            window_blocks = fsread_at(window, 128, sizeof window / 128, at, reply);
            if (window_blocks == 0) fatal("\nDisk read error in reply file\n\n");
        }
        char count[7];
        memcpy(count, window + (at - window_at) + 116, 6);
        count[6] = '\0';
        long blocks = atol(count);
        if (blocks < 2) {
            at += 128;
            continue;
        }
        out.push_back(at);
        at += blocks * 128;
    }
    return out;
}

// Written whole beside its place and renamed over the earlier one, so that
// the packer finds the old file or the whole new one, never a part.
void write_headers(const std::string &text) {
    std::string target = os_path(HEADERS);
    if (os_replace_file(target, target + "$", text.data(), text.size(), os_umasked(0666)) != 0)
        fatal_file("\nUnable to write: HEADERS.DAT\n\n", HEADERS, errno);
}

} // namespace

bool reply_value_long(const char *value) {
    return trimmed_len(value) > QWK_FIELD;
}

bool reply_values_long(const reply_values &v) {
    return reply_value_long(v.to) || reply_value_long(v.from) || reply_value_long(v.subject);
}

void reply_headers_begin(FILE *reply) {
    notes.clear();
    earlier_text.clear();
    earlier = false;
    first_new = os_filelength(reply) / 128 * 128;
    // The earlier packet's file, in WORK: a link there is never followed.
    FILE *f = fsopen(HEADERS, "rbn", SH_DENYNO);
    if (!f) {
        if (errno == ENOENT) return;
        fatal_file("\nUnable to open: HEADERS.DAT\n\n", HEADERS, errno);
    }
    long len = os_filelength(f);
    earlier_text.resize(size_t(len > 0 ? len : 0));
    uint32_t n = uint32_t(earlier_text.size());
    bool ok = len >= 0 && (n == 0 || fsread_at(earlier_text.data(), 1, n, 0, f) == n);
    fclose(f);
    if (!ok) fatal("\nDisk read error: HEADERS.DAT\n\n");
    earlier = true;
}

void reply_headers_note(int32_t n, const reply_values &v, const std::string &msgid,
                        const std::string &when) {
    if (!no_headers) notes.push_back({(long(n) - 1) * 128, v, msgid, when});
}

void reply_headers_finish(FILE *reply) {
    long end = os_filelength(reply) / 128 * 128;
    // Nothing added: an earlier HEADERS.DAT still names every message.
    if (end <= first_new || (!earlier && notes.empty())) return;
    if (earlier && no_headers)
        printf("The earlier %s.REP holds a HEADERS.DAT: it stays, with an empty section for each "
               "new message (HEADERS=NO), since the hub refuses a message without one.\n\n",
               host_id);
    std::map<std::string, std::string> kept;
    if (earlier) kept = earlier_sections();
    std::string text;
    size_t next = 0;
    for (long at : header_offsets(reply, end)) {
        char name[24];
        snprintf(name, sizeof name, "%lx", at);
        text += '[';
        text += name;
        text += "]\r\n";
        if (at < first_new) {
            // The earlier reply's message: its section as it was, else an empty one.
            auto it = kept.find(name);
            if (it != kept.end()) {
                text += it->second;
                if (!it->second.empty() && it->second.back() != '\n') text += "\r\n";
                continue;
            }
        }
        while (next < notes.size() && notes[next].offset < at) next++;
        if (next < notes.size() && notes[next].offset == at) {
            const noted &m = notes[next];
            if (!m.msgid.empty()) {
                append_value(text, "Message-ID: ", m.msgid.c_str(), "\r\n");
                text += "\r\n";
            }
            if (!m.when.empty()) text += "WhenWritten: " + m.when + "\r\n";
            const reply_values &v = m.v;
            if (reply_values_long(v)) {
                append_value(text, "Subject: ", v.subject, "\r\n");
                append_value(text, "\r\nTo: ", v.to, "\r\n");
                append_value(text, "\r\nSender: ", v.from, "\r\n");
                text += "\r\n";
            }
        }
        text += "\r\n";
    }
    write_headers(text);
}

void put_qwke_lines(const reply_values &v, void (*put_line)(const char *line)) {
    // Each line ends at 0xE3 or CR: neither may stand inside a value.
    const char ends[] = "\r\n\xE3";
    std::string line;
    const char *keys[] = {"To: ", "From: ", "Subject: "};
    const char *values[] = {v.to, v.from, v.subject};
    for (int i = 0; i < 3; i++) {
        if (!reply_value_long(values[i])) continue;
        line.clear();
        append_value(line, keys[i], values[i], ends);
        put_line(line.c_str());
    }
    put_line("");
}
