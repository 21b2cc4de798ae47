// Operating-system layer: the services the message base and the run driver
// need, on Linux/POSIX. The rest of the system speaks in the board's terms
// (DOS paths with backslashes, share flags, text mode); this layer maps them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Sharing modes as the board's processes pass them.
constexpr int SH_DENYWR = 32; // others may only read while this stream is open
constexpr int SH_DENYNO = 64; // others may read and write

// Retry policy for denied opens and refused locks: the product waits about a
// minute. Tests shorten it by assigning these, or for a whole program through
// the environment: LOBRAX_RETRY=<attempts>,<delay in ms> (read by os_init).
extern int os_retry_attempts;
extern unsigned os_retry_delay_ms;

// Records the start directory (programs are looked for there before PATH) and
// takes the retry policy from the environment.
void os_init();
const std::string &os_start_dir();

// Maps a path as the system forms it ("..\\DUPES.CRC", "/srv/bbs\\MWORK\\M0001.PTR")
// to the host's: backslashes become '/', and each component that exists is
// matched ignoring ASCII case (an exact match first). Missing components keep
// the name as formed, so a new file is created with that name.
std::string os_path(const char *path);

// Opens a stream with a sharing mode. Modes are those of fopen; "t" gives the
// board's text mode (CR LF read as one newline, Ctrl-Z ends the file, each
// newline written as CR LF). Returns null with errno EACCES when the open is
// denied by another open's sharing mode or by permissions (worth retrying),
// another errno for any other failure. A "w" open that is denied truncates nothing.
// "n" in mode refuses a link as the last component (errno ELOOP): for the work
// directory, whose files come from outside. Anything but a regular file is
// refused (errno EISDIR), a FIFO too, without waiting for a writer.
FILE *os_shared_open(const char *path, const char *mode, int shflg);

// Creates the file empty when no file has its name; an existing file is left
// as it is. 0 when it was created or was there already, else -1 with errno.
int os_create_new(const char *path);

// The two ways to write a file whole. The new file is written beside its
// target and then renamed into its place, so that a reader (or a run after a
// crash) finds the old file or the whole new one, never a part. The paths are
// host paths. The new file is always one of our own: what has its name (a
// leftover, a link planted there) is removed first, never written through or
// truncated; it is created exclusively (not following a link), private until
// its permission bits perm are set on the descriptor. It is put on the disk,
// renamed, and the rename put on the disk with target's directory.
//
// Replacing a file: os_replace_file writes n bytes of data so, renamed over
// target. Putting a new file in place without replacing one:
// os_place_new_file, the same with a rename that refuses an existing name
// (-1 with errno EEXIST then, target untouched). Either gives 0, or -1 with
// errno and temp removed. For a file written piece by piece, os_create_own
// opens the new file at temp for writing ("w", with "t" the board's text
// mode; null with errno), and os_put_in_place (over target) or
// os_put_new_in_place (never over one) does the rest (the stream is closed
// either way).
int os_replace_file(const std::string &target, const std::string &temp, const void *data, size_t n,
                    unsigned perm);
int os_place_new_file(const std::string &target, const std::string &temp, const void *data,
                      size_t n, unsigned perm);
FILE *os_create_own(const std::string &temp, const char *mode, unsigned perm);
int os_put_in_place(FILE *stream, const std::string &temp, const std::string &target);
int os_put_new_in_place(FILE *stream, const std::string &temp, const std::string &target);
// A move of a file that is whole already to another name in the same file
// system, by the same steps less the writing: the file put on the disk,
// renamed, the rename put on the disk with to's directory. os_move_new never
// over an existing name (-1 with errno EEXIST, nothing touched); os_move_over
// replaces what has the name (a link itself, never its target). 0, or -1
// with errno; from stays as it is on a failure.
int os_move_new(const char *from, const char *to);
int os_move_over(const char *from, const char *to);
// The permission bits a new file created with bits gets under the umask.
unsigned os_umasked(unsigned bits);
// The permission bits of the file at a host path, or fallback when there is none.
unsigned os_mode_or(const std::string &host_path, unsigned fallback);
// What has a host path's name in place of a regular file, the link itself
// when it is one ("a symbolic link", "a FIFO (named pipe)", "a directory",
// "a device", "a socket"); null for a regular file or when nothing is there.
const char *os_not_regular(const std::string &host_path);

// Whether something other than a directory has the host path's name (the
// link itself when it is one; *link then says so). False for a directory or
// when nothing is there.
bool os_not_dir(const std::string &host_path, bool *link);

// Whether this process may read the file at path (a board path), by its
// permissions alone: 0, or the errno of the refusal (EACCES; ENOENT when it
// is missing). Never opens it.
int os_read_access(const char *path);

// Removes the name at a host path as it is spelled: 0, or -1 with errno.
int os_unlink(const std::string &host_path);

// The host path of an open stream, for messages; "" when unknown.
std::string os_stream_path(FILE *stream);

// Takes an exclusive lock on the directory for as long as the process lives
// (released when it ends, however it ends). Never waits: false with errno
// EWOULDBLOCK when another process holds it, another errno when the
// directory cannot be opened. The programs os_run starts then hold it too:
// they inherit its descriptor, and LOBRAX_RUN_LOCK gives its number.
bool os_lock_directory(const char *path);

// Whether the process that started this one handed it a lock it really holds
// on the directory at host path host_dir: LOBRAX_RUN_LOCK names an open
// descriptor of a directory with the same device and inode, a lock attempt
// on a fresh open of host_dir fails with EWOULDBLOCK, and one on that
// descriptor succeeds (it is the holder's own open). The lock is then this
// process's as if it had taken it. Anything less (the variable set by hand,
// a descriptor of another directory or one without the lock) is false, and
// nothing is held.
bool os_inherited_lock(const char *host_dir);

// A watch on the process that started this one: os_watch_parent notes it,
// os_parent_gone says whether it has ended since (this process then has
// another parent). Never gone without a watch.
void os_watch_parent();
bool os_parent_gone();

// Whether sharing and region locks are in force. Always so on this platform.
bool os_sharing_installed();

// Whether the locks that sharing and region locks are built on (open file
// description locks) work here: one is taken and let go on the directory at
// host path dir. "" when they do, else why not, naming the cause: without
// them every open would wait out the retry policy and blame another program.
// A directory that cannot be opened is left to the code that uses it ("").
std::string os_lock_kind_problem(const char *dir);
// The same for the errno that such a lock attempt on dir ended with (0 when
// it worked).
std::string os_lock_kind_verdict(int err, const char *dir);

// Exclusive lock of [start, start+len) for the open stream; false when another
// open handle holds an overlapping range. Never waits.
bool os_lock(FILE *stream, uint32_t start, uint32_t len);
void os_unlock(FILE *stream, uint32_t start, uint32_t len);

// n bytes at pos of a binary stream's file, without moving the stream: the
// bytes moved (fewer at the end of the file or on an error), or -1.
long os_pread(FILE *stream, void *buf, size_t n, long pos);
// fread of n items of size bytes for a binary stream, whose place is here
// (as ftell gives it): one read there, then the stream moved past the whole
// items read. An unbuffered stream's own fread would fetch a byte a call.
// The items read; 0 when the stream cannot be moved.
size_t os_read_here(FILE *stream, void *buf, size_t size, size_t n, long here);
long os_pwrite(FILE *stream, const void *buf, size_t n, long pos);

// What identifies a file and its last change: device and inode, length and
// modification time, and whether it is a regular file. For a stream's file, or for the file at a
// host path (false when there is none).
struct os_file_stamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = -1, mtime_ns = 0;
    bool regular = false; // a regular file (not a directory, FIFO, device)
    bool same_file(const os_file_stamp &o) const { return dev == o.dev && ino == o.ino; }
    bool operator==(const os_file_stamp &o) const = default;
};
bool os_stamp(FILE *stream, os_file_stamp *out);
bool os_stamp_path(const std::string &host_path, os_file_stamp *out);

// A file appended to a line at a time (the hand-off): opened for appending,
// created when missing, never through a link (errno ELOOP) nor anything but
// a regular file (EISDIR). Its device and inode into *stamp, its last byte
// into *last ('\n' for an empty file). The descriptor (os_close_fd closes
// it), or -1 with errno.
int os_open_append(const char *path, os_file_stamp *stamp, char *last);
// Appends n bytes with one write, so that a kill leaves all or none: false
// with errno (ENOSPC for a write cut short).
bool os_append_fd(int fd, const void *data, size_t n);

// Length of the open file in bytes, or -1.
long os_filelength(FILE *stream);

// Past a file-size limit a write then fails (EFBIG), with the file's message,
// instead of the signal killing the process; programs it starts inherit it.
void os_size_limit_fails_writes();

// Notices of change, so that what is looked at on every record need not cost
// a system call each time. os_watch_file starts a watch of the file open as
// stream (os_watch_fd: as descriptor fd) and, when host_path is not empty,
// of that name in its directory; it gives the watch's number, or -1 when the
// system gives no notices. os_watch_fired says whether the watch has seen,
// since it started or since it last said so, what may have changed: the name
// renamed over, removed or created, its directory moved or removed; the open
// file renamed, removed or its attributes changed; with content, its bytes
// or length. Always true for -1. A notice is a reason to look with a real
// system call, never a finding; and a change made before the watch started
// is not seen, so the look that follows the start is made anyway.
int os_watch_file(FILE *stream, const std::string &host_path, bool content);
int os_watch_fd(int fd, const std::string &host_path, bool content);
bool os_watch_fired(int watch);
void os_unwatch(int watch);

void os_delay(unsigned ms);

// Current directory into buf; false when it does not fit or cannot be had.
bool os_getcwd(char *buf, size_t len);
int os_chdir(const char *path);
// Makes path current only when it is a directory itself, not a link to one:
// -1 with errno ENOTDIR for a link or a file, ENOENT when it is missing.
int os_enter_dir(const char *path);
int os_mkdir(const char *path);
int os_remove(const char *path);

// Removes the regular, non-hidden files and the links of the current
// directory (a link itself, never its target), and the temporaries the
// archive helpers leave when they are killed (".pkunzip-XXXXXX"); directories
// and other dot files stay. Failures are ignored.
void os_delete_plain_files();

// A stream over a copy of n bytes that lives in memory only (no name on any
// disk), readable and writable; null with errno.
FILE *os_memory_file(const void *data, size_t n);

// Runs a program by name ("reset.exe") with the given further arguments and
// waits for it. The program is looked for in the start directory, then in
// the directory of the running program (its installed helpers are there),
// then along the absolute entries of PATH; never in the current directory otherwise,
// since that may be the work directory holding a downloaded packet's files.
// Argument 0 is the name as given. It never outlives this process: it is
// killed (SIGKILL) when this process ends, and does not start at all when
// this process is gone by then. It holds this process's directory lock with
// it (see os_lock_directory). Result: the exit status, 128 + the signal
// number when it was killed, or -1 when it cannot be started (errno ENOENT
// when it is in none of the directories).
int os_run(const char *program, const std::vector<std::string> &args);
// Where os_run looks for programs, in order.
std::vector<std::string> os_program_dirs();

// Locks on a reserved area of the file, far beyond any data: one byte per key.
bool os_unit_lock(FILE *stream, uint32_t key);
void os_unit_unlock(FILE *stream, uint32_t key);

// ---- Files of the run's own (lobrax-call) -----------------------------------
// Descriptors here are the run's alone: nothing else uses these files while
// the start-directory lock is held.

// Opens a file to read; its length and mode bits into *size and *mode. The
// descriptor, or -1 with errno (EISDIR for anything but a regular file: a
// FIFO is refused without waiting for a writer).
int os_open_read(const char *path, int64_t *size, unsigned *mode);
// n bytes at pos: the bytes read (fewer only at the end), or -1 with errno.
long os_read_at(int fd, void *buf, size_t n, int64_t pos);
// 0, or -1 with errno (a write the disk refused at the last).
int os_close_fd(int fd);
// A new file at the host path, never one that exists (-1 with errno EEXIST
// then, nothing touched), nor through a link: the descriptor, to write.
int os_create_exclusive(const char *path, unsigned perm);
// The process may no longer be read by a debugger of the same user nor leave
// a core dump (it holds a password): false when that cannot be had.
bool os_not_dumpable();
// Empties a file of our own (os_create_own's) and goes back to its start.
bool os_empty_own(FILE *stream);
// Flushes the stream, puts what it wrote on the disk and closes it: 0, or -1
// with errno (closed either way), also when a write to it failed on the way
// (that write's errno), whether or not its caller looked.
int os_sync_close(FILE *stream);
// Names of the regular files in a directory (links and directories left out),
// in no order; false with errno when it cannot be read, to its end.
bool os_list_files(const char *dir, std::vector<std::string> *names);
// Makes sure path is a directory of its own: created when missing; -1 with
// errno ENOTDIR for a link or anything else in its place.
int os_ensure_dir(const char *path);
// Overwrites a secret in memory so that no copy stays behind in it.
void os_wipe(void *p, size_t n);

// ---- Time and the terminal --------------------------------------------------

// A clock that only goes forward, in seconds.
double os_seconds();
// The local date and time as YYYYMMDD-HHMMSS.
std::string os_local_stamp();
bool os_stdout_is_terminal();

// Whether this process runs as root in a directory (a host path) that
// belongs to another user: what it creates there would then be root's, and
// that user's later runs could not change it. The owner's uid into *uid and
// name into *name ("" when the system names none). False otherwise, and
// when the directory cannot be looked at.
bool os_root_in_foreign_dir(const char *dir, unsigned *uid, std::string *name);

// The directory of the running program, "" when it cannot be had.
std::string os_program_self_dir();

// Runs a program as os_run does, its standard output and error into *out.
int os_run_capture(const char *program, const std::vector<std::string> &args, std::string *out);

// ---- The seam for tests -----------------------------------------------------
// Every system call this layer makes on a file or a directory goes through a
// table of pointers, by name: "open", "close", "read", "write", "pread",
// "pwrite", "lseek", "fsync", "rename", "renameat2", "link", "linkat",
// "unlink", "mkdir", "ftruncate", "fchmod", "fstat", "statx", "stat", "lstat",
// "faccessat", "readlink", "fcntl" (its argument as a long), "flock",
// "opendir", "readdir", "closedir", "chdir", "getcwd"; each called with the system call's own
// arguments (open always with its mode). Streams move their bytes through it too. os_syscall_name
// gives the ith name (null past the last). os_syscall_set points one at fn
// (null: the system's again), os_syscall_get gives the one in use; false or
// null for a name not in the table. os_fault_inject makes the nth call of
// name from now (1: the next) fail with errno err without being made; the
// calls after it go to the entry that was in use, or fail too when
// persistent. os_fault_pending says whether a fault asked for has not come
// yet; os_fault_clear puts back the system's calls. os_record_start lists
// every call from then on with the path it is made on (the name given, or
// the file a descriptor is open on), until os_record_stop gives the list.
using os_syscall_fn = void (*)();
bool os_syscall_set(const char *name, os_syscall_fn fn);
os_syscall_fn os_syscall_get(const char *name);
const char *os_syscall_name(size_t i);
bool os_fault_inject(const char *name, long nth, int err, bool persistent = false);
bool os_fault_pending();
void os_fault_clear();
struct os_call_record {
    std::string call, path;
};
void os_record_start();
std::vector<os_call_record> os_record_stop();

// ---- Files the archive helpers write ----------------------------------------
// Host paths and descriptors of the helper's own files.

// Writes all n bytes, retrying cut writes: false with errno.
bool os_write_all(int fd, const void *data, size_t n);
// This process's number, for names of its own.
unsigned long os_process_id();
// Puts a descriptor's file on the disk. 0 or -1.
int os_sync_fd(int fd);
// Every name in a directory but "." and "..", in no order, nothing asked of
// the files (os_stamp_link asks); false with errno when it cannot be read,
// to its end.
bool os_list_names(const char *dir, std::vector<std::string> *names);
// What identifies the file at a host path, the link itself when it is one.
bool os_stamp_link(const std::string &host_path, os_file_stamp *out);
// A second name to for the file from names (a link from names followed): 0,
// or -1 with errno (EEXIST when to is taken).
int os_link(const char *from, const char *to);
// Opens a plain file to read, never through a link (errno ELOOP) nor anything
// but a regular file (EISDIR), what identifies it into *stamp: the
// descriptor, or -1 with errno.
int os_open_plain(const char *host_path, os_file_stamp *stamp);
// Lets this process open as many files at once as the system allows it.
void os_raise_open_files();
// The offset from UTC, in minutes east, of the local time given (year 1970
// on, month 1-12), by the system's time zone rules (TZ); 0 when the time
// cannot be placed.
int os_utc_offset_at(int year, int month, int day, int hour, int minute);
// The processors this process may run on (its affinity mask), at least 1.
unsigned os_usable_cpus();
