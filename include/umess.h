// The board's side: configuration reader, string helpers, the message-base
// record files and their accessors, and the compression callbacks.
//
// Map (doc/DESIGN.md): records (UMESS); they call the streams (sfiles.h) and the platform.
#pragma once
#include "run_context.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <map>

static_assert(std::endian::native == std::endian::little,
              "record layouts are read and written as little-endian bytes");

// ---- Configuration -------------------------------------------------------

constexpr int MAX_CONFS = 255;
// Characters of a configuration line; a setting on a longer line is refused.
constexpr int CFG_LINE = 127;
// A configured path, made whole from the start directory when it is relative.
constexpr int CFG_PATH_LEN = PATH_LEN;

extern char vorpex_dir[CFG_PATH_LEN];
extern char host_sysop[10][81];
extern char host_tag[10][81];
extern char local_sysop[10][81];
extern char local_tag[10][81];
extern char bulletin[CFG_PATH_LEN];
// HEADERS=NO: the export writes no HEADERS.DAT; QWKE=YES: it puts the QWKE
// To:/From:/Subject: lines at the top of a message with long values.
extern int16_t no_headers;
extern int16_t qwke_lines;
extern int16_t no_append;
extern int16_t strip_nulls;
extern int16_t ctrla_keep;       // CTRLA=KEEP: the import keeps Ctrl-A codes in texts and fields
extern int16_t utf8_guess;       // UTF8=AUTO (1, the default): unmarked UTF-8 is taken for it
extern int16_t kludges_keep;     // KLUDGES=KEEP: the import keeps the @ control lines in the text
extern char qwk_id[HOST_ID_LEN]; // QWKID=: this board's QWK ID in the network; "" when not set
// Local conference (1..32767), hub conference (0..65535), network (0..9).
extern uint16_t CONFS[MAX_CONFS][3];
extern int16_t NCONFS;
// NETMAIL=<local>[,<network>]: the local conference that receives hub
// conference 0, the network's mail, as private messages to their addressees,
// and whose private messages go out there; 0 when not set. Its row
// (netmail_conf, 0, netmail_net) is the last of CONFS once the file is read.
extern int16_t netmail_conf;
extern int16_t netmail_net;
// Calling the hub (lobrax-call), checked by the call itself: the address, the
// login, the file holding the password (made whole from the start directory),
// the timeout in seconds and the attempts (-1 when not given), and
// HUBINSECURE (1 YES, 0 NO or absent, -1 any other value). The bounds of one
// transfer: HUBDEADLINE (seconds), HUBMINRATE (bytes a second), HUBMAXSIZE
// (bytes; K and M suffixes are KiB and MiB): -1 when not given, -2 when the
// value is no number.
extern char hub_url[CFG_LINE + 1];
extern char hub_user[81];
extern char hub_passfile[CFG_PATH_LEN];
extern long long hub_timeout;
extern long long hub_retry;
extern long long hub_rounds;
extern int16_t hub_insecure;
extern long long hub_deadline;
extern long long hub_minrate;
extern long long hub_maxsize;
// HUBCTL=: the name the hub's software takes control messages for; "" for its default.
extern char hub_ctl[26];

void read_lobrax_cfg();
// A digest of the bytes of the configuration read_lobrax_cfg read last: a
// changed file gives another (so a warning can be said once per change).
extern uint64_t cfg_digest;
// Where CONF row r (0-based, as in CONFS) was read: "HUB.CFG line 5:
// CONF=7,70"; "" when it was not read from a file.
std::string conf_where(int row);
// Set by the programs that say, as they read <ID>.CFG, each line that looks
// like a setting but is not read as it stands (one warning per line).
extern bool cfg_say_unread;
// The reader's steps: clear every value the reader sets (as before any
// file was read), take one line (at most 127 characters, as read), and strip
// and validate after the last line.
void cfg_reset();
// Whether the line set something.
bool cfg_line(char *line);
void cfg_finish();
// The first key, in the file's order of keys, whose value the call refuses
// (lobrax-call checks them as it starts; the other programs do not use
// them), and why ("must be ..."); false when it takes every one.
bool cfg_call_refusal(const char **key, const char **why);

// ---- String helpers -------------------------------------------------------

char *strip_newline(char *s);
char *strip_spaces(char *s);
char *initial_caps(char *s);
int16_t lobrax_atoi(const char *s); // the board's 16-bit decimal conversion

// ---- Record layouts ---------------------------------------------------------

#pragma pack(push, 1)

struct systemdata1 {
    char bname[41];
    char sname[41];
    char sdate[9];
    char darchive[4];
    int16_t tnodes;
    int16_t ctoday;
    int16_t mtoday;
    int16_t utoday;
    int16_t dtoday;
    int16_t dlimit;
    int16_t dlogons;
    int16_t llimit;
    int16_t syssec;
    int16_t nusec;
    int16_t nulimit;
    int16_t tcomp;
    int16_t itime;
    int32_t tcalls;
    int16_t usph;
    int16_t sarchives;
    int16_t aansi;
    int16_t wmess;
    char dummy[123];
};

struct messconf {
    int16_t sec;
    int16_t netmail;
    int16_t del;
    int16_t backup;
    int16_t days;
    int16_t priv;
    int16_t fido;
    char desc[41];
    char network[41];
    int32_t highest;
};

struct messptr {
    char date[15];
    char from[31];
    char to[31];
    char subject[41];
    int16_t echo;
    int16_t thread;
    int16_t priv;
    int16_t deld;
    int16_t received;
    int16_t perm;
    int16_t fzone;
    int16_t fnet;
    int16_t fnode;
    int16_t fpoint;
    int16_t tzone;
    int16_t tnet;
    int16_t tnode;
    int16_t tpoint;
    int32_t offset;
    int32_t number;
    int32_t origin;
};

struct messidx {
    uint32_t fromcrc;
    uint32_t tocrc;
    int32_t number;
    int32_t origin;
};

struct messlmr {
    int16_t queue;
    int16_t priv;
    int32_t lmsgread;
};

struct usedata {
    char uname[31];
    char password[16];
    char citystate[31];
    char phone[13];
    char birth[9];
    char firstcall[9];
    char lastcall[15];
    char filecheck[9];
    int16_t seclevel;
    int16_t timeson;
    int16_t timeleft;
    int16_t lastmsg;
    int16_t lastfile;
    int16_t protocol;
    int16_t expert;
    int16_t lockedout;
    int16_t deleted;
    int16_t ontoday;
    int16_t qwelcome;
    int16_t qgoodbye;
    int16_t qbulletin;
    int16_t qnewfiles;
    int16_t qnewsletter;
    int16_t qnetstatus;
    int32_t uploads;
    int32_t downloads;
    int32_t kuploaded;
    int32_t kdownloaded;
    int32_t messages;
    char dummy[71];
};

struct userindex {
    uint32_t crc;
    int16_t n;
};

#pragma pack(pop)

static_assert(sizeof(systemdata1) == 256);
static_assert(offsetof(systemdata1, sname) == 41);
static_assert(offsetof(systemdata1, sdate) == 82);
static_assert(offsetof(systemdata1, darchive) == 91);
static_assert(offsetof(systemdata1, tnodes) == 95);
static_assert(offsetof(systemdata1, ctoday) == 97);
static_assert(offsetof(systemdata1, mtoday) == 99);
static_assert(offsetof(systemdata1, utoday) == 101);
static_assert(offsetof(systemdata1, dtoday) == 103);
static_assert(offsetof(systemdata1, dlimit) == 105);
static_assert(offsetof(systemdata1, dlogons) == 107);
static_assert(offsetof(systemdata1, llimit) == 109);
static_assert(offsetof(systemdata1, syssec) == 111);
static_assert(offsetof(systemdata1, nusec) == 113);
static_assert(offsetof(systemdata1, nulimit) == 115);
static_assert(offsetof(systemdata1, tcomp) == 117);
static_assert(offsetof(systemdata1, itime) == 119);
static_assert(offsetof(systemdata1, tcalls) == 121);
static_assert(offsetof(systemdata1, usph) == 125);
static_assert(offsetof(systemdata1, sarchives) == 127);
static_assert(offsetof(systemdata1, aansi) == 129);
static_assert(offsetof(systemdata1, wmess) == 131);
static_assert(offsetof(systemdata1, dummy) == 133);

static_assert(sizeof(messconf) == 100);
static_assert(offsetof(messconf, netmail) == 2);
static_assert(offsetof(messconf, del) == 4);
static_assert(offsetof(messconf, backup) == 6);
static_assert(offsetof(messconf, days) == 8);
static_assert(offsetof(messconf, priv) == 10);
static_assert(offsetof(messconf, fido) == 12);
static_assert(offsetof(messconf, desc) == 14);
static_assert(offsetof(messconf, network) == 55);
static_assert(offsetof(messconf, highest) == 96);

static_assert(sizeof(messptr) == 158);
static_assert(offsetof(messptr, from) == 15);
static_assert(offsetof(messptr, to) == 46);
static_assert(offsetof(messptr, subject) == 77);
static_assert(offsetof(messptr, echo) == 118);
static_assert(offsetof(messptr, thread) == 120);
static_assert(offsetof(messptr, priv) == 122);
static_assert(offsetof(messptr, deld) == 124);
static_assert(offsetof(messptr, received) == 126);
static_assert(offsetof(messptr, perm) == 128);
static_assert(offsetof(messptr, fzone) == 130);
static_assert(offsetof(messptr, fnet) == 132);
static_assert(offsetof(messptr, fnode) == 134);
static_assert(offsetof(messptr, fpoint) == 136);
static_assert(offsetof(messptr, tzone) == 138);
static_assert(offsetof(messptr, tnet) == 140);
static_assert(offsetof(messptr, tnode) == 142);
static_assert(offsetof(messptr, tpoint) == 144);
static_assert(offsetof(messptr, offset) == 146);
static_assert(offsetof(messptr, number) == 150);
static_assert(offsetof(messptr, origin) == 154);

static_assert(sizeof(messidx) == 16);
static_assert(offsetof(messidx, tocrc) == 4);
static_assert(offsetof(messidx, number) == 8);
static_assert(offsetof(messidx, origin) == 12);

static_assert(sizeof(messlmr) == 8);
static_assert(offsetof(messlmr, priv) == 2);
static_assert(offsetof(messlmr, lmsgread) == 4);

static_assert(sizeof(usedata) == 256);
static_assert(offsetof(usedata, password) == 31);
static_assert(offsetof(usedata, citystate) == 47);
static_assert(offsetof(usedata, phone) == 78);
static_assert(offsetof(usedata, birth) == 91);
static_assert(offsetof(usedata, firstcall) == 100);
static_assert(offsetof(usedata, lastcall) == 109);
static_assert(offsetof(usedata, filecheck) == 124);
static_assert(offsetof(usedata, seclevel) == 133);
static_assert(offsetof(usedata, timeson) == 135);
static_assert(offsetof(usedata, timeleft) == 137);
static_assert(offsetof(usedata, lastmsg) == 139);
static_assert(offsetof(usedata, lastfile) == 141);
static_assert(offsetof(usedata, protocol) == 143);
static_assert(offsetof(usedata, expert) == 145);
static_assert(offsetof(usedata, lockedout) == 147);
static_assert(offsetof(usedata, deleted) == 149);
static_assert(offsetof(usedata, ontoday) == 151);
static_assert(offsetof(usedata, qwelcome) == 153);
static_assert(offsetof(usedata, qgoodbye) == 155);
static_assert(offsetof(usedata, qbulletin) == 157);
static_assert(offsetof(usedata, qnewfiles) == 159);
static_assert(offsetof(usedata, qnewsletter) == 161);
static_assert(offsetof(usedata, qnetstatus) == 163);
static_assert(offsetof(usedata, uploads) == 165);
static_assert(offsetof(usedata, downloads) == 169);
static_assert(offsetof(usedata, kuploaded) == 173);
static_assert(offsetof(usedata, kdownloaded) == 177);
static_assert(offsetof(usedata, messages) == 181);
static_assert(offsetof(usedata, dummy) == 185);

static_assert(sizeof(userindex) == 6);
static_assert(offsetof(userindex, n) == 4);

// ---- Record buffers and streams --------------------------------------------

extern systemdata1 SYSDATA;
extern messconf MCONFDATA;
extern int32_t HIGHDATA;
extern messptr MPTRDATA;
extern messidx MIDXDATA;
extern messlmr MLMRDATA;
extern usedata USERDATA;
extern userindex USERINDEX;

extern FILE *mcfile;
extern FILE *hghfile;
extern FILE *mpfile;
extern FILE *mifile;
extern FILE *mlfile;
extern FILE *ufile;

// ---- Accessors ------------------------------------------------------------
// Record numbers are 1-based. Counts and record numbers the code computes are
// 32-bit, so a file of more than 32767 records is counted and walked whole.

void read_vorpex_sysobj();
void write_vorpex_sysobj();

void open_mconf();
void read_mconf(int32_t n);
void write_mconf(int32_t n);
int32_t mconf_numrecords();

void open_high(const char *s);
void read_high(int32_t n);
void write_high(int32_t n);
int32_t high_numrecords();

void open_mptr(int conference);
void read_mptr(int32_t n);
void save_mptr(int32_t n);
int32_t mptr_numrecords();

void open_midx(int conference);
void read_midx(int32_t n);
void write_midx(int32_t n);
int32_t midx_numrecords();
int32_t midx_search(int32_t n);
// Records first..first+n-1 of the open header or index file, in one locked
// read each (an error or a lock not granted is fatal); how many there were.
uint32_t read_mptr_run(int32_t first, uint32_t n, messptr *out);
uint32_t read_midx_run(int32_t first, uint32_t n, messidx *out);
// The first of index records 1..nindex whose number is above number, by a
// binary search (the index is in number order); nindex + 1 when none is.
int32_t midx_first_above(int32_t number, int32_t nindex);
// The same over header records 1..nheaders. Every writer puts a message's
// header in first, so this holds where the index may not.
int32_t mptr_first_above(int32_t number, int32_t nheaders);
// The index record that describes header h: its number and origin, and the
// CRC-32 of its from and to names as stored (up to the first NUL).
messidx index_of_header(const messptr &h);
// Whether index record x describes header h: the same number and name CRCs
// (origin is not read by anyone and not compared).
bool index_agrees(const messidx &x, const messptr &h);

void open_mlmr(int conference);
void read_mlmr(int32_t n);
void write_mlmr(int32_t n);
int32_t mlmr_numrecords();

void open_user();
void read_user(int32_t n);
void save_user(int32_t n);
int32_t user_numrecords();

int32_t userindex_search(uint32_t n);
// USERS.DAT, USERS.IDX, SYSDAT1.DAT and a waiting-mail file stay open across
// messages; this makes the next use of each look whether the file at its
// name is still the one open (once per conference is enough).
void recheck_kept_files();
// Closes the files kept open across messages (the user files, the waiting-mail
// files, SYSDAT1.DAT) at the end of an import, so that nothing it opened
// stays open after it; the next use opens them again.
void close_kept_files();
void update_from_to(uint32_t f, uint32_t t, int c);
// Whether header m of local conference c is a public message of the netmail
// conference: never sent as netmail, and passed over as not for the network.
bool netmail_public(int c, const messptr &m);

// ---- Stored message text ------------------------------------------------------

constexpr int TEXT_BUF_SIZE = 35256;
// Characters of one line of a stored text (NUL-ended): a longer line, a kept
// control line such as @VIA included, goes on in the lines after it.
constexpr size_t STORED_LINE_MAX = 127;

extern char *ibuffer;
extern int16_t ilength;
extern char *obuffer;
extern int16_t olength;

uint16_t READFILE(char *buff, uint16_t *size);
void WRITEFILE(char *buff, uint16_t *size);

// A text or compressed stream is held below 32768 bytes, so the 16-bit counts
// above never wrap and every buffer of TEXT_BUF_SIZE holds it.
constexpr int MAX_TEXT = 32767;
extern bool text_overflow; // set when WRITEFILE was handed more than MAX_TEXT bytes

// Compresses the ilength bytes of inbuffer into outbuffer, ready to be written
// as an entry (type 1, 1024-byte dictionary). False when the stream would not
// fit; the caller then stores a shorter text.
bool compress_text();
// Appends the entry compress_text made at the file's current position, the
// 2-byte length and the stream in one write. False on a failed or short write.
bool write_text_entry(FILE *file);
// The same at offset at, without moving the stream.
bool write_text_entry_at(FILE *file, long at);
// Expands the entry at offset into outbuffer; olength is its length and
// obuffer points at its start. False for an entry that could not be read or
// expanded whole (an entry larger than inbuffer is refused unread); olength
// then counts what could be expanded.
bool expand_text(FILE *file, int32_t offset);
// Set by expand_text when bytes that the file holds could not be read (a lock
// not granted within the retry window, an I/O error), as against a damaged
// entry or one that lies past the file's end.
extern bool text_unreadable;
// Set by expand_text when the entry, or a part of it, lies beyond the file's
// end: its offset, its length or its stream (a text a node has yet to append,
// or one a crash cut). An entry longer than any text is damaged, not this.
extern bool text_past_end;

// ---- Units against the board's other processes ---------------------------------
// Each is one locked unit for every process that uses the share-aware layer:
// a raise keeps its record's bytes locked from the read to the write, the
// append holds APPEND_UNIT around its count and its two writes.

// The unit key, on the header file, of a header-and-index append.
constexpr uint32_t APPEND_UNIT = 0xFFFFFF00u;

// Raises conference c's highest by one (mcfile open, and the conference's
// text file held with deny write); the new number.
int32_t raise_highest(int32_t c);
// Raises the board's message counter in SYSDAT1.DAT.
void raise_mtoday();
// Appends MPTRDATA and MIDXDATA as the next header and index record, header k
// with index record k. When headers came since this process's last append,
// the last index records are first checked against their headers and any
// that is missing, zero or another message's is rebuilt from its header (see
// umess_records.cpp for how far back).
void append_message_records();
// The same check on its own, as the import opens a conference. stored, when
// given, holds the numbers an import of this hub that did not end stored in
// the conference (ranges first -> last): their index records are checked
// wherever they lie.
void complete_message_index(const std::map<int32_t, int32_t> *stored);
// Takes the append unit of the open header file and keeps it, for as long
// as the caller holds the conference's text file with deny write: the
// appends and checks on that file then run inside it without taking it
// each time. release_append_unit lets it go, before the file is closed.
void hold_append_unit();
void release_append_unit(FILE *ptr);
