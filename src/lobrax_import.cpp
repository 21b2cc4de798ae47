// IMPORT: the hub's packet is unpacked into WORK and its MESSAGES.DAT walked
// block by block; every message of a mapped conference that is not a
// duplicate is stored in the message base.
//
// Map (doc/DESIGN.md): a flow; calls records, streams and the platform's path services.
#include "lobrax.h"

#include "crc.h"
#include "handoff.h"
#include "hub_control.h"
#include "os.h"
#include "qwk_ext.h"
#include "sfiles.h"
#include "umess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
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

// What the run did, for the closing summary.
int stored_total, dupes_total, skipped_total, no_text_total, loops_total;
int32_t packet_number; // of the header being processed, counted from 1 in the packet
std::vector<uint16_t> skipped_confs;

int find_row(uint16_t hconf) {
    for (int i = 0; i < NCONFS; i++)
        if (CONFS[i][1] == hconf) return i;
    return -1;
}

// A conference's files are on the disk when the run ends: lobrax-call then
// moves the packet away as imported.
void close_synced(FILE *text, FILE *ptr, FILE *idx) {
    const char *failed = fsclose_synced(text) != 0 ? "TXT" : nullptr;
    if (fsclose_synced(ptr) != 0 && !failed) failed = "PTR";
    if (fsclose_synced(idx) != 0 && !failed) failed = "IDX";
    if (failed) fatal("\nDisk write error: Conference %s file\n\n", failed);
}

void close_conference() {
    FILE *text = file, *ptr = mpfile, *idx = mifile;
    file = mpfile = mifile = nullptr;
    close_synced(text, ptr, idx);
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
    for (auto &[c, h] : closing) close_synced(h.text, h.ptr, h.idx);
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

// Fills unrecorded[c], with the text file held. The headers are read from
// the end back to the lowest number the hand-off names for c.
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
    keep_numbers_ahead(c);
    complete_message_index();
    note_last_text();
    note_unrecorded(c);
    printf("Messages found for %.40s.\n", MCONFDATA.desc);
}

// Assembles the text of blocks first..last (inclusive; none when first > last)
// into inbuffer, its message lines stopping at limit.
void assemble(int32_t first, int32_t last, int net, int32_t limit) {
    import_tagline = tagline_state{};
    text_limit = limit;
    start_text();
    for (int32_t b = first; b <= last; b++) {
        read_mdat(b);
        add_text_block(MDDATA, b == last);
    }
    end_text(host_tag[net]);
}

// Assembles the text of the message whose header is block mstart (the
// packet's number-th message, its HEADERS.DAT section in section) as it is
// stored; *next is the block after it. False for a loop (a message whose path
// names this board), which is dropped; else *crc is the CRC of the text,
// compressed in outbuffer.
bool message_text(int32_t mstart, int net, const headers_section *section, int32_t number,
                  int32_t *next, uint32_t *crc) {
    int32_t first = mstart + 1, last = message_last(mstart);
    *next = last + 1;
    int32_t limit = MAX_TEXT - TEXT_RESERVE;
    assemble(first, last, net, limit);
    if (extended_message(section, net, mstart, number)) return false;
    // The stream must fit its buffer; a text that compresses badly is
    // shortened at a line boundary until it does.
    int16_t length = ilength;
    while (!compress_text()) {
        limit = limit * 3 / 4;
        assemble(first, last, net, limit);
        length = ilength;
    }
    *crc = messcrc32(inbuffer, uint16_t(length));
    return true;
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
    uint32_t mcrc = 0;
    // A loop counts with the conference's duplicates; it is in no ring.
    if (!message_text(mstart, net, section, packet_number, &next, &mcrc)) {
        dupes++;
        loops_total++;
        progress("Processing message: %d.  Dupes: %d", j, dupes);
        return next;
    }
    if (text_blocks > 0 && text_blocks_dropped == text_blocks) no_text_total++;

    bool stored_before = stored_unrecorded(c, mcrc);
    if (stored_before) add_crc(mcrc);
    if (stored_before || crc_search(mcrc) != -1) {
        dupes++;
        dupes_total++;
        progress("Processing message: %d.  Dupes: %d", j, dupes);
        return next;
    }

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
    // In the ring before the next message is taken: a rerun after a failure
    // from here on finds it there.
    add_crc(mcrc);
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
    if (skipped_total) {
        printf(", %d skipped (hub conference%s", skipped_total, plural(int(skipped_confs.size())));
        for (size_t i = 0; i < skipped_confs.size() && i < 10; i++)
            printf("%s %d", i ? "," : "", skipped_confs[i]);
        printf("%s not in the map)", skipped_confs.size() > 10 ? ", ..." : "");
    }
    if (no_text_total) printf(", %d with no text left (set STRIPNULLS)", no_text_total);
    printf(", in %.1f s (%.0f msg/s)\n", secs, secs > 0 ? stored_total / secs : 0.0);
}

void import_msgs() {
    auto t0 = std::chrono::steady_clock::now();
    char qwk[PATH_LEN + HOST_ID_LEN + 8];
    form_path(qwk, sizeof qwk, "%s\\%s.QWK", curdir, host_id);
    std::string qwk_host = os_path(qwk);
    FILE *f = fsopen(qwk, "r+b", SH_DENYNO);
    if (!f) fatal("Unable to find %s!\n\n", qwk_host.c_str());
    fclose(f);
    if (run_program("pkunzip.exe", qwk_host.c_str()) != 0)
        fatal("Error unZIPping %s!\n\n", qwk_host.c_str());
    printf("\n");
    keep_control_dat();
    report_begin();
    import_walk();
    print_summary(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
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
                    void *ctx) {
    nblocks = mdat_numrecords();
    packet_number = 0;
    for (int32_t mstart = header_from(2); mstart <= nblocks;) {
        packet_number++;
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
            uint32_t mcrc = 0;
            if (!message_text(mstart, net, section, packet_number, &next, &mcrc))
                what = PREVIEW_LOOP;
            else
                what = crc_search(mcrc) != -1 ? PREVIEW_DUPLICATE : PREVIEW_STORED;
        }
        each(hconf, row, what, ctx);
        mstart = header_from(next);
    }
}

void import_walk() {
    open_mdat();
    nblocks = mdat_numrecords();
    close_held(); // what a walk that ended early left
    unrecorded.clear();
    walk_begun = false;
    mcfile = nullptr;
    std::vector<bool> headers;
    plan_walk(headers);
    headers_load(headers);
    curconf = 0;
    stored_total = dupes_total = skipped_total = no_text_total = loops_total = 0;
    packet_number = 0;
    skipped_confs.clear();
    for (int32_t mstart = header_from(2); mstart <= nblocks;) {
        packet_number++;
        int row = find_row(header.Conf);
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
    // On the disk before the hand-off says the import ended.
    if (curconf != 0) close_conference();
    close_held();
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
