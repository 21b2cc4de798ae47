// The record of the packets imported (<ID>.PKT): see imported.h.
//
// Map (doc/DESIGN.md): records; calls the streams (sfiles.h) and the platform.
#include "imported.h"

#include "os.h"
#include "run_context.h"
#include "sfiles.h"
#include "sha256.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Remembers the packets imported, each by the size and SHA-256 of its MESSAGES.DAT, so that one
// seen before can be recognised. An identity computed from a file or from bytes is looked up by
// imported_find in the list that imported_read gives. imported_add reads the record again, appends
// the identity with the present time and replaces the whole file. The list runs from oldest to
// newest, so old entries are cut from its front.
std::string imported_name(const char *dir, bool temp) {
    char path[PATH_LEN + HOST_ID_LEN + 8];
    form_path(path, sizeof path, "%s\\%s.%s", dir, host_id, temp ? "PK$" : "PKT");
    return os_path(path);
}

// Hashes the file in pieces of up to 64 KiB; a short read is fine, since at advances by what came
// and only 0 ends the loop. On false, *out is untouched. The static buffer allows one call at a
// time.
bool packet_identity_of(const char *path, packet_identity *out) {
    // The packet's file: a link in WORK is never followed.
    os_file_stamp stamp;
    int fd = os_open_plain(os_path(path).c_str(), &stamp);
    if (fd < 0) return false;
    static char buf[1 << 16];
    sha256_state s;
    sha256_begin(&s);
    int64_t at = 0;
    for (;;) {
        long n = os_read_at(fd, buf, sizeof buf, at);
        if (n < 0) {
            // Closing may change errno, and the caller needs the read's.
            int e = errno;
            os_close_fd(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        sha256_add(&s, buf, size_t(n));
        at += n;
    }
    os_close_fd(fd);
    out->size = at; // what was read, should the file have changed since its open
    out->sha256 = sha256_end(&s);
    return true;
}

packet_identity packet_identity_of_bytes(const void *data, size_t n) {
    sha256_state s;
    sha256_begin(&s);
    sha256_add(&s, data, n);
    packet_identity id;
    id.size = int64_t(n);
    id.sha256 = sha256_end(&s);
    return id;
}

namespace {

// Checks the shape only, eight digits, a dash and six digits: "99999999-999999" passes.
bool is_stamp(const std::string &w) {
    if (w.size() != 15 || w[8] != '-') return false;
    for (size_t i = 0; i < w.size(); i++)
        if (i != 8 && (w[i] < '0' || w[i] > '9')) return false;
    return true;
}

bool parse_line(const std::string &line, imported_packet *p) {
    long long size;
    char digest[65], when[16];
    int used = 0;
    // The widths leave room for the closing NUL in digest and when. %n is not counted among the 3
    // and must reach the line's end, so trailing text, even a CR, rejects the line.
    if (sscanf(line.c_str(), "%lld %64[0-9a-f] %15s%n", &size, digest, when, &used) != 3 ||
        size_t(used) != line.size() || size < 0 || strlen(digest) != 64 || !is_stamp(when))
        return false;
    p->id.size = size;
    p->id.sha256 = digest;
    p->when = when;
    return true;
}

} // namespace

int imported_read(const char *dir, std::vector<imported_packet> *out, int *ignored) {
    out->clear();
    *ignored = 0;
    std::string path = imported_name(dir, false);
    // Never through a link, nor a FIFO's writer waited for.
    std::string text;
    // 0, for no record yet, and negative, for a failure, are passed on with the list empty.
    if (int got = fsread_own_whole(path.c_str(), "rbn", &text); got <= 0) return got;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? nl : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty() || line[0] == '#') continue;
        imported_packet p;
        if (parse_line(line, &p))
            out->push_back(p);
        else
            ++*ignored;
    }
    return 1;
}

// Searches from the newest, so a packet recorded twice gives its latest time. The pointer leads
// into list and holds only while list is unchanged.
const imported_packet *imported_find(const std::vector<imported_packet> &list,
                                     const packet_identity &id) {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->id == id) return &*it;
    return nullptr;
}

bool imported_add(const char *dir, const packet_identity &id) {
    std::vector<imported_packet> list;
    int ignored;
    // Only a failed read stops here, before the record could be overwritten by a shorter one; an
    // absent record starts a new list. Damaged lines are not in list, so the rewrite drops them.
    if (imported_read(dir, &list, &ignored) < 0) return false;
    list.push_back({id, os_local_stamp()});
    // With IMPORTED_KEEP + 2 entries from is 2 and the two oldest are left out. The test keeps the
    // unsigned subtraction from wrapping on a short list.
    size_t from = list.size() > size_t(IMPORTED_KEEP) ? list.size() - IMPORTED_KEEP : 0;
    std::string text = "# Packets imported for hub " + std::string(host_id) +
                       ", oldest first: the size and SHA-256 of MESSAGES.DAT, when\n";
    for (size_t i = from; i < list.size(); i++) {
        char line[128];
        snprintf(line, sizeof line, "%lld %s %s\n", (long long)list[i].id.size,
                 list[i].id.sha256.c_str(), list[i].when.c_str());
        text += line;
    }
    std::string path = imported_name(dir, false);
    return os_replace_file(path, imported_name(dir, true), text.data(), text.size(),
                           os_mode_or(path, os_umasked(0644))) == 0;
}

// "12345678-123456" becomes "1234-56-78 12:34:56"; text of another shape is returned as it is.
std::string imported_when_text(const std::string &stamp) {
    if (!is_stamp(stamp)) return stamp;
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " +
           stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
}
