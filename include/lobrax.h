// The run: driver, duplicate ring, QWK block files, import, report, export,
// the network tagline rules and the import conversion.
//
// Map (doc/DESIGN.md): the driver and the flows; the ring and QWK block files are records.
#pragma once
#include "run_context.h"

#include <cstddef>
#include <cstdint>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

// ---- Run driver ----------------------------------------------------------------

int run_driver(int argc, char **argv);
void delete_files();

// Runs an external program by the convention of the run (start directory,
// then PATH) with the given arguments; the exit status, or -1.
// A program that cannot be started: a line that says why, and where it was
// looked for. run_program leaves it as the note of the next fatal message.
int run_program(const char *name, const char *arg1, const char *arg2 = nullptr);
std::string program_problem(const char *name, int err);

// Progress counters: on a terminal each update rewrites its line ("\r"); in
// a log (cron mail, a file) only the last of a series is written, on a line
// of its own, by progress_end.
// fmt: a literal taking at most two ints (a surplus one is ignored).
void progress(const char *fmt, int a, int b = 0);
void progress_end();

// ---- Duplicate CRC ring ---------------------------------------------------------

constexpr int NCRCS = 5000;

#pragma pack(push, 1)
struct crcs {
    int32_t next;
    uint32_t msg[NCRCS];
};
#pragma pack(pop)
static_assert(sizeof(crcs) == 20004);
static_assert(offsetof(crcs, msg) == 4);

extern crcs *CRCS;
extern crcs *SCRCS;

// Loads the ring and keeps DUPES.CRC open: from then on add_crc records each
// CRC in the file at once. A missing or damaged file is written whole first.
void read_crcs();
void sort_crcs();
// Searches the copy sorted at the start of the run.
int crc_search(uint32_t n);
// Whether the ring holds n now (stores of this run included).
bool crc_in_ring(uint32_t n);
// Writes the whole ring into a new file that takes the old one's place.
void write_crcs();
void add_crc(uint32_t n);
void close_crcs();

// ---- QWK block files ----------------------------------------------------------

#pragma pack(push, 1)
struct PCB12_Header {
    char Protected;
    char MsgNumber[7];
    char Date[8];
    char Time[5];
    char To[25];
    char From[25];
    char Subj[25];
    char Password[12];
    char Refer[8];
    char Blocks[6];
    unsigned char Alive;
    uint16_t Conf; // the hub conference, 0..65535
    unsigned char Misc[3];
};
#pragma pack(pop)
static_assert(sizeof(PCB12_Header) == 128);
static_assert(offsetof(PCB12_Header, MsgNumber) == 1);
static_assert(offsetof(PCB12_Header, Date) == 8);
static_assert(offsetof(PCB12_Header, Time) == 16);
static_assert(offsetof(PCB12_Header, To) == 21);
static_assert(offsetof(PCB12_Header, From) == 46);
static_assert(offsetof(PCB12_Header, Subj) == 71);
static_assert(offsetof(PCB12_Header, Password) == 96);
static_assert(offsetof(PCB12_Header, Refer) == 108);
static_assert(offsetof(PCB12_Header, Blocks) == 116);
static_assert(offsetof(PCB12_Header, Alive) == 122);
static_assert(offsetof(PCB12_Header, Conf) == 123);
static_assert(offsetof(PCB12_Header, Misc) == 125);

extern char MDDATA[128];
extern FILE *mdfile;
extern FILE *mrfile;
extern PCB12_Header header;

char *pad_string(char *s, int16_t l);
void open_mdat();
// Reads the blocks of an open stream instead (a packet unpacked elsewhere).
void use_mdat(FILE *stream);
void read_mdat(int32_t n);
int32_t mdat_numrecords();
void open_rdat();
void write_rdat(int32_t n);
// count blocks from n on, in one locked write.
void write_rdat_run(int32_t n, const char *blocks, uint32_t count);
int32_t rdat_numrecords();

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

void import_msgs();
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
