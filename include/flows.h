// The flows: import, report, export, the import conversion and the network
// tagline rules.
//
// Map (doc/DESIGN.md): flows; they call the records, the streams, the leaves
// and the platform, never the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Network tagline rules ----------------------------------------------------

struct tagline_state {
    int16_t tearline;
    int16_t origin;
    int16_t orgs;
};

void scan_tagline(const char *line, tagline_state *st);
// Adds the missing tear line and tagline through add_line (none, one or two lines).
void finish_tagline(const tagline_state *st, const char *tag, void (*add_line)(const char *line));

// ---- Import, report, export ---------------------------------------------------------

// false when the packet was imported before, and nothing of it was stored.
bool import_msgs();
// The walk of MESSAGES.DAT in the current directory, after the unpack; once
// it has stored the packet whole, to_record (when given) is added to the
// record of the packets imported.
struct packet_identity;
void import_walk(const packet_identity *to_record = nullptr);
// The same walk of MESSAGES.DAT (mdfile, open; its HEADERS.DAT loaded)
// storing nothing: each message (votes are none) with its hub conference, its row of the map
// (-1: not in it) and what the import does with it, the ring being the one
// sorted in SCRCS.
// The header blocks of MESSAGES.DAT (mdfile, open) as the walk finds them:
// true at index b - 1 when block b is a message's header.
std::vector<bool> packet_header_blocks();
// PREVIEW_STORED_NO_USER: netmail stored for an addressee who is no user of the
// board, as is_user (a read-only look at the board's users) tells.
enum preview_outcome {
    PREVIEW_STORED,
    PREVIEW_DUPLICATE,
    PREVIEW_LOOP,
    PREVIEW_SKIPPED,
    PREVIEW_STORED_NO_USER
};
void import_preview(void (*each)(uint16_t hconf, int row, preview_outcome what, void *ctx),
                    void *ctx, bool (*is_user)(const char *name));
void export_msgs();
// The messages of local conference c0 the export sends, in order: numbered
// above the pointer in HIGHDATA, not deleted, marked for the network, not in
// the hand-off, private when c0 is the netmail conference, up to the first
// whose text is not in its file yet. mpfile and mifile are open (read-only
// will do); each gets the message in MPTRDATA with its text expanded. The
// number of the message whose text is missing, where the scan stopped, or 0.
// A message's number is its header's; mismatch, when given, counts the index
// records read on the way that give another.
struct index_mismatch {
    int32_t count = 0;
    int32_t first = 0; // the first such record
};
int32_t scan_sendable(int c0, void (*each)(int32_t number, void *ctx), void *ctx,
                      index_mismatch *mismatch = nullptr);
// Public messages of the netmail conference that the last scan_sendable
// passed over: netmail goes out only private (reset.exe passes over them too).
extern int scan_netmail_public;

void append_bulletin(const char *s);
void report_begin();
void report_conference(const char *desc, int count);
void report_end();

// ---- Import conversion -------------------------------------------------------

struct headers_section;
// After the text of the message whose header is block mstart (the number-th
// header of the packet) is assembled: its long values put into MPTRDATA, a
// HEADERS.DAT conference that disagrees with the header block's warned of.
// A Conference value that is no number is warned of once per packet, from
// the last extended_begin on. True when the message came back to this board
// (QWKID in its @VIA: path).
void extended_begin();
bool extended_message(const headers_section *s, int net, int32_t mstart, int32_t number);

void convert_header(int n);
void build_index();
void start_text();
// A text block whose first size bytes are text; the rest, and every block
// after the one where the text ends, is padding (size 0). last: the
// message's last block, whose NULs after its last 0xE3 mark no garbage.
void add_text_block(const char *block, int size, bool last);
// Where the run of blanks and NULs that ends a block begins (0..128): the
// text of a message ends there in its last block that is not all padding.
int padding_tail(const char *block);
void end_text(const char *tag);
// end_text without the closing lines: the message's own lines stored.
void end_lines();
void store_line(const char *s);
void store_line(const char *s, size_t len); // s[len] is its NUL

// The import's tagline state of the current message.
extern tagline_state import_tagline;
// Room kept at the end of a stored text for the tear line and the tagline.
constexpr int32_t TEXT_RESERVE = 128;
// The message lines of a text stop at this length; a message that would pass
// it is stored shortened at a line boundary (text_cut is then set).
extern int32_t text_limit;
extern bool text_cut;
// The text blocks of the message assembled last, and how many of them were
// left out for holding a NUL.
extern int32_t text_blocks;
extern int32_t text_blocks_dropped;

// ---- The hub account's control messages in the reply (hub_export.cpp) -------

// Puts every queued control message into the open reply file (<ID>.MSG in
// WORK): to the hub's control name, the command as its subject, in its hub
// conference. They are never stored on the board.
void put_controls();
// When control messages were put: packs WORK through <ID>.RE$ into
// rep_host (<ID>.REP), marking them in the queue on the way (fatal on a
// failure), and is true. False when there were none: the caller packs.
bool pack_reply_with_controls(const std::string &rep_host);
// Once the reply is handed off: its control messages leave the queue.
void controls_sent();
