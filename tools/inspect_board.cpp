// lobrax-inspect on a board: conferences, message headers, message texts and
// the consistency check.
//
// Map (doc/DESIGN.md): a tool; calls the flows, the records and below.
#include "inspect.h"

#include "crc.h"
#include "os.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace inspect {

namespace {

// One of the board's files, opened read-only and found as the board's own
// code finds it (DOS-style path, names matched ignoring case).
class board_file {
  public:
    // On any failure f_ stays null, size_ stays 0 and error_ holds the reason, so a caller can
    // test ok() and still name the file. name_ keeps the path relative to the board for messages.
    board_file(const std::string &kestal, const std::string &rel) : name_(rel) {
        std::string formed = kestal + "\\" + rel;
        for (char &c : formed)
            if (c == '/') c = '\\';
        path_ = os_path(formed.c_str());
        os_file_stamp st;
        if (!os_stamp_path(path_, &st)) {
            // ENOTDIR counts as missing too: part of the path is not a directory, so the file
            // cannot exist. Other errors mean that it may be there but cannot be reached.
            missing_ = errno == ENOENT || errno == ENOTDIR;
            error_ = strerror(errno);
            return;
        }
        // Checked before the open, because opening something like a FIFO could wait for a writer.
        if (!st.regular) {
            error_ = "not a regular file";
            return;
        }
        f_ = fsopen(path_.c_str(), "rb", SH_DENYNO);
        if (!f_) {
            error_ = strerror(errno);
            return;
        }
        long len = os_filelength(f_);
        // f_ is reset after closing, so ok() turns false and the destructor does not close the
        // stream again.
        if (len < 0) {
            error_ = "cannot take its length";
            fclose(f_);
            f_ = nullptr;
            return;
        }
        // Taken once; later bounds checks and record counts use this value, even if another
        // program makes the file grow meanwhile.
        size_ = len;
    }
    ~board_file() {
        if (f_) fclose(f_);
    }
    // A copy would share the stream, and both destructors would close it.
    board_file(const board_file &) = delete;
    board_file &operator=(const board_file &) = delete;

    bool ok() const { return f_ != nullptr; }
    bool missing() const { return missing_; }
    const std::string &error() const { return error_; }
    const std::string &name() const { return name_; }
    long long size() const { return size_; }
    FILE *stream() const { return f_; }

    // n bytes at pos, only when all of them are in the file.
    bool read_at(long long pos, void *buf, uint16_t n) {
        // pos is compared with size_ first, so the subtraction cannot go negative, and no sum of
        // pos and n can overflow. In a file of 100 bytes, 2 bytes at 98 pass and 3 are refused.
        if (!f_ || pos < 0 || pos > size_ || n > size_ - pos) return false;
        if (fseek(f_, long(pos), SEEK_SET) != 0) return false;
        return fsread(buf, n, 1, f_) == 1;
    }
    // Records count from 1, so record 1 is at offset 0. Record 0 gives a negative position and one
    // past the end fails the size check; both return false. T is filled with raw bytes, so it must
    // match the layout on disk.
    template <typename T> bool record(long long k, T &rec) {
        return read_at((k - 1) * (long long)sizeof(T), &rec, sizeof(T));
    }
    // Whole records, or -1 when the count would not fit the board's 32-bit counts.
    long long records(size_t recsize) const {
        // The division drops a cut record at the end: 300 bytes of 128-byte records count as 2.
        // Callers that care test the remainder themselves.
        long long n = size_ / (long long)recsize;
        return n > INT32_MAX ? -1 : n;
    }

  private:
    std::string name_, path_, error_;
    FILE *f_ = nullptr;
    bool missing_ = false;
    long long size_ = 0;
};

// Conference 12 with "PTR" gives MWORK/M0012.PTR. Four digits are the minimum, so 12345 is written
// in full.
std::string conf_file(int conf, const char *ext) {
    char b[32];
    snprintf(b, sizeof b, "MWORK/M%04d.%s", conf, ext);
    return b;
}

// A fixed-width field up to its first NUL.
std::string field(const char *p, size_t n) {
    return std::string(p, strnlen(p, n));
}

// Cut at the NUL before the conversion; otherwise the bytes behind it would show up as control
// pictures.
std::string shown(const char *p, size_t n) {
    return cp437_to_utf8(field(p, n));
}

// Pads UTF-8 text to width characters.
std::string pad(const std::string &s, size_t width) {
    size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter takes one column. Text already wider than the column is returned uncut.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) chars++;
    return chars >= width ? s : s + std::string(width - chars, ' ');
}

int cannot_open(board_file &f) {
    fprintf(stderr, "lobrax-inspect: cannot open %s: %s\n", f.name().c_str(), f.error().c_str());
    return 1;
}

// Why the text entry at offset cannot be expanded whole, or "" when it can;
// on success the text is in outbuffer (olength bytes).
std::string entry_problem(board_file &txt, int32_t offset) {
    // An entry is a two-byte length followed by that many packed bytes. Each check relies on the
    // ones before it, and expand_text() runs only once the whole entry is known to lie in the
    // file.
    char b[256];
    long long size = txt.size();
    if (offset < 0) {
        snprintf(b, sizeof b, "text offset %ld is negative", long(offset));
        return b;
    }
    // The length itself needs two bytes: in a file of 100 bytes, 98 is the last offset that
    // passes. A file shorter than two bytes fails here even at offset 0.
    if (offset > size - 2) {
        snprintf(b, sizeof b, "text offset %ld is past the end of %s (%lld bytes)", long(offset),
                 txt.name().c_str(), size);
        return b;
    }
    uint16_t len = 0;
    if (!txt.read_at(offset, &len, 2)) {
        snprintf(b, sizeof b, "text entry at %ld cannot be read", long(offset));
        return b;
    }
    if (len > TEXT_BUF_SIZE) {
        snprintf(b, sizeof b, "text entry at %ld claims %u bytes, more than %d", long(offset),
                 unsigned(len), TEXT_BUF_SIZE);
        return b;
    }
    // What remains after the offset and the length field: at offset 90 of 100 bytes, an entry may
    // claim 8 bytes at most.
    if (len > size - offset - 2) {
        snprintf(b, sizeof b, "text entry at %ld (%u bytes) runs past the end of %s (%lld bytes)",
                 long(offset), unsigned(len), txt.name().c_str(), size);
        return b;
    }
    // The result goes into the shared outbuffer and olength, so a caller must use or copy it
    // before the next entry is expanded.
    if (!expand_text(txt.stream(), offset)) {
        snprintf(b, sizeof b, "text entry at %ld (%u bytes) does not expand", long(offset),
                 unsigned(len));
        return b;
    }
    return "";
}

// Prints the problems of a check, at most LIMIT per file, and counts them all.
class reporter {
  public:
    static constexpr long LIMIT = 50;
    void operator()(const std::string &file, const std::string &where, const std::string &what) {
        // Counted before the limit is applied, so the total includes problems that are not
        // printed.
        total_++;
        long &n = per_file_[file];
        if (++n <= LIMIT) printf("%s%s: %s\n", file.c_str(), where.c_str(), what.c_str());
    }
    void problem(const std::string &file, const std::string &what) { (*this)(file, "", what); }
    void problem(const std::string &file, long long record, const std::string &what) {
        (*this)(file, " record " + std::to_string(record), what);
    }
    // Call it after the last check. A file with 73 problems has had 50 printed and gets a line for
    // the other 23; the return value counts all 73.
    long finish() {
        for (const auto &[file, n] : per_file_)
            if (n > LIMIT) printf("%s: %ld more problems not listed\n", file.c_str(), n - LIMIT);
        return total_;
    }

  private:
    long total_ = 0;
    std::map<std::string, long> per_file_;
};

std::string whole_records(long long size, size_t recsize) {
    return std::to_string(size) + " bytes is not a whole number of " + std::to_string(recsize) +
           "-byte records";
}

// Opens and sizes a record file for the check. False when it cannot be used;
// a missing file is reported only when required.
bool check_open(reporter &rep, board_file &f, size_t recsize, bool required, long long &count) {
    // count is 0 whenever this returns false, so callers may loop up to it without testing the
    // result.
    count = 0;
    if (!f.ok()) {
        if (!f.missing() || required)
            rep.problem(f.name(), f.missing() ? "missing" : "cannot be read: " + f.error());
        return false;
    }
    // A record size of 0 means the file has no fixed records: only its presence and readability
    // are checked, and the division below is avoided.
    if (recsize == 0) return true;
    // A cut record at the end is a problem but does not stop the check; the whole records before
    // it are still looked at.
    if (f.size() % (long long)recsize != 0) rep.problem(f.name(), whole_records(f.size(), recsize));
    count = f.records(recsize);
    if (count < 0) {
        rep.problem(f.name(), "more records than the board can count");
        count = 0;
        return false;
    }
    return true;
}

// Index record k (x) against header record k (h): a record of zeros, or each
// field that is not the header's; a number that is the next header's is said
// (an index shifted by one).
void check_index_record(reporter &rep, board_file &ptr, board_file &idx, long long k,
                        const messidx &x, const messptr &h) {
    char b[256];
    static const messidx zero{};
    // Reported once and left, since comparing the fields would add up to three more lines for the
    // same cause.
    if (memcmp(&x, &zero, sizeof x) == 0) {
        snprintf(b, sizeof b, "a record of zeros, but header record %lld is message %ld", k,
                 long(h.number));
        rep.problem(idx.name(), k, b);
        return;
    }
    // What the index record should hold is computed from the header, and each field is compared by
    // itself, so one record can give several problems.
    messidx want = index_of_header(h);
    if (x.number != want.number) {
        messptr next;
        // With index number 102, header number 101 and 102 in the next header, the message points
        // to the shift. At the last header there is no next record, the read fails and nothing is
        // added.
        bool shifted = ptr.record(k + 1, next) && next.number == x.number;
        snprintf(b, sizeof b, "number %ld, but header record %lld has %ld%s", long(x.number), k,
                 long(h.number), shifted ? " (the number of the next header)" : "");
        rep.problem(idx.name(), k, b);
    }
    if (x.fromcrc != want.fromcrc) {
        snprintf(b, sizeof b, "fromcrc %08X is not the CRC of the header's from (%08X)",
                 unsigned(x.fromcrc), unsigned(want.fromcrc));
        rep.problem(idx.name(), k, b);
    }
    if (x.tocrc != want.tocrc) {
        snprintf(b, sizeof b, "tocrc %08X is not the CRC of the header's to (%08X)",
                 unsigned(x.tocrc), unsigned(want.tocrc));
        rep.problem(idx.name(), k, b);
    }
}

// Record k's number must be above record k-1's: the board finds messages in
// both files by binary search.
void check_rising(reporter &rep, board_file &f, long long k, const char *what, int32_t number,
                  int32_t *prev) {
    // Equal numbers are reported too. The first record has no predecessor, so prev is ignored
    // there. Each number is compared with the one just before it: 5, 9, 3, 4 gives one problem, at
    // the 3.
    if (k > 1 && number <= *prev) {
        char b[128];
        snprintf(b, sizeof b, "%s %ld is not above the previous one, %ld", what, long(number),
                 long(*prev));
        rep.problem(f.name(), k, b);
    }
    *prev = number;
}

void check_conference(reporter &rep, const std::string &kestal, int conf, const messconf &mc,
                      long long &messages) {
    board_file ptr(kestal, conf_file(conf, "PTR"));
    board_file idx(kestal, conf_file(conf, "IDX"));
    board_file txt(kestal, conf_file(conf, "TXT"));
    long long np = 0, ni = 0;
    // Neither file is required: a conference with no messages may have none, and both counts are
    // then 0. If just one is missing while the other has records, the comparison below reports it.
    check_open(rep, ptr, sizeof(messptr), false, np);
    check_open(rep, idx, sizeof(messidx), false, ni);
    if (np != ni)
        rep.problem(idx.name(), std::to_string(ni) + " records, but " + ptr.name() + " has " +
                                    std::to_string(np));
    messages += np;

    long long unused = 0;
    // The text file is opened for checking only when there are headers to point into it; then it
    // must exist.
    bool have_txt = np > 0 && check_open(rep, txt, 0, true, unused);
    char b[256];
    int32_t prev = 0;
    for (long long k = 1; k <= np; k++) {
        messptr h;
        if (!ptr.record(k, h)) {
            rep.problem(ptr.name(), k, "cannot be read");
            break;
        }
        check_rising(rep, ptr, k, "message number", h.number, &prev);
        // mc is this conference's record in MCONF.DAT, so its highest is the limit for the header
        // numbers here.
        if (h.number > mc.highest) {
            snprintf(b, sizeof b,
                     "message number %ld is above the conference's highest, %ld (MWORK/MCONF.DAT "
                     "record %d)",
                     long(h.number), long(mc.highest), conf);
            rep.problem(ptr.name(), k, b);
        }
        // Headers beyond the end of the index have nothing to compare with; the differing counts
        // were reported above.
        if (k <= ni) {
            messidx x;
            if (!idx.record(k, x))
                rep.problem(idx.name(), k, "cannot be read");
            else
                check_index_record(rep, ptr, idx, k, x, h);
        }
        if (have_txt) {
            // This expands every message's text, which makes it the costly part of the check, but
            // it finds damage that offsets and lengths alone do not show.
            std::string why = entry_problem(txt, h.offset);
            if (!why.empty())
                rep.problem(ptr.name(), k, "message " + std::to_string(h.number) + ": " + why);
        }
    }
    // The index's own order, which the board's binary search relies on.
    int32_t iprev = 0;
    // A pass of its own, because the index can be longer than the header file and its order can be
    // wrong where the headers' order is right.
    for (long long k = 1; k <= ni; k++) {
        messidx x;
        if (!idx.record(k, x)) break;
        check_rising(rep, idx, k, "number", x.number, &iprev);
    }
}

void check_users(reporter &rep, const std::string &kestal, long long &users) {
    board_file dat(kestal, "MWORK/USERS.DAT");
    board_file uidx(kestal, "MWORK/USERS.IDX");
    long long nu = 0, nx = 0;
    check_open(rep, dat, sizeof(usedata), false, nu);
    // Set before the index is opened, so the summary has the user count even when the early return
    // below is taken.
    users = nu;
    if (!check_open(rep, uidx, sizeof(userindex), false, nx)) return;
    char b[256];
    uint32_t prev = 0;
    for (long long k = 1; k <= nx; k++) {
        userindex e;
        if (!uidx.record(k, e)) {
            rep.problem(uidx.name(), k, "cannot be read");
            break;
        }
        // Equal values are allowed, unlike message numbers, because different names can share a
        // CRC.
        if (k > 1 && e.crc < prev) {
            snprintf(b, sizeof b, "crc %08X is below the previous one, %08X (not sorted)",
                     unsigned(e.crc), unsigned(prev));
            rep.problem(uidx.name(), k, b);
        }
        prev = e.crc;
        // User records count from 1, so with 40 users both 0 and 41 are reported. If USERS.DAT is
        // missing, nu is 0 and every index entry is outside it.
        if (e.n < 1 || e.n > nu) {
            snprintf(b, sizeof b, "user record %d is outside %s (%lld records)", int(e.n),
                     dat.name().c_str(), nu);
            rep.problem(uidx.name(), k, b);
        }
    }
}

} // namespace

// The records a listing shows: a cut record at the end is said and left
// out; -1 (said) for more than the board can count.
long long listed_records(board_file &f, size_t recsize) {
    long long n = f.records(recsize);
    if (n < 0) {
        fprintf(stderr, "lobrax-inspect: %s has more records than the board can count\n",
                f.name().c_str());
        return -1;
    }
    // The warning goes to stderr, so the listing on stdout stays unmixed, and the whole records
    // are still shown.
    if (f.size() % (long long)recsize != 0)
        fprintf(stderr, "lobrax-inspect: %s: %s; the cut record is left out\n", f.name().c_str(),
                whole_records(f.size(), recsize).c_str());
    return n;
}

int cmd_confs(const std::string &kestal) {
    board_file mc(kestal, "MWORK/MCONF.DAT");
    if (!mc.ok()) return cannot_open(mc);
    long long n = listed_records(mc, sizeof(messconf));
    if (n < 0) return 1;
    printf("Conf  Highest  Messages  Netmail  Description\n");
    for (long long k = 1; k <= n; k++) {
        messconf r;
        if (!mc.record(k, r)) {
            fprintf(stderr, "lobrax-inspect: %s record %lld cannot be read\n", mc.name().c_str(),
                    k);
            return 1;
        }
        // A record's position in MCONF.DAT is its conference number, which names the header file.
        // A header file that cannot be opened shows as 0 messages.
        board_file ptr(kestal, conf_file(int(k), "PTR"));
        long long msgs = ptr.ok() ? ptr.records(sizeof(messptr)) : 0;
        printf("%4lld  %7ld  %8lld  %-7s  %s\n", k, long(r.highest), msgs, r.netmail ? "yes" : "no",
               shown(r.desc, sizeof r.desc).c_str());
    }
    return 0;
}

int cmd_msgs(const std::string &kestal, int conf) {
    board_file ptr(kestal, conf_file(conf, "PTR"));
    if (!ptr.ok()) {
        // A missing header file is not yet an error. If MCONF.DAT shows that the conference number
        // is too high, that is said; otherwise the conference is taken as empty. The file's size
        // is then 0, so only the heading is printed and the status is 0.
        if (!ptr.missing()) return cannot_open(ptr);
        board_file mc(kestal, "MWORK/MCONF.DAT");
        if (mc.ok() && conf > mc.records(sizeof(messconf))) {
            fprintf(stderr, "lobrax-inspect: no conference %d (%s holds %lld)\n", conf,
                    mc.name().c_str(), mc.records(sizeof(messconf)));
            return 1;
        }
    }
    long long n = listed_records(ptr, sizeof(messptr));
    if (n < 0) return 1;
    printf("Number  Date            Flags  %s  %s  Subject\n", pad("From", 30).c_str(),
           pad("To", 30).c_str());
    for (long long k = 1; k <= n; k++) {
        messptr h;
        if (!ptr.record(k, h)) {
            fprintf(stderr, "lobrax-inspect: %s record %lld cannot be read\n", ptr.name().c_str(),
                    k);
            return 1;
        }
        // Each flag has a fixed place with a dash when unset, so a private, deleted message shows
        // as P-D-.
        char flags[5] = {h.priv ? 'P' : '-', h.received ? 'R' : '-', h.deld ? 'D' : '-',
                         h.echo ? 'N' : '-', '\0'};
        printf("%6ld  %s  %s   %s  %s  %s\n", long(h.number),
               pad(shown(h.date, sizeof h.date), 14).c_str(), flags,
               pad(shown(h.from, sizeof h.from), 30).c_str(),
               pad(shown(h.to, sizeof h.to), 30).c_str(),
               shown(h.subject, sizeof h.subject).c_str());
    }
    return 0;
}

int cmd_text(const std::string &kestal, int conf, long number) {
    board_file ptr(kestal, conf_file(conf, "PTR"));
    if (!ptr.ok()) return cannot_open(ptr);
    long long n = ptr.records(sizeof(messptr));
    // Too many records for the board to count do not stop the search here; it is only capped.
    if (n < 0) n = INT32_MAX;
    messptr h;
    long long k = 1;
    // Searched from the start instead of by halves, so a message is also found where the numbers
    // are out of order. If a number occurs twice, the first record is shown.
    for (; k <= n; k++) {
        if (!ptr.record(k, h)) {
            // A failed read ends up as not found: k past n is what the test below looks for.
            k = n + 1;
            break;
        }
        if (h.number == number) break;
    }
    if (k > n) {
        fprintf(stderr, "lobrax-inspect: no message %ld in %s\n", number, ptr.name().c_str());
        return 1;
    }
    board_file txt(kestal, conf_file(conf, "TXT"));
    if (!txt.ok()) return cannot_open(txt);
    std::string why = entry_problem(txt, h.offset);
    // What a damaged entry still gave is shown before the complaint.
    std::string text(outbuffer, size_t(olength > 0 ? olength : 0));
    size_t start = 0;
    // Lines end at a NUL. Two in a row print an empty line, one at the very end adds none, and a
    // last line without a NUL is still printed.
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        printf("%s\n", cp437_to_utf8(std::string_view(text).substr(start, end - start)).c_str());
        start = end + 1;
    }
    if (!why.empty()) {
        fprintf(stderr, "lobrax-inspect: %s record %lld: %s\n", ptr.name().c_str(), k, why.c_str());
        return 1;
    }
    return 0;
}

int cmd_check(const std::string &kestal) {
    reporter rep;
    long long dummy = 0;
    {
        board_file sys(kestal, "SYSDAT1.DAT");
        // A longer file passes; only one too short to hold the system record is reported. The size
        // is compared only if the file could be opened.
        if (check_open(rep, sys, 0, true, dummy) && sys.size() < (long long)sizeof(systemdata1))
            rep.problem(sys.name(), std::to_string(sys.size()) + " bytes, short of the " +
                                        std::to_string(sizeof(systemdata1)) +
                                        "-byte system record");
    }
    long long nconf = 0, messages = 0, users = 0;
    {
        board_file mc(kestal, "MWORK/MCONF.DAT");
        // Without MCONF.DAT there is no list of conferences to go through, so none is checked, but
        // the user files still are.
        if (check_open(rep, mc, sizeof(messconf), true, nconf)) {
            for (long long c = 1; c <= nconf; c++) {
                messconf r;
                if (!mc.record(c, r)) {
                    rep.problem(mc.name(), c, "cannot be read");
                    break;
                }
                check_conference(rep, kestal, int(c), r, messages);
            }
        }
    }
    check_users(rep, kestal, users);
    // Prints the counts of unlisted problems first, so the summary on stderr comes after all the
    // details. The total decides the exit status.
    long problems = rep.finish();
    if (problems > 0) {
        fprintf(stderr, "lobrax-inspect: %ld problem%s found in %s\n", problems,
                problems == 1 ? "" : "s", kestal.c_str());
        return 1;
    }
    printf("Board OK: %lld conferences, %lld messages, %lld users\n", nconf, messages, users);
    return 0;
}

} // namespace inspect
