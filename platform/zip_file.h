// A zip archive that libzip reads and writes through this layer: the old
// archive read by pread on a descriptor of ours, the new one written as a new
// file of our own beside it and put in its place only whole, by one of the
// two ways of os.h. Nothing of either archive is held in memory but what
// libzip reads or writes at a time.
#pragma once

#include <string>

#include <zip.h>

// What the new archive may take the name of.
enum os_zip_way {
    // Renamed over the archive at target, whose entries it starts from
    // when there is one (os_put_in_place).
    OS_ZIP_REPLACE,
    // A name nothing has: target is never read, and the archive is not put
    // in place when something has its name by then (os_put_new_in_place).
    OS_ZIP_NEW_NAME,
    // Read only: nothing is ever written (open with ZIP_RDONLY).
    OS_ZIP_READ,
};

// Opens the archive at the host path target for libzip with the flags of
// zip_open (ZIP_CREATE for one that may not be there yet). zip_close then
// writes the new archive at the host path temp (its permission bits those
// of the archive it replaces, else perm), puts it on the disk, and gives it
// target's name; before that it asks still_wanted, when given, and fails
// with ZIP_ER_CANCELLED when it says no. On any failure of zip_close (and on
// zip_discard) the temporary is removed and target stays as it was; the
// errno of a failed step is in the archive's error; an archive left with
// no entries is refused so (ZIP_ER_OPNOTSUPP), never removed. Null with
// *error when the archive cannot be opened.
zip_t *os_zip_open(const std::string &target, const std::string &temp, os_zip_way way,
                   unsigned perm, int flags, bool (*still_wanted)(), zip_error_t *error);

// An archive at the host path only read (flags of zip_open, ZIP_RDONLY
// implied): null with *error, ZIP_ER_NOENT when there is none, the system's
// reason in ZIP_ER_OPEN when it cannot be opened.
zip_t *os_zip_open_read(const std::string &path, int flags, zip_error_t *error);
