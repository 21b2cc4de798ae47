// The message base's record files: system record, conferences, high message
// pointers, conference headers, indexes and last-read records, and users.
//
// Every accessor follows one pattern: open "r+b" (a missing file is created
// empty, an existing one never truncated), share flag 64; read and write one
// record at (n-1) * size through the share-aware layer; count by the file's
// length. Any failure is fatal with the file's own message. A short write is
// fatal too: a later step relies on each record being in the file whole.
//
// Map (doc/DESIGN.md): records; calls the streams (sfiles.h) and the platform.
#include "umess.h"

#include "run_context.h"
#include "os.h"
#include "sfiles.h"
#include "crc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

systemdata1 SYSDATA;
messconf MCONFDATA;
int32_t HIGHDATA;
messptr MPTRDATA;
messidx MIDXDATA;
messlmr MLMRDATA;
usedata USERDATA;
userindex USERINDEX;

FILE *mcfile;
FILE *hghfile;
FILE *mpfile;
FILE *mifile;
FILE *mlfile;
FILE *ufile;

namespace {

// The messages of one record file.
struct record_file {
    const char *open_msg;
    const char *read_seek_msg;
    const char *read_msg;
    const char *write_msg;
};

constexpr record_file MCONF_F = {
    "\nUnable to open: MCONF.DAT\n\n", "\nDisk read error: MCONF.DAT\n\n",
    "\nDisk read error: MCONF.DAT\n\n", "\nDisk write error: MCONF.DAT\n\n"};
constexpr record_file HIGH_F = {nullptr, "\nDisk read error: High message pointer file!\n\n",
                                "\nDisk read error: High message pointer file!\n\n",
                                "\nDisk write error: High message pointer file!\n\n"};
constexpr record_file PTR_F = {
    "\nUnable to open: Conference PTR file\n\n", "\nDisk read error: Conference PTR file\n\n",
    "\nDisk read error: Conferece PTR file\n\n", "Disk write error: Conference PTR file\n\n"};
constexpr record_file IDX_F = {
    "\nUnable to open: Conference IDX file\n\n", "\nDisk read error: Conference IDX file\n\n",
    "\nDisk read error: Conference IDX file\n\n", "\nDisk write error: Conference IDX file\n\n"};
constexpr record_file LMR_F = {
    "\nUnable to open: Conference LMR file\n\n", "\nDisk read error: Conference LMR file\n\n",
    "\nDisk read error: Conference LMR file\n\n", "\nDisk write error: Conference LMR file\n\n"};
constexpr record_file USER_F = {
    "\nUnable to open: USERS.DAT\n\n", "\nDisk read error: USERS.DAT\n\n",
    "\nDisk read error: USERS.DAT\n\n", "\nDisk write error: USERS.DAT\n\n"};

FILE *open_record_file(const char *path, const char *open_msg) {
    FILE *f = fsopen_or_create(path, SH_DENYNO);
    if (!f) {
        int e = errno;
        char msg[PATH_LEN + 32];
        if (!open_msg) {
            snprintf(msg, sizeof msg, "\nUnable to open: %s\n\n", os_path(path).c_str());
            open_msg = msg;
        }
        fatal_file(open_msg, path, e);
    }
    return f;
}

bool seek_record(FILE *f, int32_t n, uint16_t size) {
    long pos = (long(n) - 1) * long(size);
    return pos >= 0 && fseek(f, pos, SEEK_SET) == 0;
}

void read_record(FILE *f, int32_t n, void *buf, uint16_t size, const record_file &rf) {
    long pos = (long(n) - 1) * long(size);
    if (pos < 0) fatal("%s", rf.read_seek_msg);
    if (fsread_at(buf, size, 1, pos, f) != 1) fatal("%s", rf.read_msg);
}

void write_record(FILE *f, int32_t n, const void *buf, uint16_t size, const record_file &rf) {
    long pos = (long(n) - 1) * long(size);
    if (pos < 0) fatal("%s", rf.write_msg);
    if (fswrite_at(buf, size, 1, pos, f) != 1) fatal("%s", rf.write_msg);
}

// The n bytes at pos read, changed and written back as one locked transfer,
// for the read-change-write units; a failure ends the run with its message.
void update_at(FILE *f, long pos, void *buf, uint32_t n, const char *read_msg,
               const char *write_msg, void (*change)(void *buf, void *arg)) {
    int r = fsupdate_at(buf, n, pos, f, change, nullptr);
    if (r == FS_READ_FAILED || r == FS_SHORT) fatal("%s", read_msg);
    if (r == FS_WRITE_FAILED) fatal("%s", write_msg);
}

// The same for record n of a record file.
void update_record(FILE *f, int32_t n, void *buf, uint16_t size, const record_file &rf,
                   void (*change)(void *buf, void *arg)) {
    long pos = (long(n) - 1) * long(size);
    if (pos < 0) fatal("%s", rf.read_seek_msg);
    update_at(f, pos, buf, size, rf.read_msg, rf.write_msg, change);
}

int32_t count_records(FILE *f, long size) {
    long len = os_filelength(f);
    return len < 0 ? 0 : int32_t(len / size);
}

// A file kept open across messages instead of opened for each one. A board
// utility may put a new file in its place meanwhile (a user packer renames
// new USERS.DAT, USERS.IDX and M####.WAT over the old ones), and what is
// written must go to the file at the name, not to one no name leads to. So
// the name's device and inode are compared with the open file's, as the
// hand-off's append does: at each of the first uses, then when a watch on the
// name in its directory and on the open file gives notice (a flag, no system
// call while nothing happens; every use where the system gives no notices),
// and once per conference anyway (recheck_kept_files). A file found replaced
// is opened anew by name.
struct kept_file {
    std::string host; // the path it was opened by
    FILE *f = nullptr;
    os_file_stamp id;
    bool content = false; // its watch also notices writes to it
    int watch = -1;
    unsigned looks = 0;    // uses of the open file before its watch started
    unsigned checked = 0;  // the round it was last found in place
    unsigned opened = 0;   // how often it was opened
    bool noticed = false;  // the last look had notice (or no watch) that it may have changed
    bool replaced = false; // found replaced; opened anew at its next use
    bool listed = false;   // in all_kept
};
unsigned kept_round = 1;
std::vector<kept_file *> all_kept; // every kept file used, for close_kept_files

void drop(kept_file &k) {
    if (k.f) fclose(k.f);
    os_unwatch(k.watch);
    k.f = nullptr;
    k.watch = -1;
    k.looks = 0;
    k.replaced = false;
}

// Whether the open file of k is still the one at its name. Never closes it:
// a caller holding a unit of it lets go first.
bool in_place(kept_file &k) {
    if (k.replaced) return false;
    bool look = k.checked != kept_round;
    if (k.watch >= 0) {
        k.noticed = os_watch_fired(k.watch);
    } else {
        k.noticed = true;
        // The watch starts at the eighth use, and the look right after it
        // sees what changed before: a run that stores a message or two spares
        // the few milliseconds the notices cost when the process ends.
        if (k.looks < 8 && ++k.looks == 8) k.watch = os_watch_file(k.f, k.host, k.content);
    }
    if (!look && !k.noticed) return true;
    os_file_stamp now;
    if (os_stamp_path(k.host, &now) && now.same_file(k.id)) {
        k.checked = kept_round;
        return true;
    }
    k.replaced = true;
    return false;
}

// The stream kept in k; null when open_it gives none (errno set). Only when
// it has to be opened is its name formed, by name(path, PATH_LEN), for the
// open and for the caller's failure message: a kept file is asked for on
// every message, and an open one spares forming its name (a printf).
template <typename Name, typename Open>
FILE *kept(kept_file &k, char (&path)[PATH_LEN], Name name, Open open_it) {
    if (!k.listed) {
        all_kept.push_back(&k);
        k.listed = true;
    }
    if (k.f && !in_place(k)) drop(k);
    if (k.f) return k.f;
    name(path, sizeof path);
    k.host = os_path(path);
    k.f = open_it(path);
    k.opened++;
    if (k.f && !os_stamp(k.f, &k.id)) drop(k);
    k.checked = kept_round;
    k.noticed = true;
    return k.f;
}

void mwork_path(char *buf, size_t n, const char *name) {
    form_path(buf, n, "%s\\MWORK\\%s", vorpex_dir, name);
}

void conf_path(char *buf, size_t n, int conference, const char *ext) {
    form_path(buf, n, "%s\\MWORK\\M%04d.%s", vorpex_dir, conference, ext);
}

} // namespace

// ---- System record ----

static FILE *open_sysobj() {
    char path[PATH_LEN];
    form_path(path, sizeof path, "%s\\SYSDAT1.DAT", vorpex_dir);
    FILE *f = fsopen(path, "r+b", SH_DENYNO);
    if (!f) fatal_file("\nUnable to open: SYSDAT1.DAT\n\n", path, errno);
    return f;
}

void read_vorpex_sysobj() {
    FILE *f = open_sysobj();
    if (fsread(&SYSDATA, sizeof SYSDATA, 1, f) != 1) fatal("\nDisk read error: SYSDAT1.DAT\n\n");
    fclose(f);
}

void write_vorpex_sysobj() {
    FILE *f = open_sysobj();
    if (fswrite(&SYSDATA, sizeof SYSDATA, 1, f) != 1) fatal("\nDisk write error: SYSDAT1.DAT\n\n");
    fclose(f);
}

// ---- Conferences ----

void open_mconf() {
    char path[PATH_LEN];
    mwork_path(path, sizeof path, "MCONF.DAT");
    mcfile = open_record_file(path, MCONF_F.open_msg);
}
void read_mconf(int32_t n) {
    read_record(mcfile, n, &MCONFDATA, sizeof MCONFDATA, MCONF_F);
}
void write_mconf(int32_t n) {
    write_record(mcfile, n, &MCONFDATA, sizeof MCONFDATA, MCONF_F);
}
int32_t mconf_numrecords() {
    return count_records(mcfile, sizeof(messconf));
}

// ---- High message pointers ----

void open_high(const char *s) {
    char path[PATH_LEN + HOST_ID_LEN + 8];
    form_path(path, sizeof path, "%s%s%s.HGH", s, s[0] ? "\\" : "", host_id);
    hghfile = open_record_file(path, HIGH_F.open_msg);
}
void read_high(int32_t n) {
    read_record(hghfile, n, &HIGHDATA, sizeof HIGHDATA, HIGH_F);
}
void write_high(int32_t n) {
    write_record(hghfile, n, &HIGHDATA, sizeof HIGHDATA, HIGH_F);
}
int32_t high_numrecords() {
    return count_records(hghfile, sizeof(int32_t));
}

// ---- Conference headers, indexes, last-read records ----

// The header count each open header file had after this run's last append
// to it, -1 before the first.
static std::map<const FILE *, int32_t> appended_headers;
// The open header files whose append unit this run holds (hold_append_unit).
static std::set<const FILE *> units_held;

void open_mptr(int conference) {
    char path[PATH_LEN];
    conf_path(path, sizeof path, conference, "PTR");
    mpfile = open_record_file(path, PTR_F.open_msg);
    appended_headers[mpfile] = -1;
    units_held.erase(mpfile); // a new stream, should it have a closed one's address
}
void read_mptr(int32_t n) {
    read_record(mpfile, n, &MPTRDATA, sizeof MPTRDATA, PTR_F);
}
void save_mptr(int32_t n) {
    write_record(mpfile, n, &MPTRDATA, sizeof MPTRDATA, PTR_F);
}
int32_t mptr_numrecords() {
    return count_records(mpfile, sizeof(messptr));
}

void open_midx(int conference) {
    char path[PATH_LEN];
    conf_path(path, sizeof path, conference, "IDX");
    mifile = open_record_file(path, IDX_F.open_msg);
}
void read_midx(int32_t n) {
    read_record(mifile, n, &MIDXDATA, sizeof MIDXDATA, IDX_F);
}
void write_midx(int32_t n) {
    write_record(mifile, n, &MIDXDATA, sizeof MIDXDATA, IDX_F);
}
int32_t midx_numrecords() {
    return count_records(mifile, sizeof(messidx));
}

uint32_t read_mptr_run(int32_t first, uint32_t n, messptr *out) {
    long pos = (long(first) - 1) * long(sizeof(messptr));
    if (pos < 0) fatal("%s", PTR_F.read_seek_msg);
    uint32_t got = fsread_at(out, sizeof(messptr), n, pos, mpfile);
    if (got == 0 && n > 0) fatal("%s", PTR_F.read_msg);
    return got;
}

uint32_t read_midx_run(int32_t first, uint32_t n, messidx *out) {
    long pos = (long(first) - 1) * long(sizeof(messidx));
    if (pos < 0) fatal("%s", IDX_F.read_seek_msg);
    uint32_t got = fsread_at(out, sizeof(messidx), n, pos, mifile);
    if (got == 0 && n > 0) fatal("%s", IDX_F.read_msg);
    return got;
}

// The first of records 1..n whose number (number_of(k)) is above number, by a
// binary search; n + 1 when none is.
template <typename Number> static int32_t first_above(int32_t number, int32_t n, Number number_of) {
    int32_t lo = 1, hi = n + 1; // the answer lies in lo..hi
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (number_of(mid) > number)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

int32_t midx_first_above(int32_t number, int32_t nindex) {
    return first_above(number, nindex, [](int32_t k) {
        read_midx(k);
        return int32_t(MIDXDATA.number);
    });
}

int32_t mptr_first_above(int32_t number, int32_t nheaders) {
    return first_above(number, nheaders, [](int32_t k) {
        read_mptr(k);
        return int32_t(MPTRDATA.number);
    });
}

int32_t midx_search(int32_t n) {
    int32_t r = count_records(mifile, sizeof(messidx));
    int32_t l = 1;
    while (r >= l) {
        int32_t x = l + (r - l) / 2;
        if (!seek_record(mifile, x, sizeof(messidx))) return -1;
        if (fsread(&MIDXDATA, sizeof MIDXDATA, 1, mifile) != 1) return -1;
        if (n >= MIDXDATA.number)
            l = x + 1;
        else
            r = x - 1;
        if (n == MIDXDATA.number) return x;
    }
    return -1;
}

void open_mlmr(int conference) {
    char path[PATH_LEN];
    conf_path(path, sizeof path, conference, "LMR");
    mlfile = open_record_file(path, LMR_F.open_msg);
}
void read_mlmr(int32_t n) {
    read_record(mlfile, n, &MLMRDATA, sizeof MLMRDATA, LMR_F);
}
void write_mlmr(int32_t n) {
    write_record(mlfile, n, &MLMRDATA, sizeof MLMRDATA, LMR_F);
}
int32_t mlmr_numrecords() {
    return count_records(mlfile, sizeof(messlmr));
}

// ---- Users and waiting-mail marks ----

void open_user() {
    char path[PATH_LEN];
    mwork_path(path, sizeof path, "USERS.DAT");
    ufile = open_record_file(path, USER_F.open_msg);
}
void read_user(int32_t n) {
    read_record(ufile, n, &USERDATA, sizeof USERDATA, USER_F);
}
void save_user(int32_t n) {
    write_record(ufile, n, &USERDATA, sizeof USERDATA, USER_F);
}
int32_t user_numrecords() {
    return count_records(ufile, sizeof(usedata));
}

// The user index, read whole into memory: a lookup per addressee and sender
// would otherwise read it step by step from the disk. It is read again when
// its watch gives notice (a write to it, a new file at its name) and it has
// changed (its length, time or file), and at least once a second whatever the
// notices say: a packer that rewrites it through a shared mapping gives no
// notice and need not change its time. So such a rewrite is seen within a
// second, and the marks of that second may go by the index before it. A read
// costs a lock, one read and an unlock, 6 bytes a user (60 KB for 10,000
// users), once in the tens of thousands of messages an import stores in a
// second: too little to measure, so no longer interval is worth its window.
namespace {
constexpr std::chrono::milliseconds USER_INDEX_AGE{1000};
kept_file users_idx = [] {
    kept_file k;
    k.content = true; // its own writes are notices too
    return k;
}();
os_file_stamp users_idx_read;
std::chrono::steady_clock::time_point users_idx_at; // when it was last read
unsigned users_idx_reads; // how often it was read and found changed, for what depends on it
std::vector<userindex> users_idx_copy;

void refresh_user_index() {
    char path[PATH_LEN];
    // A user index that cannot be opened or read ends the run: going on would
    // leave the counts unraised without a word.
    FILE *f = kept(
        users_idx, path, [](char *p, size_t n) { mwork_path(p, n, "USERS.IDX"); },
        [](const char *p) { return fsopen_or_create(p, SH_DENYNO); });
    if (!f) fatal_file("\nUnable to open: USERS.IDX\n\n", path, errno);
    auto now_at = std::chrono::steady_clock::now();
    bool due = now_at - users_idx_at >= USER_INDEX_AGE;
    if (!due && !users_idx.noticed) return;
    os_file_stamp now;
    if (!os_stamp(f, &now)) fatal("\nDisk read error: USERS.IDX\n\n");
    if (!due && now == users_idx_read) return;
    uint32_t n = uint32_t(now.size / int64_t(sizeof(userindex)));
    std::vector<userindex> fresh(n);
    // One locked read of the whole index.
    if (n && fsread_at(fresh.data(), sizeof(userindex), n, 0, f) != n)
        fatal("\nDisk read error: USERS.IDX\n\n");
    users_idx_read = now;
    users_idx_at = now_at;
    if (n == users_idx_copy.size() &&
        (n == 0 || memcmp(fresh.data(), users_idx_copy.data(), n * sizeof(userindex)) == 0))
        return;
    users_idx_copy.swap(fresh);
    users_idx_reads++;
}

int32_t search_user_index(uint32_t n) {
    // The search the file is made for, on the copy: the same steps, the same
    // answer for every index (sorted or not).
    int32_t r = int32_t(users_idx_copy.size());
    int32_t l = 1;
    while (r >= l) {
        int32_t x = l + (r - l) / 2;
        USERINDEX = users_idx_copy[size_t(x - 1)];
        if (n >= USERINDEX.crc)
            l = x + 1;
        else
            r = x - 1;
        if (n == USERINDEX.crc) return USERINDEX.n;
    }
    return -1;
}

// USERS.DAT, kept open in ufile while an update runs, and the number of its
// users. They are counted again only when their number may have changed: when
// the file was opened anew (a new file at its name), when the index was read
// and found changed (users come and go through it), and when the index names
// a user beyond the count. A file that has lost records since is found out by
// the read of the sender's record coming up short: counted again, the sender
// is then passed over.
kept_file users;
int32_t nusers;
unsigned counted_open, counted_reads;

void count_users() {
    nusers = user_numrecords();
    counted_open = users.opened;
    counted_reads = users_idx_reads;
}

// The user files as they stand at their names.
void take_user_files() {
    char path[PATH_LEN];
    ufile = kept(
        users, path, [](char *p, size_t n) { mwork_path(p, n, "USERS.DAT"); },
        [](const char *p) { return fsopen_or_create(p, SH_DENYNO); });
    if (!ufile) fatal_file(USER_F.open_msg, path, errno);
    refresh_user_index();
    if (counted_open != users.opened || counted_reads != users_idx_reads) count_users();
}

// The user record the index gives for a name's CRC; 0 for none. An entry that
// names no record of USERS.DAT (a damaged index) is passed over: the sender is
// not counted and no waiting mark is made for it, rather than ending the run
// or writing a count where no user is.
int32_t user_record(uint32_t crc) {
    int32_t i = search_user_index(crc);
    if (i > nusers) count_users();
    return i >= 1 && i <= nusers ? i : 0;
}

// Whether a unit for user record n, found for crc and had after a wait, still
// stands for that user: USERS.DAT at its name is the open file, and the index
// (read again if due) gives the same record. A packer may have put new files
// in place or rewritten them in place while the unit was waited for; a unit
// that stands for another user now is let go and the user looked for anew.
bool still_the_user(uint32_t crc, int32_t n) {
    if (!in_place(users)) return false;
    unsigned reads = users_idx_reads;
    refresh_user_index();
    return users_idx_reads == reads || search_user_index(crc) == n;
}

// Takes a unit of a user file; *waited says whether another process held it
// first. Only a wait leaves the files time to change since they were looked
// at, so only then is the unit checked again (which, where the system gives
// no notices, costs a look at each name).
bool take_unit(FILE *f, uint32_t key, bool *waited) {
    *waited = !os_unit_lock(f, key);
    return !*waited || fsunit_lock(f, key);
}

// Another look after a unit found to stand for another user; past the retry
// window (files that keep changing) the run ends with the file's message.
void look_again(int tries, const char *msg) {
    if (tries >= os_retry_attempts) fatal("%s", msg);
    take_user_files();
}
} // namespace

void recheck_kept_files() {
    kept_round++;
}

void close_kept_files() {
    if (users.f && ufile == users.f) ufile = nullptr;
    for (kept_file *k : all_kept) drop(*k);
}

int32_t userindex_search(uint32_t n) {
    refresh_user_index();
    return search_user_index(n);
}

// Raises the sender's count in USERS.DAT: read, raised and written back as one
// unit against the board's nodes.
static void count_sender(uint32_t f) {
    for (int tries = 0;; look_again(++tries, USER_F.write_msg)) {
        int32_t i = user_record(f);
        if (!i) return;
        uint32_t key = uint32_t(i - 1) * sizeof(usedata);
        bool waited;
        if (!take_unit(ufile, key, &waited)) fatal("%s", USER_F.write_msg);
        if (waited && !still_the_user(f, i)) {
            fsunit_unlock(ufile, key);
            continue;
        }
        int r = fsupdate_at(
            &USERDATA, sizeof USERDATA, long(i - 1) * long(sizeof USERDATA), ufile,
            [](void *b, void *) {
                auto *u = static_cast<usedata *>(b);
                u->messages = int32_t(uint32_t(u->messages) + 1u);
            },
            nullptr);
        if (r == FS_SHORT) count_users();
        if (r == FS_WRITE_FAILED) fatal("%s", USER_F.write_msg);
        if (r == FS_READ_FAILED || (r == FS_SHORT && i <= nusers)) fatal("%s", USER_F.read_msg);
        fsunit_unlock(ufile, key);
        return;
    }
}

// The unit key, on a waiting-mail file, of its extension: beyond any count's.
constexpr uint32_t WAT_EXTEND_UNIT = 0xFFFFFF00u;

static const char WAT_WRITE_MSG[] = "\nDisk write error: Conference WAT file\n\n";
static const char WAT_READ_MSG[] = "\nDisk read error: Conference WAT file\n\n";

// Raises the count at byte at of a waiting-mail file, its unit held. A file
// too short to hold the count is extended with zero counts, so the mark is
// never lost and no unread bytes are written back as a count. The extension
// is one unit for all processes, its length taken inside it: two processes
// extending at once would otherwise both fill from the old end, and the
// farther fill would zero the other's new mark.
static void raise_mark(FILE *f, uint32_t at) {
    auto raise = [](void *b, void *) {
        int16_t v;
        memcpy(&v, b, 2);
        v = int16_t(uint16_t(v) + 1u);
        memcpy(b, &v, 2);
    };
    int16_t count = 0;
    // The count raised where the file holds it; only a file that ends
    // before it (the read comes up short, writing nothing) is extended.
    int r = fsupdate_at(&count, 2, long(at), f, raise, nullptr);
    if (r == FS_READ_FAILED) fatal("%s", WAT_READ_MSG);
    if (r == FS_WRITE_FAILED) fatal("%s", WAT_WRITE_MSG);
    if (r == FS_UPDATED) return;
    if (!fsunit_lock(f, WAT_EXTEND_UNIT)) fatal("%s", WAT_WRITE_MSG);
    // Taken inside the extension unit: another process may have extended it
    // meanwhile.
    long len = os_filelength(f);
    if (len < 0) fatal("%s", WAT_WRITE_MSG);
    if (len >= long(at) + 2) {
        update_at(f, long(at), &count, 2, WAT_READ_MSG, WAT_WRITE_MSG, raise);
    } else {
        if (len < long(at)) {
            static const char zeros[512] = {};
            if (fseek(f, len, SEEK_SET) != 0) fatal("%s", WAT_WRITE_MSG);
            for (long gap = long(at) - len; gap > 0;) {
                uint16_t n = gap > long(sizeof zeros) ? uint16_t(sizeof zeros) : uint16_t(gap);
                if (fswrite(zeros, n, 1, f) != 1) fatal("%s", WAT_WRITE_MSG);
                gap -= n;
            }
        }
        count = 1; // the first mark where there was none
        if (fswrite_at(&count, 2, 1, long(at), f) != 1) fatal("%s", WAT_WRITE_MSG);
    }
    fsunit_unlock(f, WAT_EXTEND_UNIT);
}

// Raises the addressee's waiting-mail count in M####.WAT of conference c, when
// the file exists.
static void mark_waiting(uint32_t t, int c) {
    // Kept open for each conference the messages go to (a packet may
    // alternate between them); a missing file is looked for again each time
    // (the board may create it).
    static std::map<int, kept_file> wats;
    kept_file &w = wats[c];
    for (int tries = 0;; look_again(++tries, WAT_WRITE_MSG)) {
        int32_t k = user_record(t);
        if (!k) return;
        char path[PATH_LEN];
        FILE *f = kept(
            w, path, [c](char *p, size_t n) { conf_path(p, n, c, "WAT"); },
            [](const char *p) { return fsopen(p, "r+b", SH_DENYNO); });
        if (!f) return;
        uint32_t at = uint32_t(k - 1) * 2u;
        bool waited;
        if (!take_unit(f, at, &waited)) fatal("%s", WAT_WRITE_MSG);
        // The file at the name, and the count of the same user.
        if (waited && (!in_place(w) || !still_the_user(t, k))) {
            fsunit_unlock(f, at);
            continue;
        }
        raise_mark(f, at);
        fsunit_unlock(f, at);
        return;
    }
}

// The sender is counted before the addressee is marked; a message whose sender
// is also its addressee raises both.
void update_from_to(uint32_t f, uint32_t t, int c) {
    take_user_files();
    count_sender(f);
    mark_waiting(t, c);
    ufile = nullptr; // kept open for the next message
}

// ---- Units ----

// The record's bytes stay locked from the read to the write, so the raise is
// one unit against every process that locks records, and no unit lock is
// taken beside it: a unit would keep out only other runs of this program,
// which raise a conference's number only with its text file held with deny
// write, as this run holds it.
int32_t raise_highest(int32_t c) {
    update_record(mcfile, c, &MCONFDATA, sizeof MCONFDATA, MCONF_F, [](void *b, void *) {
        auto *m = static_cast<messconf *>(b);
        m->highest = int32_t(uint32_t(m->highest) + 1u);
    });
    return MCONFDATA.highest;
}

void raise_mtoday() {
    static kept_file sys;
    char path[PATH_LEN];
    FILE *f = kept(
        sys, path, [](char *p, size_t n) { form_path(p, n, "%s\\SYSDAT1.DAT", vorpex_dir); },
        [](const char *p) { return fsopen(p, "r+b", SH_DENYNO); });
    if (!f) fatal_file("\nUnable to open: SYSDAT1.DAT\n\n", path, errno);
    // One locked transfer from the read to the write, as the conference's
    // number: nothing else is held between them, so no unit.
    update_at(f, 0, &SYSDATA, sizeof SYSDATA, "\nDisk read error: SYSDAT1.DAT\n\n",
              "\nDisk write error: SYSDAT1.DAT\n\n", [](void *b, void *) {
                  auto *sd = static_cast<systemdata1 *>(b);
                  sd->mtoday = int16_t(uint16_t(sd->mtoday) + 1u);
              });
}

// ---- The index beside its headers ----
//
// Record k of M####.IDX describes header k of M####.PTR. A run ended between
// a message's two records (killed, a full disk) leaves the index a record
// short, and a node that posts before the next import does not mend it: one
// that writes its index record at its header's place leaves a record of
// zeros in the gap; one that appends to the index shifts it by one from the
// gap on. Left so, the export would read another message's number.
//
// So, inside the append unit, the last index records are compared with their
// headers (number and name CRCs), from the last one back, and each that is
// missing, zero or another message's is rebuilt from its header, in place,
// from the lowest up and the missing ones last: a run cut in the middle
// leaves what is still wrong at the end, where the next check begins.
// The walk ends at the first record that agrees and is known good:
// - within a run, the records this process appended or checked, as long as
//   the header count is the one it left (then nothing is read at all);
//   records others appended since are all checked;
// - with nothing known (the first append of a run in a conference, a node),
//   the first record from the end that agrees. A shifted index disagrees
//   from its gap to its end, so the walk reaches the gap.
// A record of zeros can lie behind records a node wrote after it, where the
// walk ends before it. It is then among the messages an import that did not
// end stored, which the hand-off names (stored): as a conference is opened,
// those records are found by the header numbers and checked as well, once,
// on the run after the one that was cut short.
// Without damage a conference costs one locked read of its last headers and
// one of its last index records per run; an append after our own, none.
//
// Missing index records are waited for first (a node writes its header
// before its index record), unless the last header is the cut run's own or
// already has its record. Nothing is ever cut: surplus index records are
// left for the board check to report.
namespace {
constexpr int32_t NOTHING_KNOWN = INT32_MAX; // a floor every record is at or below
constexpr int32_t CHECK_RUN = 64;            // records read in one locked read
messptr check_headers[CHECK_RUN];
messidx check_index[CHECK_RUN];

int32_t headers_counted; // the header count index_caught_up took last
bool index_caught_up(void *) {
    headers_counted = mptr_numrecords();
    return midx_numrecords() >= headers_counted;
}

struct index_repair {
    int32_t built = 0;                      // missing records built
    int32_t rebuilt = 0, low = 0, high = 0; // records rewritten, the lowest and highest
};

void rebuild_index(int32_t k, const messptr &h, bool missing, index_repair &r) {
    MIDXDATA = index_of_header(h);
    write_midx(k);
    if (missing) {
        r.built++;
        return;
    }
    r.rebuilt++;
    if (!r.low || k < r.low) r.low = k;
    if (k > r.high) r.high = k;
}

// Headers and index records from..from+n-1 into the check buffers.
void read_check_run(int32_t from, int32_t n) {
    if (read_mptr_run(from, uint32_t(n), check_headers) != uint32_t(n))
        fatal("%s", PTR_F.read_msg);
    if (read_midx_run(from, uint32_t(n), check_index) != uint32_t(n)) fatal("%s", IDX_F.read_msg);
}

// Index records last..1 against their headers, read in runs from the end,
// until one that agrees lies at or below floor; the record it ended at (0
// when it went through all); *wrong tells whether one above it did not agree.
// Nothing is written: those records are rebuilt afterwards from the lowest
// up, so a run cut while it rebuilds leaves the records still wrong at the
// end, where the next walk begins.
int32_t walk_back(int32_t last, int32_t floor, bool *wrong) {
    *wrong = false;
    for (int32_t end = last; end >= 1;) {
        int32_t n = std::min(CHECK_RUN, end), from = end - n + 1;
        read_check_run(from, n);
        for (int32_t i = n - 1; i >= 0; i--) {
            if (!index_agrees(check_index[i], check_headers[i]))
                *wrong = true;
            else if (from + i <= floor)
                return from + i;
        }
        end = from - 1;
    }
    return 0;
}

// Rebuilds the index records from first on that do not agree with their
// headers, in runs, up to record last or the first whose header's number is
// above number_to.
void rebuild_up(int32_t first, int32_t last, int32_t number_to, index_repair &r) {
    for (int32_t k = first; k <= last;) {
        int32_t n = std::min(CHECK_RUN, last - k + 1);
        read_check_run(k, n);
        for (int32_t i = 0; i < n; i++) {
            if (check_headers[i].number > number_to) return;
            if (!index_agrees(check_index[i], check_headers[i]))
                rebuild_index(k + i, check_headers[i], false, r);
        }
        k += n;
    }
}

// The index records of the messages numbered first..last that lie before
// record below (the walk back checked those from below on).
void check_numbers(int32_t first, int32_t last, int32_t np, int32_t below, index_repair &r) {
    int32_t under = first == INT32_MIN ? first : first - 1;
    rebuild_up(mptr_first_above(under, np), std::min(below - 1, np), last, r);
}

// Whether a short index may be a node's record still being written.
bool index_may_be_coming(int32_t np, int32_t ni, const std::map<int32_t, int32_t> *stored) {
    if (ni >= np) return false;
    read_mptr(np);
    // The cut run's last message, with no header after it.
    if (stored && !stored->empty() && MPTRDATA.number == stored->rbegin()->second) return false;
    if (ni < 1) return true;
    messptr last = MPTRDATA;
    read_midx(ni);
    return !index_agrees(MIDXDATA, last); // else the last header has its record: a gap behind
}

void say_repair(const index_repair &r) {
    if (!r.built && !r.rebuilt) return;
    std::string idx = os_stream_path(mifile);
    if (r.built)
        printf("\nWarning: %s lacks the index records of %d headers; built from the headers.\n",
               idx.c_str(), int(r.built));
    if (r.rebuilt == 1)
        printf("\nWarning: %s record %d did not match its header; rebuilt from the header.\n",
               idx.c_str(), int(r.low));
    else if (r.rebuilt > 1)
        printf("\nWarning: %s: %d index records (records %d to %d) did not match their headers; "
               "rebuilt from the headers.\n",
               idx.c_str(), int(r.rebuilt), int(r.low), int(r.high));
    fflush(stdout);
}

// The check, with the unit held; headers_counted is the header count after it.
void check_index_in_unit(int32_t floor, const std::map<int32_t, int32_t> *stored) {
    int32_t np = mptr_numrecords(), ni = midx_numrecords();
    if (index_may_be_coming(np, ni, stored)) {
        std::string idx = os_stream_path(mifile);
        fsretry(index_caught_up, nullptr, idx.c_str());
        np = mptr_numrecords();
        ni = midx_numrecords();
    }
    headers_counted = np;
    index_repair r;
    bool wrong = false;
    int32_t top = std::min(ni, np), walked_to = walk_back(top, floor, &wrong);
    if (wrong) rebuild_up(walked_to + 1, top, INT32_MAX, r);
    // Then the missing records, in order, so the file never has a gap.
    for (int32_t k = ni + 1; k <= np; k++) {
        read_mptr(k);
        rebuild_index(k, MPTRDATA, true, r);
    }
    if (stored)
        for (const auto &[first, last] : *stored) check_numbers(first, last, np, walked_to, r);
    say_repair(r);
}
} // namespace

messidx index_of_header(const messptr &h) {
    char from[sizeof h.from + 1] = {}, to[sizeof h.to + 1] = {};
    memcpy(from, h.from, sizeof h.from);
    memcpy(to, h.to, sizeof h.to);
    messidx x;
    x.fromcrc = crc32(from);
    x.tocrc = crc32(to);
    x.number = h.number;
    x.origin = h.origin;
    return x;
}

bool index_agrees(const messidx &x, const messptr &h) {
    messidx want = index_of_header(h);
    return x.number == want.number && x.fromcrc == want.fromcrc && x.tocrc == want.tocrc;
}

// Header k and index record k go together. A write that fails or stores less
// (a full disk) ends the run; nothing is cut back, since a node may have
// appended meanwhile. A cut record at the end is written over by the next
// append, which starts at the last whole record.
namespace {
// Enters the append unit of mpfile, unless it is held already; whether
// leave_unit has to let it go.
bool enter_unit() {
    if (units_held.count(mpfile)) return false;
    if (!fsunit_lock(mpfile, APPEND_UNIT)) fatal("%s", PTR_F.write_msg);
    return true;
}
void leave_unit(bool entered) {
    if (entered) fsunit_unlock(mpfile, APPEND_UNIT);
}
} // namespace

void hold_append_unit() {
    if (enter_unit()) units_held.insert(mpfile);
}

void release_append_unit(FILE *ptr) {
    if (units_held.erase(ptr)) fsunit_unlock(ptr, APPEND_UNIT);
}

void append_message_records() {
    bool entered = enter_unit();
    messptr header = MPTRDATA;
    messidx index = MIDXDATA;
    // With the header count still the one our last append left, no header
    // came since, and the index has a good record for each (nothing cuts
    // it): it needs no counting. Otherwise what came since is checked.
    auto left = appended_headers.find(mpfile);
    headers_counted = mptr_numrecords();
    if (left == appended_headers.end() || left->second != headers_counted)
        check_index_in_unit(left == appended_headers.end() || left->second < 0 ? NOTHING_KNOWN
                                                                              : left->second,
                            nullptr);
    // The header count as taken inside the unit (a rebuild adds no header).
    int32_t n = headers_counted + 1;
    if (fswrite_at(&header, sizeof header, 1, (long(n) - 1) * long(sizeof header), mpfile) != 1)
        fatal("%s", PTR_F.write_msg);
    if (fswrite_at(&index, sizeof index, 1, (long(n) - 1) * long(sizeof index), mifile) != 1)
        fatal("%s", IDX_F.write_msg);
    MPTRDATA = header;
    MIDXDATA = index;
    appended_headers[mpfile] = n;
    leave_unit(entered);
}

void complete_message_index(const std::map<int32_t, int32_t> *stored) {
    bool entered = enter_unit();
    check_index_in_unit(NOTHING_KNOWN, stored);
    appended_headers[mpfile] = headers_counted;
    leave_unit(entered);
}
