// lobrax-inspect pending and packet --against: what the next export of a hub
// would send and what an import of a packet would store, worked out by the
// runs' own selection and text assembly on the board as it is, in the hub's
// start directory. Every file is opened read-only and nothing is written:
// the packet is unpacked into memory.
//
// Map (doc/DESIGN.md): a tool; calls the flows, the records and below.
#include "inspect.h"

#include "crc.h"
#include "flows.h"
#include "handoff.h"
#include "hub_control.h"
#include "ids.h"
#include "imported.h"
#include "os.h"
#include "qwk_blocks.h"
#include "qwk_ext.h"
#include "ring.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace inspect {

namespace {

int fail(const std::string &msg) {
    fprintf(stderr, "lobrax-inspect: %s\n", msg.c_str());
    return 1;
}

FILE *read_only(const char *path) {
    return fsopen(path, "rb", SH_DENYNO);
}

} // namespace

bool load_hub_config(const std::string &id) {
    os_init();
    if (take_hub_id(id.c_str()) != HUB_ID_OK) {
        fail("\"" + id + "\" is not a hub ID: " + HUB_ID_RULE);
        return false;
    }
    if (!os_getcwd(curdir, sizeof curdir)) {
        fail("cannot take the current directory");
        return false;
    }
    cfg_say_unread = true;
    read_lobrax_cfg();
    return true;
}

int32_t open_board_conferences() {
    char path[PATH_LEN];
    form_path(path, sizeof path, "%s\\MWORK\\MCONF.DAT", vorpex_dir);
    mcfile = read_only(path);
    if (!mcfile) {
        fail("cannot open " + os_path(path) + ": " + file_error_text(errno));
        return -1;
    }
    return mconf_numrecords();
}

namespace {

// A conference's record file, read-only; null when it does not exist yet
// (the conference has no messages). *bad is set when it cannot be opened.
FILE *conference_file(int c, const char *ext, bool *bad) {
    char path[PATH_LEN];
    form_path(path, sizeof path, "%s\\MWORK\\M%04d.%s", vorpex_dir, c, ext);
    FILE *f = read_only(path);
    if (!f && errno != ENOENT) {
        fail("cannot open " + os_path(path) + ": " + file_error_text(errno));
        *bad = true;
    }
    return f;
}

// The pointers of <ID>.HGH; false (after a message) when it cannot be read.
bool read_pointers(std::vector<int32_t> &ptrs, bool *exists) {
    std::string path = os_path((std::string(host_id) + ".HGH").c_str());
    std::string data;
    FILE *f = read_only(path.c_str());
    *exists = f != nullptr;
    if (!f) {
        if (errno == ENOENT) return true;
        fail("cannot open " + path + ": " + file_error_text(errno));
        return false;
    }
    long n = os_filelength(f) / 4;
    ptrs.resize(size_t(n > 0 ? n : 0));
    bool ok = ptrs.empty() || fsread_at(ptrs.data(), 4, uint32_t(n), 0, f) == uint32_t(n);
    fclose(f);
    if (!ok) fail("cannot read " + path);
    return ok;
}

std::string ranges_text(const number_ranges &r) {
    std::string out;
    for (auto [first, last] : r) {
        if (!out.empty()) out += ", ";
        out += std::to_string(first);
        if (last != first) out += "-" + std::to_string(last);
    }
    return out;
}

std::string desc_of(const messconf &m) {
    return cp437_to_utf8(std::string(m.desc, strnlen(m.desc, sizeof m.desc)));
}

// The messages a conference would send: how many, the first and the last
// number, and the first few subjects.
struct sendable {
    int count = 0;
    int32_t first = 0, last = 0;
    std::vector<std::string> subjects;
    bool netmail = false; // each shown with its addressee
};
constexpr size_t SUBJECTS_SHOWN = 3;

void note_sendable(int32_t number, void *ctx) {
    sendable &s = *static_cast<sendable *>(ctx);
    if (s.count++ == 0) s.first = number;
    s.last = number;
    if (s.subjects.size() < SUBJECTS_SHOWN) {
        const char *subj = MPTRDATA.subject;
        std::string line = std::to_string(number) + "  " +
                           cp437_to_utf8(std::string(subj, strnlen(subj, sizeof MPTRDATA.subject)));
        if (s.netmail)
            line +=
                "  (to " +
                cp437_to_utf8(std::string(MPTRDATA.to, strnlen(MPTRDATA.to, sizeof MPTRDATA.to))) +
                ")";
        s.subjects.push_back(line);
    }
}

// What a waiting packet holds: its number of messages, or -1 after a message.
long packet_count(const std::string &file) {
    std::string data, what, headers;
    bool has_headers = false;
    if (!read_packet(file, data, what, headers, has_headers)) return -1;
    return packet_message_count(data);
}

} // namespace

// What the export would send of CONF row i; false after a problem said.
static bool say_pending_conference(int i, int32_t nconf, const std::vector<int32_t> &ptrs,
                                   int &total) {
    int c0 = CONFS[i][0], c1 = CONFS[i][1];
    if (c0 > nconf) {
        printf("Conference %d: not on the board (it has %d); the run stops there.\n", c0,
               int(nconf));
        return false;
    }
    read_mconf(c0);
    int32_t highest = MCONFDATA.highest;
    // A run gives a conference without a pointer its newest number first,
    // and brings one above it down when the counts differ.
    bool none = size_t(c0) > ptrs.size();
    HIGHDATA = none ? highest : ptrs[size_t(c0 - 1)];
    if (size_t(nconf) != ptrs.size() && HIGHDATA > highest) HIGHDATA = highest;
    bool netmail = c1 == 0 && c0 == netmail_conf;
    printf("Conference %d (%s), %s: pointer %d%s, highest %d\n", c0, desc_of(MCONFDATA).c_str(),
           netmail ? "netmail (hub conference 0)"
                   : ("hub conference " + std::to_string(c1)).c_str(),
           int(HIGHDATA), none ? " (new)" : "", int(highest));
    if (MCONFDATA.netmail == 0)
        printf("  netmail is off: messages imported into it are not marked for the network, "
               "so they are never sent\n");
    bool bad = false;
    mpfile = conference_file(c0, "PTR", &bad);
    mifile = conference_file(c0, "IDX", &bad);
    sendable s;
    s.netmail = netmail;
    int32_t waiting = 0;
    scan_netmail_public = 0; // a conference with no files yet is not scanned
    if (mpfile && mifile) waiting = scan_sendable(c0, note_sendable, &s);
    if (mpfile) fclose(mpfile);
    if (mifile) fclose(mifile);
    mpfile = mifile = nullptr;
    if (bad) return false;
    total += s.count;
    if (s.count == 0)
        printf("  nothing to send\n");
    else
        printf("  %d message%s to send, %d to %d\n", s.count, plural(s.count), int(s.first),
               int(s.last));
    for (const auto &line : s.subjects) printf("    %s\n", line.c_str());
    if (s.count > int(s.subjects.size())) printf("    ...\n");
    if (scan_netmail_public)
        printf("  %d public message%s not sent: netmail goes out only private\n",
               scan_netmail_public, plural(scan_netmail_public));
    if (waiting)
        printf("  message %d waits for its text in M%04d.TXT: the export stops before it\n",
               int(waiting), c0);
    return true;
}

// The reply packet waiting, if any; false when it cannot be counted.
static bool say_waiting_reply() {
    std::string rep = os_path((std::string(host_id) + ".REP").c_str());
    if (FILE *f = read_only(rep.c_str())) {
        fclose(f);
        long n = packet_count(rep);
        if (n < 0) return false;
        printf("%s.REP is waiting with %ld message%s; the export %s it.\n", host_id, n,
               plural(int(n)), no_append ? "replaces" : "adds to");
    } else {
        printf("No %s.REP is waiting.\n", host_id);
    }
    return true;
}

// What <ID>.HND lists as handled, and of it what an unfinished import stored.
static void say_handoff(const handoff_set &unfinished, int ignored) {
    if (handoff_pending.empty()) {
        printf("%s.HND lists nothing.\n", host_id);
    } else {
        printf("%s.HND lists, as handled for the hub (never sent):\n", host_id);
        for (const auto &[c, r] : handoff_pending)
            printf("  conference %d: %s\n", int(c), ranges_text(r).c_str());
    }
    if (!unfinished.empty())
        printf("  of them, an import that did not end stored (its rerun drops them):\n");
    for (const auto &[c, r] : unfinished)
        printf("    conference %d: %s\n", int(c), ranges_text(r).c_str());
    if (ignored) printf("  %d damaged line%s left out\n", ignored, plural(ignored));
}

int cmd_pending(const std::string &id) {
    if (!load_hub_config(id)) return 1;
    int32_t nconf = open_board_conferences();
    if (nconf < 0) return 1;
    std::vector<int32_t> ptrs;
    bool have_hgh = false;
    if (!read_pointers(ptrs, &have_hgh)) return 1;
    handoff_set unfinished;
    int ignored = 0;
    if (handoff_read(curdir, handoff_pending, &ignored, &unfinished) < 0)
        return fail("cannot read " + handoff_name(curdir, false) + ": " + strerror(errno));

    printf("The next EXPORT %s would send:\n", host_id);
    if (!have_hgh)
        printf("(no %s.HGH yet: the first run sets each pointer to its conference's newest "
               "message, so older mail is not sent)\n",
               host_id);
    int problems = 0, total = 0;
    for (int i = 0; i < NCONFS; i++)
        if (!say_pending_conference(i, nconf, ptrs, total)) problems++;
    fclose(mcfile);
    mcfile = nullptr;
    printf("In all: %d message%s.\n", total, plural(total));
    std::vector<hub_command> controls;
    int damaged = 0;
    if (queue_read(controls, &damaged) && !controls.empty())
        printf("And %d control message%s for the hub's account (lobrax-hub %s list).\n",
               int(controls.size()), plural(int(controls.size())), host_id);

    if (!say_waiting_reply()) problems++;
    say_handoff(unfinished, ignored);
    return problems ? 1 : 0;
}

namespace {

// The ring of DUPES.CRC as it stands, sorted as an import sorts it. A file
// that is not whole keeps the CRCs it holds, as the import reads it.
bool load_ring() {
    memset(CRCS, 0, sizeof *CRCS);
    char path[PATH_LEN + 16];
    form_path(path, sizeof path, "%s\\DUPES.CRC", curdir);
    if (FILE *f = read_only(path)) {
        unsigned got = fsread_at(CRCS, 1, sizeof *CRCS, 0, f);
        fclose(f);
        unsigned whole = got < 4 ? 0 : 4 + (got - 4) / 4 * 4;
        memset(reinterpret_cast<char *>(CRCS) + whole, 0, sizeof *CRCS - whole);
    } else if (errno != ENOENT) {
        fail("cannot open " + os_path(path) + ": " + file_error_text(errno));
        return false;
    }
    sort_crcs();
    return true;
}

// DUPES.IDS as it stands, read as the import reads it (a cut file keeps its
// whole slots). The preview adds what it would store in memory only.
bool load_ids() {
    char path[PATH_LEN + 16];
    form_path(path, sizeof path, "%s\\DUPES.IDS", curdir);
    std::string bytes;
    if (FILE *f = read_only(path)) {
        long size = os_filelength(f);
        bytes.resize(size_t(std::max(size, 0L)));
        bool ok = size >= 0 && (bytes.empty() || fsread_at(bytes.data(), 1, uint32_t(bytes.size()),
                                                           0, f) == bytes.size());
        fclose(f);
        if (!ok) {
            fail("cannot read " + os_path(path) + ": " + file_error_text(errno));
            return false;
        }
    } else if (errno != ENOENT) {
        fail("cannot open " + os_path(path) + ": " + file_error_text(errno));
        return false;
    }
    ids_use(bytes);
    return true;
}

struct hub_tally {
    int row = -1;
    int messages = 0, duplicates = 0, loops = 0, no_user = 0;
};

// The name CRCs of USERS.IDX, read-only, for the netmail addressees.
std::vector<uint32_t> user_crcs;

bool load_users() {
    char path[PATH_LEN];
    form_path(path, sizeof path, "%s\\MWORK\\USERS.IDX", vorpex_dir);
    user_crcs.clear();
    FILE *f = read_only(path);
    if (!f) {
        if (errno == ENOENT) return true;
        fail("cannot open " + os_path(path) + ": " + file_error_text(errno));
        return false;
    }
    long n = os_filelength(f) / long(sizeof(userindex));
    std::vector<userindex> idx(size_t(n > 0 ? n : 0));
    bool ok =
        idx.empty() || fsread_at(idx.data(), sizeof(userindex), uint32_t(n), 0, f) == uint32_t(n);
    fclose(f);
    if (!ok) {
        fail("cannot read " + os_path(path));
        return false;
    }
    for (userindex u : idx) { // a copy: the record is packed
        uint32_t crc = u.crc;
        user_crcs.push_back(crc);
    }
    std::sort(user_crcs.begin(), user_crcs.end());
    return true;
}

bool known_user(const char *name) {
    return std::binary_search(user_crcs.begin(), user_crcs.end(), crc32(name));
}

void tally_message(uint16_t hconf, int row, preview_outcome what, void *ctx) {
    hub_tally &t = (*static_cast<std::map<uint16_t, hub_tally> *>(ctx))[hconf];
    t.row = row;
    t.messages++;
    t.duplicates += what == PREVIEW_DUPLICATE;
    t.loops += what == PREVIEW_LOOP;
    t.no_user += what == PREVIEW_STORED_NO_USER;
}

} // namespace

int cmd_packet_against(const std::string &id, const std::string &file) {
    if (!load_hub_config(id)) return 1;
    std::string data, what, headers;
    bool has_headers = false;
    if (!read_packet(file, data, what, headers, has_headers)) return 1;
    std::vector<imported_packet> done;
    int ignored = 0;
    if (imported_read(curdir, &done, &ignored) < 0)
        return fail("cannot read " + imported_name(curdir, false) + ": " + strerror(errno));
    if (const imported_packet *before =
            imported_find(done, packet_identity_of_bytes(data.data(), data.size()))) {
        printf("An IMPORT %s of %s would store nothing: it was imported before, on %s, and "
               "would be moved to old/.\n",
               host_id, what.c_str(), imported_when_text(before->when).c_str());
        return 0;
    }
    int32_t nconf = open_board_conferences();
    if (nconf < 0) return 1;
    CRCS = static_cast<crcs *>(calloc(1, sizeof(crcs)));
    SCRCS = static_cast<crcs *>(calloc(1, sizeof(crcs)));
    if (!CRCS || !SCRCS) return fail("out of memory");
    if (!load_ring() || !load_ids() || !load_users()) return 1;
    FILE *blocks = os_memory_file(data.data(), data.size());
    if (!blocks) return fail(std::string("cannot hold the packet in memory: ") + strerror(errno));
    use_mdat(blocks);
    headers_use(has_headers ? headers : std::string(), packet_header_blocks());
    std::map<uint16_t, hub_tally> by_hub;
    import_preview(tally_message, &by_hub, known_user);
    fclose(blocks);
    mdfile = nullptr;

    printf("An IMPORT %s of %s would do:\n", host_id, what.c_str());
    int stored = 0, dupes = 0, loops = 0, skipped = 0;
    std::string unmapped;
    for (const auto &[hconf, t] : by_hub) {
        if (t.row < 0 && hconf == 0) {
            printf("Hub conference 0, netmail: %d message%s not stored (NETMAIL= is not set)\n",
                   t.messages, plural(t.messages));
            skipped += t.messages;
            continue;
        }
        if (t.row < 0) {
            printf("Hub conference %d, not in the map: %d message%s skipped\n", int(hconf),
                   t.messages, plural(t.messages));
            skipped += t.messages;
            unmapped += (unmapped.empty() ? "" : ", ") + std::to_string(hconf);
            continue;
        }
        int c0 = CONFS[t.row][0];
        std::string desc = "not on the board";
        if (c0 <= nconf) {
            read_mconf(c0);
            desc = desc_of(MCONFDATA);
        }
        int news = t.messages - t.duplicates - t.loops;
        bool netmail = hconf == 0 && c0 == netmail_conf;
        printf("Hub conference %d%s to conference %d (%s): %d message%s, %d stored, %d "
               "duplicate%s",
               int(hconf), netmail ? ", netmail," : "", c0, desc.c_str(), t.messages,
               plural(t.messages), news, t.duplicates, plural(t.duplicates));
        if (t.loops) printf(", %d loop%s", t.loops, plural(t.loops));
        if (netmail) printf(", %d to no user", t.no_user);
        printf("\n");
        stored += news;
        dupes += t.duplicates;
        loops += t.loops;
    }
    fclose(mcfile);
    mcfile = nullptr;
    printf("In all: %d stored, %d duplicate%s (by DUPES.CRC and DUPES.IDS as they stand)", stored,
           dupes, plural(dupes));
    if (loops) printf(", %d loop%s (QWKID in the @VIA: path)", loops, plural(loops));
    printf(", %d skipped", skipped);
    if (!unmapped.empty()) printf(" (hub conference %s not in the map)", unmapped.c_str());
    printf(".\n");
    return 0;
}

} // namespace inspect
