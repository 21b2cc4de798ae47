// IMPORT: the hub's packet is unpacked into WORK and its MESSAGES.DAT walked
// block by block; every message of a mapped conference that is not a
// duplicate is stored in the message base.
//
// Map (doc/DESIGN.md): a flow; calls records, streams and the platform's path services.
#include "flows.h"

#include "crc.h"
#include "handoff.h"
#include "hub_control.h"
#include "identity.h"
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
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <strings.h>
#include <utility>
#include <vector>

namespace {

int32_t nblocks;
int32_t curconf;
int j, dupes;
FILE *file; // the current conference's text file, held with deny write
// Where its next entry goes: no other process writes to it while it is held,
// so its length is taken once, when it is opened.
long text_end;
// The CRC of the conference's last stored text, when it is not in the ring:
// a run ended between storing a message and recording it in the ring leaves
// it so, and the rerun must not store that message again.
bool last_unrecorded;
uint32_t last_crc;
int32_t last_number; // the number of the header last_crc belongs to
// Per local conference, the texts of the messages the hand-off names that the
// ring lacks. A run ended between a store and its ring slot leaves one so;
// a node may have posted after it, so the last header alone would miss it.
std::map<int32_t, std::multiset<uint32_t>> unrecorded;

bool is_header(const char *b) {
    return b[10] == '-' && b[18] == ':';
}

void read_block(int32_t n) {
    read_mdat(n);
    memcpy(&header, MDDATA, 128);
}

// The header's Blocks field (the header and its text blocks) when it is a
// plain number of at least 1, else 0.
int32_t header_blocks() {
    char field[sizeof header.Blocks + 1];
    memcpy(field, header.Blocks, sizeof header.Blocks);
    field[sizeof header.Blocks] = '\0';
    const char *p = field;
    while (*p == ' ') p++;
    int32_t n = 0;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') n = n * 10 + (*p++ - '0');
    while (*p == ' ') p++;
    return p == digits || *p ? 0 : n;
}

// The last block of the message whose header is block mstart (the header
// itself when it has no text). A sane Blocks count is taken when the block
// after it is a header or the file ends there: a text line that happens to
// look like a header then stays text, as offline readers show it. Otherwise
// (a lying count, garbage between messages) the text runs to the next block
// that looks like a header, so damaged packets are still read.
int32_t message_last(int32_t mstart) {
    int32_t count = header_blocks();
    if (count >= 1 && count - 1 <= nblocks - mstart) {
        int32_t last = mstart + count - 1;
        if (last == nblocks) return last;
        read_mdat(last + 1);
        if (is_header(MDDATA)) return last;
    }
    for (int32_t b = mstart + 1; b <= nblocks; b++) {
        read_mdat(b);
        if (is_header(MDDATA)) return b - 1;
    }
    return nblocks;
}

// A vote, a poll or its closing (its content in VOTING.DAT): status V and
// the header block alone. It is no message.
bool is_vote(int32_t mstart) {
    return header.Protected == 'V' && message_last(mstart) == mstart;
}

// What the run did, for the closing summary.
int stored_total, dupes_total, skipped_total, no_text_total, loops_total, votes_total;
// Netmail stored for a name that is no user of the board, and netmail left
// out for want of NETMAIL=.
int netmail_no_user, netmail_unset;
int32_t packet_number; // of the header being processed, counted from 1 in the packet
std::vector<uint16_t> skipped_confs;

int find_row(uint16_t hconf) {
    for (int i = 0; i < NCONFS; i++)
        if (CONFS[i][1] == hconf) return i;
    return -1;
}

// A conference's files are on the disk when the run ends: lobrax-call then
// moves the packet away as imported. Each is closed either way; the first
// that failed is said, with its path and the cause.
void close_synced(std::initializer_list<std::pair<FILE *, const char *>> files) {
    const char *failed = nullptr;
    std::string path;
    int err = 0;
    for (auto [f, kind] : files)
        if (f) release_append_unit(f); // before the syncs: nobody waits on a flush
    for (auto [f, kind] : files) {
        std::string at = f ? os_stream_path(f) : "";
        if (fsclose_synced(f) != 0 && !failed) failed = kind, path = at, err = errno;
    }
    if (!failed) return;
    char msg[64];
    snprintf(msg, sizeof msg, "\nDisk write error: Conference %s file\n\n", failed);
    fatal_file(msg, path.c_str(), err);
}

void close_conference() {
    FILE *text = file, *ptr = mpfile, *idx = mifile;
    file = mpfile = mifile = nullptr;
    close_synced({{text, "TXT"}, {ptr, "PTR"}, {idx, "IDX"}});
}

// A conference whose messages come in several runs of the packet keeps its
// files open, and its text held, from its first message to its last: opening
// and checking them again at every change would cost more than the message.
struct held_conference {
    FILE *text, *ptr, *idx;
    long text_end;
    messconf record; // the conference record as last read (each store reads it again)
    bool last_unrecorded;
    uint32_t last_crc;
    int32_t last_number;
};
std::map<int32_t, held_conference> held;
std::map<int32_t, int32_t> last_header; // per local conference, its last message's header block

void close_held() {
    std::map<int32_t, held_conference> closing;
    closing.swap(held);
    for (auto &[c, h] : closing) close_synced({{h.text, "TXT"}, {h.ptr, "PTR"}, {h.idx, "IDX"}});
}

// A highest below the last header's number (a damaged or restored
// MCONF.DAT) would give new messages numbers already in use; it is raised to
// that number first. The text file is held then, so no node posts meanwhile.
void keep_numbers_ahead(int32_t c) {
    int32_t np = mptr_numrecords();
    if (np < 1) return;
    read_mptr(np);
    uint32_t key = uint32_t(c - 1) * sizeof(messconf);
    if (!fsunit_lock(mcfile, key)) fatal("\nDisk write error: MCONF.DAT\n\n");
    read_mconf(c);
    if (MCONFDATA.highest < MPTRDATA.number) {
        MCONFDATA.highest = MPTRDATA.number;
        write_mconf(c);
    }
    fsunit_unlock(mcfile, key);
}

// A stored message is handled for the hub: the hand-off says so at once, so
// that no export sends it back, whatever ends this run.
void hand_off(const std::string &lines) {
    if (!handoff_append(curdir, lines))
        fatal("\nUnable to write %s: %s\n\n", handoff_name(curdir, false).c_str(), strerror(errno));
}

// Until the walk ends, reset.exe keeps what it names in the hand-off below
// the pointers too (an export in between moves them past it): the rerun
// needs those names to know what it stored.
bool walk_begun;

void note_handled(int32_t c, int32_t number) {
    handoff_set one;
    handoff_insert(one, c, number, number);
    hand_off((walk_begun ? "" : HANDOFF_IMPORT_BEGUN) + handoff_lines(one));
    walk_begun = true;
}

// The key of a message from its header as stored and its text.
uint64_t stored_key(const messptr &m, std::string_view text) {
    auto f = [](const char *p, size_t n) { return std::string_view(p, strnlen(p, n)); };
    return identity_key(f(m.from, sizeof m.from), f(m.subject, sizeof m.subject),
                        f(m.date, sizeof m.date), text);
}

// Called with the text file held, so no node appends meanwhile.
void note_last_text() {
    last_unrecorded = false;
    int32_t np = mptr_numrecords();
    if (np < 1) return;
    read_mptr(np);
    if (!expand_text(file, MPTRDATA.offset)) {
        if (text_unreadable) fatal("\nDisk read error: Conference TXT file\n\n");
        return;
    }
    uint32_t crc = messcrc32(outbuffer, uint16_t(olength));
    if (crc_in_ring(crc)) return;
    last_unrecorded = true;
    last_crc = crc;
    last_number = MPTRDATA.number;
}

// Fills unrecorded[c], with the text file held, and puts the messages the
// hand-off names that DUPES.IDS lacks into it. The headers are read from the
// end back to the lowest number the hand-off names for c.
void note_unrecorded(int32_t c) {
    std::multiset<uint32_t> &texts = unrecorded[c];
    texts.clear();
    auto listed = handoff_pending.find(c);
    if (listed == handoff_pending.end() || listed->second.empty()) return;
    int32_t lowest = listed->second.begin()->first;
    constexpr int32_t RUN = 128;
    static messptr run[RUN];
    for (int32_t end = mptr_numrecords(); end > 0;) {
        int32_t k = std::min(RUN, end), from = end - k + 1;
        if (read_mptr_run(from, uint32_t(k), run) != uint32_t(k))
            fatal("\nDisk read error: Conference PTR file\n\n");
        for (int32_t i = k - 1; i >= 0; i--) {
            int32_t number = run[i].number; // a copy: the record is packed
            if (number < lowest) return;
            if (!ranges_has(listed->second, number)) continue;
            if (!expand_text(file, run[i].offset)) {
                if (text_unreadable) fatal("\nDisk read error: Conference TXT file\n\n");
                continue;
            }
            uint32_t crc = messcrc32(outbuffer, uint16_t(olength));
            if (!crc_in_ring(crc)) texts.insert(crc);
            // Stored by a run that ended before the message's slot in
            // DUPES.IDS: the store knows it from now on, by its stored form.
            std::string_view text(outbuffer, size_t(uint16_t(olength)));
            uint64_t key = stored_key(run[i], text);
            if (!ids_known(0, key)) {
                std::string id = identity_msgid(stored_controls_of(text).msgid);
                ids_add(id.empty() ? 0 : identity_hash(id), key, crc);
            }
        }
        end = from - 1;
    }
}

// Whether the message whose text has crc mcrc is one an earlier run stored
// without recording it in the ring; each such message is taken once.
bool stored_unrecorded(int32_t c, uint32_t mcrc) {
    bool found = false;
    std::multiset<uint32_t> &texts = unrecorded[c];
    if (auto it = texts.find(mcrc); it != texts.end()) {
        texts.erase(it);
        found = true;
    }
    if (last_unrecorded && mcrc == last_crc) {
        last_unrecorded = false;
        // Stored by a build that named it in the hand-off only after its header.
        if (!found) note_handled(c, last_number);
        found = true;
    }
    return found;
}

// The conferences whose index this walk has checked.
std::set<int32_t> index_checked;

// Checks conference c's index (its streams open), with the messages an import
// that did not end stored there: one of their index records may be missing,
// and a node's post may have hidden that.
void check_index(int32_t c) {
    auto cut = handoff_unfinished.find(c);
    complete_message_index(cut == handoff_unfinished.end() ? nullptr : &cut->second);
    index_checked.insert(c);
}

// The same for the conferences such an import stored in that this walk did
// not open, before the hand-off stops naming what it stored.
void check_rest_of_unfinished() {
    FILE *ptr = mpfile, *idx = mifile;
    for (const auto &[c, ranges] : handoff_unfinished) {
        if (index_checked.count(c)) continue;
        if (!mcfile) open_mconf();
        if (c < 1 || c > mconf_numrecords()) continue; // gone from the board
        open_mptr(int(c));
        open_midx(int(c));
        check_index(c);
        // What the check rebuilt is on the disk before the ended remark.
        close_synced({{mpfile, "PTR"}, {mifile, "IDX"}});
    }
    mpfile = ptr;
    mifile = idx;
}

// Changes to conference c, whose next message has its header at block mstart.
void switch_conference(int32_t c, int32_t mstart) {
    if (curconf != 0) {
        if (last_header[curconf] > mstart)
            held[curconf] = {file,      mpfile,          mifile,   text_end,
                             MCONFDATA, last_unrecorded, last_crc, last_number};
        else
            close_conference();
        file = mpfile = mifile = nullptr;
        progress_end();
        printf("\n\n");
        report_conference(MCONFDATA.desc, j);
    }
    curconf = c;
    dupes = 0;
    j = 0;
    if (auto it = held.find(c); it != held.end()) {
        // Held all along: no other process has written to it meanwhile, and
        // its record needs no reading (a post, which the hold keeps out, is
        // what changes it; each store reads it again anyway).
        const held_conference &h = it->second;
        MCONFDATA = h.record;
        file = h.text;
        mpfile = h.ptr;
        mifile = h.idx;
        text_end = h.text_end;
        last_unrecorded = h.last_unrecorded;
        last_crc = h.last_crc;
        last_number = h.last_number;
        held.erase(it);
        printf("Messages found for %.40s.\n", MCONFDATA.desc);
        return;
    }
    if (!mcfile) open_mconf();
    read_mconf(c);
    recheck_kept_files();
    open_mptr(int(c));
    open_midx(int(c));
    char path[PATH_LEN];
    form_path(path, sizeof path, "%s\\MWORK\\M%04d.TXT", vorpex_dir, int(c));
    file = fsopen_or_create(path, SH_DENYWR);
    if (!file) fatal_file("\nCan't open conference TXT file\n\n", path, errno);
    text_end = os_filelength(file);
    if (text_end < 0) fatal_file("\nDisk read error: Conference TXT file\n\n", path, errno);
    // The append unit is held as long as the text file: the other appends
    // that take it post here and wait for the text file anyway, so it keeps
    // out only another run's check of this index, which waits as they do.
    hold_append_unit();
    keep_numbers_ahead(c);
    check_index(c);
    note_last_text();
    note_unrecorded(c);
    printf("Messages found for %.40s.\n", MCONFDATA.desc);
}

// With KLUDGES=KEEP and QWKID= set, the stored text keeps the path the
// message came by with this hub's ID first, as the hub itself records a
// path: the export to a second hub sends it on with our QWKID before it, so
// that hub sees a loop. The line takes the place of the message's own @VIA
// line (stored in pieces of STORED_LINE_MAX, as every kept control line), or
// comes first.
void keep_path() {
    std::string path = host_id;
    size_t before = 0, pieces = 0; // stored lines before the @VIA line, and its own
    for (const std::string &l : top_controls.lines) {
        if (l.empty() || l[0] != '@') continue; // a QWKE line, not kept
        size_t n = l.size() / STORED_LINE_MAX + 1;
        if (l.compare(0, 5, "@VIA:") == 0) {
            size_t a = l.find_first_not_of(' ', 5), b = l.find_last_not_of(' ');
            if (a != std::string::npos) path += "/" + l.substr(a, b - a + 1);
            pieces = n;
            break;
        }
        before += n;
    }
    std::string_view text(inbuffer, size_t(uint16_t(ilength)));
    auto line_end = [&](size_t at, size_t lines) {
        for (; lines > 0 && at < text.size(); lines--)
            at = std::min(text.find('\0', at), text.size() - 1) + 1;
        return at;
    };
    size_t at = line_end(0, before), after = line_end(at, pieces);
    std::string line = "@VIA: " + path, out(text.substr(0, at));
    for (size_t i = 0; i < line.size(); i += STORED_LINE_MAX) (out += line.substr(i, STORED_LINE_MAX)) += '\0';
    if (line.size() % STORED_LINE_MAX == 0) out += std::string(" \0", 2);
    out += text.substr(after);
    if (out.size() > size_t(MAX_TEXT)) return; // no room: sent on without its path
    memcpy(inbuffer, out.data(), out.size());
    ilength = int16_t(out.size());
    ibuffer = inbuffer + out.size();
}

// Assembles the text of blocks first..last (inclusive; none when first > last)
// into inbuffer, its message lines stopping at limit. The blanks and NULs
// after the text's last other byte are padding, in however many blocks.
void assemble(int32_t first, int32_t last, int net, int32_t limit) {
    import_tagline = tagline_state{};
    text_limit = limit;
    start_text();
    int32_t end = last;
    int end_size = 0;
    for (; end >= first; end--) {
        read_mdat(end);
        if ((end_size = padding_tail(MDDATA)) > 0) break;
    }
    for (int32_t b = first; b <= last; b++) {
        read_mdat(b);
        add_text_block(MDDATA, b < end ? 128 : b == end ? end_size : 0, b == last);
    }
    end_text(host_tag[net]);
    if (kludges_keep && qwk_id[0]) keep_path();
}

// What the import knows a message by: the CRC of its stored text (the ring),
// the hash of its Message-ID and its key (DUPES.IDS).
struct known_by {
    uint32_t crc = 0;
    uint64_t id = 0, key = 0;
};

// The Message-ID of the message assembled last: its HEADERS.DAT section's,
// else its @MSGID line's; hashed, 0 for none.
uint64_t message_id_hash(const headers_section *section) {
    std::string id;
    if (section) id = identity_msgid(section->message_id);
    for (const std::string &l : top_controls.lines)
        if (id.empty() && l.compare(0, 7, "@MSGID:") == 0) id = identity_msgid(l.substr(7));
    return id.empty() ? 0 : identity_hash(id);
}

// Assembles the text of the message whose header is block mstart (the
// packet's number-th message, its HEADERS.DAT section in section) as it is
// stored; *next is the block after it. False for a loop (a message whose path
// names this board), which is dropped; else *k is what the message is known
// by, its text compressed in outbuffer.
bool message_text(int32_t mstart, int net, const headers_section *section, int32_t number,
                  int32_t *next, known_by *k) {
    int32_t first = mstart + 1, last = message_last(mstart);
    *next = last + 1;
    int32_t limit = MAX_TEXT - TEXT_RESERVE;
    text_utf8_guess = utf8_guess && !text_utf8;
    assemble(first, last, net, limit);
    if (text_utf8_guess && text_is_utf8(section)) {
        text_utf8 = true;
        text_utf8_guess = false;
        assemble(first, last, net, limit);
    }
    text_utf8_guess = false;
    if (extended_message(section, net, mstart, number)) return false;
    // The stream must fit its buffer; a text that compresses badly is
    // shortened at a line boundary until it does.
    int16_t length = ilength;
    while (!compress_text()) {
        limit = limit * 3 / 4;
        assemble(first, last, net, limit);
        length = ilength;
    }
    k->crc = messcrc32(inbuffer, uint16_t(length));
    k->id = message_id_hash(section);
    k->key = stored_key(MPTRDATA, std::string_view(inbuffer, size_t(uint16_t(length))));
    return true;
}

// Whether a message is a duplicate: stored before (found in the hand-off, or
// its text in the ring), or its Message-ID or key known. The same text under
// another sender, subject or date is another message ("Thanks!"); a text the
// ring knows and the store does not (stored before the store was kept) is a
// duplicate as it always was.
bool is_duplicate(const known_by &k, bool stored_before) {
    if (stored_before || ids_known(k.id, k.key)) return true;
    return crc_search(k.crc) != -1 && !ids_crc_other_only(k.crc, k.key);
}

bool board_user(const char *name) {
    return userindex_search(crc32(name)) >= 1;
}

bool netmail_row(int row) {
    return netmail_conf != 0 && CONFS[row][1] == 0 && CONFS[row][0] == netmail_conf;
}

// Makes the netmail message in MPTRDATA private mail to its addressee as the
// board knows the name: the board's sysop for "SYSOP", our QWK ID or the
// hub's sysop name (the hub may add "@<our QWK ID>" to any of them), and a
// user's name in the letter case of the board's own headers when only that
// form is a user. Whether the addressee is a user of the board.
bool netmail_addressee(int net, bool (*is_user)(const char *name)) {
    messptr &m = MPTRDATA;
    char to[sizeof m.to];
    memcpy(to, m.to, sizeof to);
    to[sizeof to - 1] = '\0';
    strip_spaces(to);
    if (char *at = strrchr(to, '@'); at && qwk_id[0] && strcasecmp(at + 1, qwk_id) == 0) {
        *at = '\0';
        strip_spaces(to);
    }
    if (strcasecmp(to, "SYSOP") == 0 || (qwk_id[0] && strcasecmp(to, qwk_id) == 0) ||
        (host_sysop[net][0] && strcasecmp(to, host_sysop[net]) == 0)) {
        strncpy(to, local_sysop[net], sizeof to - 1); // cut to the field
        to[sizeof to - 1] = '\0';
    }
    bool user = is_user(to);
    if (!user) {
        char caps[sizeof to];
        initial_caps(strcpy(caps, to));
        if (strcmp(caps, to) != 0 && is_user(caps)) {
            strcpy(to, caps);
            user = true;
        }
    }
    memset(m.to, 0, sizeof m.to);
    memcpy(m.to, to, strlen(to));
    m.priv = 1;
    m.received = 0; // new to its reader here, whatever the hub's status says
    return user;
}

// Processes the message whose header is block mstart; returns the block at
// which the walk goes on, or 0 when the walk ends.
int32_t process_message(int32_t mstart, int row) {
    int net = CONFS[row][2];
    int32_t c = curconf;
    j++;
    progress("Processing message: %d.  Dupes: %d", j, dupes);
    const headers_section *section = headers_find(uint64_t(mstart - 1) * 128);
    text_utf8 = section && section->utf8;
    convert_header(net);

    int32_t next = 0;
    known_by k;
    // A loop counts with the conference's duplicates; it is in no ring.
    if (!message_text(mstart, net, section, packet_number, &next, &k)) {
        dupes++;
        loops_total++;
        progress("Processing message: %d.  Dupes: %d", j, dupes);
        return next;
    }
    if (text_blocks > 0 && text_blocks_dropped == text_blocks) no_text_total++;

    bool stored_before = stored_unrecorded(c, k.crc);
    if (stored_before) add_crc(k.crc);
    if (is_duplicate(k, stored_before)) {
        // A copy the store does not know yet (stored before it was there, or
        // by a run ended before its slot) is known from now on.
        if (!ids_known(k.id, k.key)) ids_add(k.id, k.key, k.crc);
        dupes++;
        dupes_total++;
        progress("Processing message: %d.  Dupes: %d", j, dupes);
        return next;
    }

    if (netmail_row(row) && !netmail_addressee(net, board_user)) netmail_no_user++;

    long offset = text_end;
    // The text entry is whole in the file before any record points at it.
    if (offset > INT32_MAX || !write_text_entry_at(file, offset))
        fatal("\nDisk write error: Conference TXT file\n\n");
    text_end += long(olength) + 2;
    MPTRDATA.offset = int32_t(offset);
    MPTRDATA.number = raise_highest(c);
    MPTRDATA.origin = 0;
    // Named in the hand-off before its header is in: a run ended anywhere
    // from here on leaves no stored message that the next export would send
    // back or the rerun would store again. A number named without a message
    // is harmless: it is given out already.
    note_handled(c, MPTRDATA.number);
    build_index();
    append_message_records();
    // In the ring, then in the store, before the next message is taken: a
    // rerun after a failure from here on finds it in the ring, and puts it
    // into DUPES.IDS again should the store's file not have it yet.
    add_crc(k.crc);
    ids_add(k.id, k.key, k.crc);
    update_from_to(MIDXDATA.fromcrc, MIDXDATA.tocrc, int(c));
    raise_mtoday();
    stored_total++;
    return next;
}

} // namespace

// The line that closes the import's output: what it stored and what it left
// out, and why.
void print_summary(double secs) {
    printf("Stored %d message%s, %d duplicate%s", stored_total, plural(stored_total), dupes_total,
           plural(dupes_total));
    if (loops_total)
        printf(", %d loop%s (QWKID in the @VIA: path)", loops_total, plural(loops_total));
    if (votes_total) printf(", %d vote%s skipped", votes_total, plural(votes_total));
    if (skipped_total) {
        printf(", %d skipped (hub conference%s", skipped_total, plural(int(skipped_confs.size())));
        for (size_t i = 0; i < skipped_confs.size() && i < 10; i++)
            printf("%s %d", i ? "," : "", skipped_confs[i]);
        printf("%s not in the map)", skipped_confs.size() > 10 ? ", ..." : "");
    }
    if (netmail_no_user) printf(", %d netmail to no user", netmail_no_user);
    if (no_text_total) printf(", %d with no text left (set STRIPNULLS)", no_text_total);
    printf(", in %.1f s (%.0f msg/s)\n", secs, secs > 0 ? stored_total / secs : 0.0);
}

// A packet imported before, found by its MESSAGES.DAT: nothing of it is
// stored, and it goes to old/ as the call keeps an imported packet. The
// line that says so follows a blank one: it closes what the call shows.
static void take_repeat(const std::string &qwk_host, const imported_packet &before) {
    char old[PATH_LEN + 8];
    form_path(old, sizeof old, "%s\\old", curdir);
    std::string why, kept = keep_file_in(os_path(old).c_str(), qwk_host,
                                         std::string(host_id) + ".QWK", &why);
    std::string when = imported_when_text(before.when);
    if (kept.empty())
        fatal("\n%s was imported before, on %s: nothing of it was stored, but it stays here.\n%s "
              "Move it away before the next import.\n\n",
              qwk_host.c_str(), when.c_str(), why.c_str());
    std::string start = std::string(curdir) + "/";
    if (kept.rfind(start, 0) == 0) kept.erase(0, start.size());
    printf("%s was imported before, on %s: nothing of it was stored, and it was moved to "
           "%s.\n",
           qwk_host.c_str(), when.c_str(), kept.c_str());
}

bool import_msgs() {
    auto t0 = std::chrono::steady_clock::now();
    char qwk[PATH_LEN + HOST_ID_LEN + 8];
    form_path(qwk, sizeof qwk, "%s\\%s.QWK", curdir, host_id);
    std::string qwk_host = os_path(qwk);
    FILE *f = fsopen(qwk, "rb", SH_DENYNO);
    if (!f) {
        // The name is looked for in any letter case: in a directory that
        // cannot be listed, "not found" would be a guess.
        int e = errno;
        std::vector<std::string> names;
        if (e == ENOENT && !os_list_names(os_path(curdir).c_str(), &names))
            fatal("Unable to find %s!\n\nThe start directory %s cannot be listed: %s.\n\n",
                  qwk_host.c_str(), os_path(curdir).c_str(), strerror(errno));
        if (e == ENOENT) fatal("Unable to find %s!\n\n", qwk_host.c_str());
        fatal("Unable to find %s!\n\n%s: %s\n\n", qwk_host.c_str(), qwk_host.c_str(),
              file_error_text(e));
    }
    fclose(f);
    if (run_program("pkunzip.exe", qwk_host.c_str()) != 0)
        fatal("Error unZIPping %s!\n\n", qwk_host.c_str());
    printf("\n");
    // A packet the hub gives again is known by its MESSAGES.DAT as a whole:
    // the ring alone would store again what lies beyond the last NCRCS.
    packet_identity id;
    if (!packet_identity_of("MESSAGES.DAT", &id))
        fatal_file("\nUnable to open: MESSAGES.DAT\n\n", "MESSAGES.DAT", errno);
    std::vector<imported_packet> done;
    int ignored = 0;
    if (imported_read(curdir, &done, &ignored) < 0)
        fatal("\nUnable to read %s: %s\n\n", imported_name(curdir, false).c_str(), strerror(errno));
    if (ignored)
        printf("Warning: %s: %d damaged line%s left out.\n\n", imported_name(curdir, false).c_str(),
               ignored, plural(ignored));
    if (const imported_packet *before = imported_find(done, id)) {
        take_repeat(qwk_host, *before);
        return false;
    }
    keep_control_dat();
    report_begin();
    import_walk(&id);
    if (netmail_unset)
        printf("Warning: %d netmail message%s (hub conference 0) not stored: set "
               "NETMAIL=<local conference> in %s.CFG to receive the network's mail.\n",
               netmail_unset, plural(netmail_unset), host_id);
    print_summary(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return true;
}

// The first block from b on that passes the header test, read into header;
// past nblocks when there is none.
static int32_t header_from(int32_t b) {
    for (; b <= nblocks; b++) {
        read_block(b);
        if (is_header(MDDATA)) break;
    }
    return b;
}

// The walk without storing: where each local conference's last message is,
// and which blocks are headers (block b at index b - 1).
static void plan_walk(std::vector<bool> &headers) {
    last_header.clear();
    headers.assign(size_t(std::max(nblocks, 0)), false);
    for (int32_t mstart = header_from(2); mstart <= nblocks;) {
        headers[size_t(mstart - 1)] = true;
        int row = find_row(header.Conf);
        if (row >= 0) last_header[CONFS[row][0]] = mstart;
        mstart = header_from(message_last(mstart) + 1);
    }
}

std::vector<bool> packet_header_blocks() {
    nblocks = mdat_numrecords();
    std::vector<bool> headers;
    plan_walk(headers);
    return headers;
}

void import_preview(void (*each)(uint16_t hconf, int row, preview_outcome what, void *ctx),
                    void *ctx, bool (*is_user)(const char *name)) {
    nblocks = mdat_numrecords();
    packet_number = 0;
    extended_begin();
    for (int32_t mstart = header_from(2); mstart <= nblocks;) {
        packet_number++;
        if (is_vote(mstart)) { // no message: the import only counts it
            mstart = header_from(mstart + 1);
            continue;
        }
        uint16_t hconf = header.Conf; // a copy: the field is packed
        int row = find_row(hconf);
        int32_t next;
        preview_outcome what = PREVIEW_SKIPPED;
        if (row < 0) {
            next = message_last(mstart) + 1;
        } else {
            int net = CONFS[row][2];
            const headers_section *section = headers_find(uint64_t(mstart - 1) * 128);
            text_utf8 = section && section->utf8;
            convert_header(net);
            known_by k;
            if (!message_text(mstart, net, section, packet_number, &next, &k))
                what = PREVIEW_LOOP;
            else if (is_duplicate(k, false))
                what = PREVIEW_DUPLICATE;
            else if (netmail_row(row) && !netmail_addressee(net, is_user))
                what = PREVIEW_STORED_NO_USER;
            else
                what = PREVIEW_STORED;
            // Known from here on, as the import would know it (the preview's
            // store is in memory only: ids_use).
            if (what == PREVIEW_STORED || what == PREVIEW_STORED_NO_USER)
                ids_add(k.id, k.key, k.crc);
        }
        each(hconf, row, what, ctx);
        mstart = header_from(next);
    }
}

void import_walk(const packet_identity *to_record) {
    open_mdat();
    nblocks = mdat_numrecords();
    close_held(); // what a walk that ended early left
    unrecorded.clear();
    index_checked.clear();
    walk_begun = false;
    mcfile = nullptr;
    std::vector<bool> headers;
    plan_walk(headers);
    headers_load(headers);
    extended_begin();
    curconf = 0;
    stored_total = dupes_total = skipped_total = no_text_total = loops_total = votes_total = 0;
    netmail_no_user = netmail_unset = 0;
    packet_number = 0;
    skipped_confs.clear();
    for (int32_t mstart = header_from(2); mstart <= nblocks;) {
        packet_number++;
        if (is_vote(mstart)) {
            votes_total++;
            mstart = header_from(mstart + 1);
            continue;
        }
        int row = find_row(header.Conf);
        if (row < 0 && header.Conf == 0 && !netmail_conf) {
            netmail_unset++; // said in a warning of its own
            mstart = header_from(message_last(mstart) + 1);
            continue;
        }
        if (row < 0) {
            skipped_total++;
            uint16_t hconf = header.Conf; // a copy: the field is packed
            if (std::find(skipped_confs.begin(), skipped_confs.end(), hconf) == skipped_confs.end())
                skipped_confs.push_back(hconf);
            mstart = header_from(message_last(mstart) + 1); // skipped with all its text blocks
            continue;
        }
        if (CONFS[row][0] != curconf) switch_conference(CONFS[row][0], mstart);
        mstart = header_from(process_message(mstart, row));
    }

    if (curconf != 0) report_conference(MCONFDATA.desc, j);
    check_rest_of_unfinished();
    // On the disk before anything says the import ended.
    if (curconf != 0) close_conference();
    close_held();
    close_kept_files();
    // DUPES.IDS too knows every message stored before the hand-off stops
    // naming them, and both it and the ring are on the disk before the
    // packet is recorded: a packet recorded with its copies' CRCs lost would
    // let a later packet store them again.
    ids_close_synced();
    close_crcs_synced();
    // The packet is recorded once every message of it is stored, in the
    // ring and on the disk, and before the hand-off says the import ended:
    // until then reset.exe keeps the names of what it stored, so a rerun
    // after a stop before the record still knows each message, also past
    // the ring's.
    if (to_record && !imported_add(curdir, *to_record))
        fatal("\nUnable to write %s: %s\n\n", imported_name(curdir, false).c_str(), strerror(errno));
    // Every message stored is in the ring now, and what an import that did
    // not end stored was found again or is not in this packet.
    if (walk_begun || !handoff_unfinished.empty()) hand_off(HANDOFF_IMPORT_ENDED);
    report_end();
    progress_end();
    printf("\n\n");
    fclose(mdfile);
    mdfile = nullptr;
    if (mcfile) fclose(mcfile);
    mcfile = nullptr;
}
