// IMPORT: the hub's packet is unpacked into WORK and its MESSAGES.DAT walked
// block by block; every message of a mapped conference that is not a
// duplicate is stored in the message base.
#include "lobrax.h"

#include "crc.h"
#include "os.h"
#include "sfiles.h"
#include "umess.h"

#include <cstring>

namespace {

int32_t nblocks;
int32_t curconf;
int j, dupes;
FILE *file; // the current conference's text file, held with deny write
// The CRC of the conference's last stored text, when it is not in the ring:
// a run ended between storing a message and recording it in the ring leaves
// it so, and the rerun must not store that message again.
bool last_unrecorded;
uint32_t last_crc;

bool is_header(const char *b) {
    return b[10] == '-' && b[18] == ':';
}

void read_block(int32_t n) {
    read_mdat(n);
    memcpy(&header, MDDATA, 128);
}

// Reads the blocks after the header at mstart up to the next header, handing
// each text block to add_text_block when text is set. The next header's
// block, or 0 when the file ends first.
int32_t next_header(int32_t mstart, bool text) {
    while (mstart < nblocks) {
        mstart++;
        read_block(mstart);
        if (is_header(MDDATA)) return mstart;
        if (text) add_text_block(MDDATA);
    }
    return 0;
}

int find_row(int16_t hconf) {
    for (int i = 0; i < NCONFS; i++)
        if (CONFS[i][1] == hconf) return i;
    return -1;
}

void close_conference() {
    fclose(file);
    fclose(mpfile);
    fclose(mifile);
    fclose(mcfile);
    file = mpfile = mifile = mcfile = nullptr;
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
}

void switch_conference(int32_t c) {
    if (curconf != 0) {
        close_conference();
        printf("\n\n");
        report_conference(MCONFDATA.desc, j);
    }
    curconf = c;
    dupes = 0;
    j = 0;
    open_mconf();
    read_mconf(c);
    open_mptr(int(c));
    open_midx(int(c));
    char path[PATH_LEN];
    form_path(path, sizeof path, "%s\\MWORK\\M%04d.TXT", vorpex_dir, int(c));
    file = fsopen_or_create(path, SH_DENYWR);
    if (!file) fatal("\nCan't open conference TXT file\n\n");
    keep_numbers_ahead(c);
    complete_message_index();
    note_last_text();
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
        add_text_block(MDDATA);
    }
    end_text(host_tag[net]);
}

// Processes the message whose header is block mstart; returns the block at
// which the walk goes on, or 0 when the walk ends.
int32_t process_message(int32_t mstart, int row) {
    int net = CONFS[row][2];
    int32_t c = curconf;
    j++;
    printf("\rProcessing message: %d.  Dupes: %d", j, dupes);
    convert_header(net);

    // The text runs until the next header block or the end of the file.
    int32_t first = mstart + 1;
    import_tagline = tagline_state{};
    text_limit = MAX_TEXT - TEXT_RESERVE;
    start_text();
    int32_t next = next_header(mstart, true);
    end_text(host_tag[net]);
    int32_t last = next ? next - 1 : nblocks;

    // The stream must fit its buffer; a text that compresses badly is
    // shortened at a line boundary until it does.
    int16_t length = ilength;
    int32_t limit = MAX_TEXT - TEXT_RESERVE;
    while (!compress_text()) {
        limit = limit * 3 / 4;
        assemble(first, last, net, limit);
        length = ilength;
    }
    uint32_t mcrc = messcrc32(inbuffer, uint16_t(length));

    bool stored_before = last_unrecorded && mcrc == last_crc;
    if (stored_before) {
        last_unrecorded = false;
        add_crc(mcrc);
    }
    if (stored_before || crc_search(mcrc) != -1) {
        dupes++;
        printf("\rProcessing message: %d.  Dupes: %d", j, dupes);
        return next;
    }

    if (fseek(file, 0, SEEK_END) != 0) fatal("\nDisk write error: Conference TXT file\n\n");
    long offset = ftell(file);
    // The text entry is whole in the file before any record points at it.
    if (offset < 0 || offset > INT32_MAX || !write_text_entry(file))
        fatal("\nDisk write error: Conference TXT file\n\n");
    MPTRDATA.offset = int32_t(offset);
    MPTRDATA.number = raise_highest(c);
    MPTRDATA.origin = 0;
    build_index();
    append_message_records();
    // In the ring before the next message is taken: a rerun after a failure
    // from here on finds it there.
    add_crc(mcrc);
    update_from_to(MIDXDATA.fromcrc, MIDXDATA.tocrc, int(c));
    raise_mtoday();
    return next;
}

} // namespace

void import_msgs() {
    char qwk[PATH_LEN + HOST_ID_LEN + 8];
    form_path(qwk, sizeof qwk, "%s\\%s.QWK", curdir, host_id);
    std::string qwk_host = os_path(qwk);
    FILE *f = fsopen(qwk, "r+b", SH_DENYNO);
    if (!f) fatal("Unable to find %s!\n\n", qwk_host.c_str());
    fclose(f);
    if (run_program("pkunzip.exe", qwk_host.c_str()) != 0)
        fatal("Error unZIPping %s!\n\n", qwk_host.c_str());
    printf("\n");
    report_begin();
    import_walk();
}

void import_walk() {
    open_mdat();
    nblocks = mdat_numrecords();
    int32_t mstart = 2;
    curconf = 0;
    while (mstart > 0 && mstart <= nblocks) {
        read_block(mstart);
        if (!is_header(MDDATA)) {
            mstart++;
            continue;
        }
        int row = find_row(header.Conf);
        if (row < 0) {
            mstart = next_header(mstart, false); // skipped with all its text blocks
            continue;
        }
        if (CONFS[row][0] != curconf) switch_conference(CONFS[row][0]);
        mstart = process_message(mstart, row);
    }

    if (curconf != 0) report_conference(MCONFDATA.desc, j);
    report_end();
    printf("\n\n");
    fclose(mdfile);
    mdfile = nullptr;
    if (curconf != 0) close_conference();
}
