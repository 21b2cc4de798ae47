// Share-aware streams: every open, record read and record write of a data file
// goes through here, so that the board's node processes and this program can
// use the same files at the same time.
//
// Map (doc/DESIGN.md): streams (SFILES); they call the leaves and the platform.
#pragma once
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

int IsShare();
// Opens with a sharing mode, retrying while access is denied. Null on give-up
// or at once for any other failure (e.g. the file does not exist).
FILE *fsopen(const char *filename, const char *mode, int shflg);
// Opens an existing file "r+b", or creates it empty when it does not exist.
// Never truncates: an open that stays denied gives null (errno EACCES) and
// leaves the file as it was. nofollow: a link in its place is refused (ELOOP).
FILE *fsopen_or_create(const char *filename, int shflg, bool nofollow = false);
// Read or write n items of size bytes at the current position, with exactly
// that byte range locked for the transfer. 0 on give-up, with nothing moved.
unsigned fsread(void *ptr, uint16_t size, uint16_t n, FILE *stream);
unsigned fswrite(const void *ptr, uint16_t size, uint16_t n, FILE *stream);
// The same at a given offset, without moving the stream (binary streams):
// the transfer a record accessor makes, in three calls.
unsigned fsread_at(void *ptr, uint32_t size, uint32_t n, long pos, FILE *stream);
unsigned fswrite_at(const void *ptr, uint32_t size, uint32_t n, long pos, FILE *stream);
// Reads n bytes at pos into buf, lets change(buf, arg) alter them and writes
// them back, with the range locked from before the read to after the write,
// so that no process honouring record locks reads or writes in between.
// FS_READ_FAILED (nothing written) when the lock is not had or the read
// fails, FS_SHORT (nothing written) when the file ends before pos + n,
// FS_WRITE_FAILED when the write fails.
enum { FS_UPDATED = 0, FS_READ_FAILED = 1, FS_WRITE_FAILED = 2, FS_SHORT = 3 };
int fsupdate_at(void *buf, uint32_t n, long pos, FILE *stream, void (*change)(void *buf, void *arg),
                void *arg);
// A write at an offset to a file that only the run holding the start-directory
// lock uses (its own bookkeeping, never a board file): no range is locked,
// since no other process reads it meanwhile. True when all of it went out.
bool fswrite_own_at(const void *ptr, uint32_t n, long pos, FILE *stream);
// Closes a stream once what was written through it is on the disk: 0, or -1
// with errno (closed either way).
int fsclose_synced(FILE *stream);
// The whole of a file that only the run holding the start-directory lock
// uses, opened with a binary mode ("rb", or "rbn" never through a link) and
// read at once into *text: 1, 0 when there is none, -1 with errno (EFBIG when
// it holds more than limit bytes; *text is then empty).
int fsread_own_whole(const char *path, const char *mode, std::string *text,
                     size_t limit = SIZE_MAX);
// The whole file locked around one line or character operation.
char *fsgets(char *s, int n, FILE *stream);
int fsgetc(FILE *stream);
int fsputc(int c, FILE *stream);
int fsputs(const char *s, FILE *stream);
// Formatted write, neither locked nor retried.
int fsprintf(FILE *stream, const char *f, ...) __attribute__((format(printf, 2, 3)));

// Longer units of work: a read-change-write or a count-then-append held as one
// unit against every other process that uses this layer. A unit is named by a
// key within one file (for a record, its offset) and is locked apart from the
// data bytes, so the transfers inside it lock and unlock their ranges as usual.
// fsunit_lock retries as the transfers do; false on give-up.
bool fsunit_lock(FILE *stream, uint32_t key);
void fsunit_unlock(FILE *stream, uint32_t key);

// Runs attempt(arg) under the retry policy until it returns true; false on
// give-up. A long wait is said once, naming what.
bool fsretry(bool (*attempt)(void *), void *arg, const char *what);

// The lock that keeps one run at a time in the start directory (the current
// directory): 0 once held, EWOULDBLOCK when another run still holds it after
// the retry window, another errno when it cannot be taken at all.
int fslock_start_dir();
// The start directory taken as a program's own, in the order every program
// takes it: root refused in another user's directory, the kernel's locks
// checked, the run lock taken (or the one a starting run hands over, proved),
// then each of own_files (names in it) refused unless plain or absent. "" once
// held; else what stops the program, which then changes nothing.
std::string fsclaim_start_dir(const char *program, std::initializer_list<std::string> own_files);
