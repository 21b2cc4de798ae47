// EXPORT: the new network messages of every mapped conference become QWK
// reply messages in <ID>.MSG, packed with the work directory into <ID>.REP.
//
// Map (doc/DESIGN.md): a flow; calls records, streams and the platform's path services.
#include "flows.h"

#include "cp437.h"
#include "handoff.h"
#include "hub_control.h"
#include "identity.h"
#include "os.h"
#include "qwk_blocks.h"
#include "reply_headers.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

int blen; // fill position in MDDATA
// The message being built: its header block and text blocks, written to the
// reply file in one locked write when it is whole.
std::vector<char> blocks;

// Up to n bytes of a stored text field, which the board may not have ended,
// without Ctrl-A codes.
void field_text(char *dst, const char *src, size_t n) {
    size_t i = 0;
    while (i < n && src[i]) {
        dst[i] = src[i];
        i++;
    }
    dst[strip_ctrl_a(dst, i)] = '\0';
}

void put_byte(char c) {
    MDDATA[blen++] = c;
    if (blen == 128) {
        blocks.insert(blocks.end(), MDDATA, MDDATA + 128);
        blen = 0;
    }
}

void put_line(const char *text) {
    // No raw Ctrl-A leaves: a hub takes it for a colour code.
    char buf[256];
    const char *line = without_ctrl_a(text, buf, sizeof buf);
    // Copied in runs up to the end of the block.
    for (size_t n = strlen(line); n > 0;) {
        size_t k = std::min(n, size_t(128 - blen));
        memcpy(MDDATA + blen, line, k);
        blen += int(k);
        line += k;
        n -= k;
        if (blen == 128) {
            blocks.insert(blocks.end(), MDDATA, MDDATA + 128);
            blen = 0;
        }
    }
    put_byte(char(0xE3));
}

// The message's values as sent, whole; the header fields take their start.
reply_values sent_values;

// A name as sent, into value: "Sysop" becomes the row's local sysop name.
void sent_name(char *value, const char *name, size_t stored_width, int net) {
    field_text(value, name, stored_width);
    if (strcmp(value, "Sysop") == 0) strcpy(value, local_sysop[net]);
}

// netmail: the message goes out in hub conference 0, whose addressee the hub
// delivers to: it is sent as written ("Sysop" is the hub's sysop there).
void build_header(int hubconf, int net, bool netmail) {
    const messptr &m = MPTRDATA;
    if (m.priv == 1)
        header.Protected = m.received ? '+' : '*';
    else
        header.Protected = m.received ? '-' : ' ';
    char num[16];
    *std::to_chars(num, num + sizeof num - 1, hubconf).ptr = '\0';
    qwk_put_field(header.MsgNumber, 7, num);
    char date[16];
    field_text(date, m.date, sizeof m.date);
    qwk_put_field(header.Date, 8, date);
    header.Date[2] = '-';
    header.Date[5] = '-';
    qwk_put_field(header.Time, 5, strlen(date) > 9 ? date + 9 : "");
    reply_values &v = sent_values;
    if (netmail)
        field_text(v.to, m.to, sizeof m.to);
    else
        sent_name(v.to, m.to, sizeof m.to, net);
    sent_name(v.from, m.from, sizeof m.from, net);
    field_text(v.subject, m.subject, sizeof m.subject);
    qwk_put_field(header.To, QWK_FIELD, v.to);
    qwk_put_field(header.From, QWK_FIELD, v.from);
    qwk_put_field(header.Subj, QWK_FIELD, v.subject);
    qwk_put_field(header.Password, 12, "");
    qwk_put_field(header.Refer, 8, "");
    qwk_put_field(header.Blocks, 6, "1");
    header.Alive = 0xE1;
    header.Conf = uint16_t(hubconf);
    header.Misc[0] = ' ';
    header.Misc[1] = ' ';
    header.Misc[2] = '*';
}

// The identity the message leaves with (QWKID= set): its ID and zone, and
// the path of a message relayed from another hub.
struct sent_identity {
    std::string msgid, tz, when, via, reply, replyto;
};

// Takes the control lines the stored text keeps at its top (KLUDGES=KEEP) out
// of outbuffer: a message stored from another hub keeps its own ID, zone and
// path (which the import began with that hub's ID). A message of this board
// gets the ID of its number and our zone at its date.
sent_identity take_identity(int c0, int32_t number) {
    sent_identity id;
    stored_controls kept = stored_controls_of(std::string_view(obuffer, size_t(olength)));
    obuffer += kept.used;
    olength = int16_t(olength - int(kept.used));
    std::string own = identity_msgid(kept.msgid);
    id.msgid = own.empty() ? identity_our_msgid(c0, number, qwk_id) : own;
    if (!kept.via.empty()) id.via = std::string(qwk_id) + "/" + kept.via;
    id.reply = kept.reply;
    id.replyto = kept.replyto;
    board_time t;
    bool dated = board_time_of(
        std::string_view(MPTRDATA.date, strnlen(MPTRDATA.date, sizeof MPTRDATA.date)), &t);
    // A kept zone is taken when it is one: one to four hex digits.
    uint16_t code = 0;
    char *end = nullptr;
    unsigned long kept_code = strtoul(kept.tz.c_str(), &end, 16);
    bool kept_zone =
        !kept.tz.empty() && kept.tz.size() <= 4 && *end == '\0' && isxdigit(uint8_t(kept.tz[0]));
    if (kept_zone)
        code = uint16_t(kept_code);
    else if (dated)
        code = tz_code(os_utc_offset_at(t.year, t.month, t.day, t.hour, t.minute));
    char hex[8];
    snprintf(hex, sizeof hex, "%04x", unsigned(code));
    id.tz = kept_zone ? kept.tz : hex;
    if (dated) id.when = when_written(t, code);
    return id;
}

// The control lines, in the order the hub's oldest readers take them.
void put_identity(const sent_identity &id) {
    std::string line;
    auto put = [&](const char *key, const std::string &value) {
        if (value.empty()) return;
        line = key;
        for (char c : value) line += c == '\xE3' || c == '\r' || c == '\n' ? ' ' : c;
        put_line(line.c_str());
    };
    put("@VIA: ", id.via);
    put("@MSGID: ", id.msgid);
    put("@REPLY: ", id.reply);
    put("@TZ: ", id.tz);
    put("@REPLYTO: ", id.replyto);
}

// Writes the expanded text in outbuffer as lines, then the closing lines;
// first the control lines of id, when given, then the QWKE lines, when qwke.
void write_text(const char *tag, bool qwke, const sent_identity *id) {
    tagline_state st{};
    blen = 0;
    if (id) put_identity(*id);
    if (qwke) put_qwke_lines(sent_values, put_line);
    char line[256];
    // Lines are read only within what was expanded: a damaged entry may end
    // without its NUL. A stored line longer than 255 is sent in pieces.
    while (olength > 0) {
        size_t left = size_t(olength);
        size_t n = strnlen(obuffer, left);
        size_t take = n < sizeof line - 1 ? n : sizeof line - 1;
        memcpy(line, obuffer, take);
        line[take] = '\0';
        size_t used = take < n ? take : (n < left ? n + 1 : n);
        obuffer += used;
        olength = int16_t(olength - int(used));
        scan_tagline(line, &st);
        if (line[0]) put_line(line);
    }
    finish_tagline(&st, tag, put_line);
}

// Sends message number of local conference c0 (in MPTRDATA, its text
// expanded in outbuffer) to hub conference c1 of network c2; netmail: hub
// conference 0 from the netmail conference.
void export_message(int c0, int c1, int c2, int32_t number, bool netmail) {
    build_header(c1, c2, netmail);
    bool long_values = reply_values_long(sent_values);
    sent_identity id;
    if (qwk_id[0]) id = take_identity(c0, number);
    blocks.assign(128, ' '); // the header's place
    write_text(local_tag[c2], long_values && qwke_lines, qwk_id[0] ? &id : nullptr);
    if (blen != 0) {
        memset(MDDATA + blen, ' ', size_t(128 - blen));
        blocks.insert(blocks.end(), MDDATA, MDDATA + 128);
    }
    uint32_t count = uint32_t(blocks.size() / 128);
    char n[16];
    *std::to_chars(n, n + sizeof n - 1, count).ptr = '\0';
    qwk_put_field(header.Blocks, 6, n);
    memcpy(blocks.data(), &header, 128);
    int32_t at = rdat_numrecords() + 1;
    write_rdat_run(at, blocks.data(), count);
    if (long_values || qwk_id[0]) reply_headers_note(at, sent_values, id.msgid, id.when);
}

// Expands the text of the message in MPTRDATA from conference c0's text file,
// which is opened on first use. The text is only read: read-only with deny
// none, which an import that holds the file with deny write allows. A text
// that cannot be read ends the run before any packet is made, so nothing is
// marked handled; a damaged entry is sent with what could be expanded of it.
// False for an entry not (all) in the file yet: a node that appends its
// header first, or a text a crash cut; sent without it, it would be lost.
bool expand_message(int c0, FILE *&text) {
    if (!text) {
        char path[PATH_LEN];
        form_path(path, sizeof path, "%s\\MWORK\\M%04d.TXT", vorpex_dir, c0);
        text = fsopen(path, "rb", SH_DENYNO);
        if (!text) fatal_file("\nUnable to open: Conference TXT file\n\n", path, errno);
    }
    if (expand_text(text, MPTRDATA.offset)) return true;
    if (text_unreadable) fatal("\nDisk read error: Conference TXT file\n\n");
    return !text_past_end;
}

// What this run sent; handed off once the packet is made.
handoff_set sent;

// The lines for the hand-off, or a fatal message.
void hand_off_sent() {
    if (sent.empty()) return;
    if (!handoff_append(curdir, handoff_lines(sent)))
        fatal("\nUnable to write %s: %s\nThe reply packet is made, but the high pointers cannot "
              "be moved over its messages: the next export sends them again.\n\n",
              handoff_name(curdir, false).c_str(), strerror(errno));
}

// Once per export that sent anything without QWKID=.
void warn_no_identity() {
    printf("Warning: no QWKID= in %s.CFG: the posts leave without identity (no @MSGID:, @TZ: or "
           "Message-ID), so the hub cannot thread replies to them and takes their times for "
           "UTC.\n",
           host_id);
}

} // namespace

int scan_netmail_public;

int32_t scan_sendable(int c0, void (*each)(int32_t number, void *ctx), void *ctx,
                      index_mismatch *mismatch) {
    scan_netmail_public = 0;
    // The export writes nothing to the board's records. A message's number is
    // its header's: where the index lacks the records of the last headers (a
    // node between its two appends, a run cut short) or holds another number
    // (a record of zeros, an index shifted by a node's append after a run cut
    // short), the index would give another message's number, which the
    // hand-off may not name; the next import rebuilds such records.
    int32_t nmsgs = mptr_numrecords();
    int32_t nindex = midx_numrecords();
    FILE *text = nullptr;
    int32_t waiting = 0;
    // Numbers grow with the record number, so the messages above the pointer
    // start at the first header above it; the rest are read in runs, a
    // locked read per run of records.
    int32_t first = mptr_first_above(HIGHDATA, nmsgs);
    constexpr uint32_t RUN = 256;
    static messptr headers[RUN];
    static messidx index[RUN];
    for (int32_t at = first; at <= nmsgs && !waiting; at += int32_t(RUN)) {
        uint32_t k = uint32_t(std::min<int64_t>(RUN, int64_t(nmsgs) - at + 1));
        k = read_mptr_run(at, k, headers);
        uint32_t ki = at <= nindex ? uint32_t(std::min<int64_t>(k, int64_t(nindex) - at + 1)) : 0;
        if (!mismatch) ki = 0; // the index is read only to say where it disagrees
        if (ki) ki = read_midx_run(at, ki, index);
        for (uint32_t r = 0; r < k; r++) {
            int32_t number = headers[r].number;
            if (mismatch && r < ki && index[r].number != number && !mismatch->count++)
                mismatch->first = at + int32_t(r);
            if (number <= HIGHDATA) continue;
            MPTRDATA = headers[r];
            if (MPTRDATA.deld != 0 || MPTRDATA.echo == 0) continue;
            // Stored from this hub, or sent in an earlier packet whose
            // pointers have not moved yet (a message below it still waits).
            if (handoff_has(handoff_pending, c0, number)) continue;
            if (netmail_public(c0, MPTRDATA)) {
                scan_netmail_public++;
                continue;
            }
            if (!expand_message(c0, text)) {
                waiting = number;
                break;
            }
            each(number, ctx);
        }
    }
    if (text) fclose(text);
    return waiting;
}

// The reply packet to add to, unpacked into WORK (a new one under NOAPPEND),
// and its first block, HEADERS.DAT and the control messages begun.
static void start_reply(const char *rep, const std::string &rep_host) {
    // A reply that stays would be added to, and its messages sent again.
    if (no_append && os_remove(rep) != 0 && errno != ENOENT) {
        int e = errno;
        fatal("\nUnable to remove %s (NOAPPEND starts a new reply packet)\n\n%s: %s\n\n",
              rep_host.c_str(), rep_host.c_str(), strerror(e));
    }
    if (FILE *f = fsopen(rep, "r+b", SH_DENYWR)) {
        fclose(f);
        if (run_program("pkunzip.exe", rep_host.c_str()) != 0)
            fatal("Error unZIPping %s!\n\n", rep_host.c_str());
        printf("\n");
    }

    open_rdat();
    if (rdat_numrecords() == 0) {
        memset(MDDATA, ' ', sizeof MDDATA);
        memcpy(MDDATA, host_id, strlen(host_id));
        write_rdat(1);
    }
    reply_headers_begin(mrfile);
    put_controls();
}

// What the scan of conference c0 left unsent, said after its count.
static void say_unsent(int c0, int32_t waiting, const index_mismatch &mismatch) {
    if (scan_netmail_public)
        printf("Note: conference %d (%.40s) is the netmail conference: %d public "
               "message%s in it not sent. Hub conference 0 is private mail, so a public "
               "post would reach its addressee alone; netmail goes out only private.\n\n",
               c0, MCONFDATA.desc, scan_netmail_public, plural(scan_netmail_public));
    if (waiting)
        printf("Warning: conference %d (%.40s): message %d is not sent, its text is not in "
               "M%04d.TXT yet; the conference's export stops before it until the text is "
               "there. If it never comes, reset.exe --set %d=%d %s skips it for good.\n\n",
               c0, MCONFDATA.desc, int(waiting), c0, c0, int(waiting), host_id);
    if (mismatch.count)
        printf("Warning: conference %d (%.40s): M%04d.IDX has %d record%s (the first record "
               "%d) whose number is not its header's; the export took the headers' numbers, "
               "and the next import rebuilds the records.\n\n",
               c0, MCONFDATA.desc, c0, int(mismatch.count), plural(mismatch.count),
               int(mismatch.first));
}

// The sendable messages of CONF row i into the reply; how many.
static int export_conference(int i) {
    int c0 = CONFS[i][0], c1 = CONFS[i][1], c2 = CONFS[i][2];
    read_mconf(c0);
    open_mptr(c0);
    open_midx(c0);
    open_high(curdir);
    read_high(c0);
    printf("Scanning %.40s for messages.\n", MCONFDATA.desc);
    struct tally {
        int c0, c1, c2, nthis;
        bool netmail;
    } t{c0, c1, c2, 0, c1 == 0 && c0 == netmail_conf};
    progress("%d messages(s) found.", 0);
    index_mismatch mismatch;
    int32_t waiting = scan_sendable(
        c0,
        [](int32_t number, void *ctx) {
            tally &t = *static_cast<tally *>(ctx);
            t.nthis++;
            progress("%d messages(s) found.", t.nthis);
            export_message(t.c0, t.c1, t.c2, number, t.netmail);
            handoff_insert(sent, t.c0, number, number);
        },
        &t, &mismatch);
    progress_end();
    printf("\n\n");
    say_unsent(c0, waiting, mismatch);
    fclose(hghfile);
    fclose(mpfile);
    fclose(mifile);
    return t.nthis;
}

void export_msgs() {
    auto t0 = std::chrono::steady_clock::now();
    int exported = 0, from_confs = 0;
    char rep[PATH_LEN + HOST_ID_LEN + 8];
    form_path(rep, sizeof rep, "%s\\%s.REP", curdir, host_id);
    std::string rep_host = os_path(rep);
    queue_recover();
    start_reply(rep, rep_host);

    open_mconf();
    for (int i = 0; i < NCONFS; i++) {
        int nthis = export_conference(i);
        exported += nthis;
        from_confs += nthis > 0;
    }

    reply_headers_finish(mrfile);
    int32_t count = rdat_numrecords();
    fclose(mrfile);
    fclose(mcfile);
    auto secs = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    if (count < 2) {
        printf("Exported 0 messages, in %.1f s: no reply packet to make\n", secs());
        return;
    }
    if (!pack_reply_with_controls(rep_host) &&
        run_program("pkzip.exe", rep_host.c_str(), "*.*") != 0)
        fatal("Error ZIPping %s!\n\n", rep_host.c_str());
    hand_off_sent();
    if (exported > 0 && !qwk_id[0]) warn_no_identity();
    controls_sent();
    printf("Exported %d message%s from %d conference%s into %s.REP, in %.1f s\n", exported,
           plural(exported), from_confs, plural(from_confs), host_id, secs());
}
