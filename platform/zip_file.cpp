// The libzip source of zip_file.h: every read and write of it goes through
// os.h, so the seam for tests reaches it as it reaches any other file.

#include "zip_file.h"

#include "os.h"

#include <cerrno>
#include <cstdio>

namespace {

struct archive_file {
    std::string target, temp;
    os_zip_way way;
    unsigned perm;
    bool (*still_wanted)();
    int fd = -1; // the old archive; -1 when there is none
    int64_t size = 0;
    int64_t at = 0;      // where the next read starts
    FILE *out = nullptr; // the new archive while it is written
    zip_error_t error = {};
};

zip_int64_t failed(archive_file &z, int code, int sys) {
    zip_error_set(&z.error, code, sys);
    return -1;
}

// The new archive is not put in place: the temporary goes.
void drop_new(archive_file &z) {
    if (!z.out) return;
    std::fclose(z.out);
    z.out = nullptr;
    os_unlink(z.temp);
}

zip_int64_t read_old(archive_file &z, void *data, zip_uint64_t len) {
    if (z.fd < 0) return 0;
    long n = os_read_at(z.fd, data, size_t(len), z.at);
    if (n < 0) return failed(z, ZIP_ER_READ, errno);
    z.at += n;
    return n;
}

zip_int64_t stat_old(archive_file &z, void *data, zip_uint64_t len) {
    zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &z.error);
    if (!st) return -1;
    // How libzip's own file source says that there is no archive yet.
    if (z.fd < 0) return failed(z, ZIP_ER_READ, ENOENT);
    zip_stat_init(st);
    st->valid = ZIP_STAT_SIZE;
    st->size = zip_uint64_t(z.size);
    return sizeof *st;
}

zip_int64_t seek_new(archive_file &z, void *data, zip_uint64_t len) {
    auto *args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &z.error);
    if (!args) return -1;
    errno = 0;
    if (fseeko(z.out, off_t(args->offset), args->whence) != 0)
        return failed(z, ZIP_ER_SEEK, errno ? errno : EINVAL);
    return 0;
}

zip_int64_t write_new(archive_file &z, const void *data, zip_uint64_t len) {
    errno = 0;
    if (len && std::fwrite(data, 1, size_t(len), z.out) != size_t(len))
        return failed(z, ZIP_ER_WRITE, errno ? errno : EIO);
    return zip_int64_t(len);
}

// The new archive on the disk under target's name, if it is still wanted.
zip_int64_t commit_new(archive_file &z) {
    if (z.still_wanted && !z.still_wanted()) {
        drop_new(z);
        return failed(z, ZIP_ER_CANCELLED, 0);
    }
    FILE *out = z.out;
    z.out = nullptr; // closed and, on a failure, removed either way
    int r = z.way == OS_ZIP_REPLACE ? os_put_in_place(out, z.temp, z.target)
                                    : os_put_new_in_place(out, z.temp, z.target);
    return r == 0 ? 0 : failed(z, ZIP_ER_WRITE, errno);
}

zip_int64_t write_command(archive_file &z, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
    case ZIP_SOURCE_BEGIN_WRITE:
        drop_new(z);
        z.out = os_create_own(z.temp, "wb", z.perm);
        return z.out ? 0 : failed(z, ZIP_ER_TMPOPEN, errno);
    case ZIP_SOURCE_WRITE:
        return write_new(z, data, len);
    case ZIP_SOURCE_SEEK_WRITE:
        return seek_new(z, data, len);
    case ZIP_SOURCE_TELL_WRITE: {
        off_t at = ftello(z.out);
        return at < 0 ? failed(z, ZIP_ER_TELL, errno) : zip_int64_t(at);
    }
    case ZIP_SOURCE_COMMIT_WRITE:
        return commit_new(z);
    case ZIP_SOURCE_ROLLBACK_WRITE:
        drop_new(z);
        return 0;
    default: // ZIP_SOURCE_REMOVE: an archive left without entries is never removed here
        return failed(z, ZIP_ER_OPNOTSUPP, 0);
    }
}

zip_int64_t archive_command(void *state, void *data, zip_uint64_t len, zip_source_cmd_t cmd) {
    archive_file &z = *static_cast<archive_file *>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        z.at = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return read_old(z, data, len);
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT:
        return stat_old(z, data, len);
    case ZIP_SOURCE_SEEK: {
        zip_int64_t at = zip_source_seek_compute_offset(zip_uint64_t(z.at), zip_uint64_t(z.size),
                                                        data, len, &z.error);
        if (at < 0) return -1;
        z.at = at;
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return z.at;
    case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&z.error, data, len);
    case ZIP_SOURCE_FREE:
        drop_new(z);
        if (z.fd >= 0) os_close_fd(z.fd);
        zip_error_fini(&z.error);
        delete &z;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // Read only, libzip then opens it so; and an empty file is no
        // archive, as libzip's own file source says.
        if (z.way == OS_ZIP_READ)
            return zip_source_make_command_bitmap(
                ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, -1);
    default:
        return write_command(z, data, len, cmd);
    }
}

// An archive_file no source owns yet (it would free it with ZIP_SOURCE_FREE).
void free_unsourced(archive_file *z) {
    if (z->fd >= 0) os_close_fd(z->fd);
    zip_error_fini(&z->error);
    delete z;
}

} // namespace

zip_t *os_zip_open(const std::string &target, const std::string &temp, os_zip_way way,
                   unsigned perm, int flags, bool (*still_wanted)(), zip_error_t *error) {
    auto *z = new archive_file{target, temp, way, perm, still_wanted};
    zip_error_init(&z->error);
    if (way != OS_ZIP_NEW_NAME) {
        unsigned mode = 0;
        z->fd = os_open_read(target.c_str(), &z->size, &mode);
        if (z->fd >= 0) {
            z->perm = mode;
        } else if (errno != ENOENT || way == OS_ZIP_READ) {
            if (errno == ENOENT)
                zip_error_set(error, ZIP_ER_NOENT, 0);
            else
                zip_error_set(error, ZIP_ER_OPEN, errno);
            free_unsourced(z);
            return nullptr;
        }
    }
    zip_source_t *src = zip_source_function_create(archive_command, z, error);
    if (!src) {
        free_unsourced(z);
        return nullptr;
    }
    zip_t *za = zip_open_from_source(src, flags, error);
    if (!za) zip_source_free(src); // and z with it
    return za;
}

zip_t *os_zip_open_read(const std::string &path, int flags, zip_error_t *error) {
    return os_zip_open(path, "", OS_ZIP_READ, 0, flags | ZIP_RDONLY, nullptr, error);
}
