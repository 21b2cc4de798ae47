// Small helpers shared by pkunzip.exe and pkzip.exe.
// Map (doc/DESIGN.md): tools; the platform layer and libzip only.
#pragma once

#include "os.h"
#include "zip_file.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <zip.h>

namespace ziptool {

// --help or -h, and --version, given alone: the text printed and true.
inline bool help_or_version(int argc, char **argv, const char *help, const char *program) {
    if (argc != 2) return false;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::printf("%s", help);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (Lobrax) " LOBRAX_VERSION "\n", program);
        return true;
    }
    return false;
}

// Entry names are compared as the board's file system compares file names: ASCII
// letters without regard to case, every other byte exactly.
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Why `name` cannot be a plain file directly in the current directory, or an empty
// string if it can. Packets come from outside, so anything that could reach another
// directory, or that no other system could create, is refused.
inline std::string bad_name_reason(std::string_view name) {
    if (name.empty()) return "has an empty name";
    for (unsigned char c : name) {
        if (c == '/' || c == '\\') return "has a directory part";
        if (c == ':') return "names a drive or stream";
        if (c < 0x20 || c == 0x7f) return "has a control character in its name";
    }
    if (name == "." || name == "..") return "is a directory reference";
    if (name.front() == '.') return "has a hidden name";
    return {};
}

// The directory that holds path.
inline std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A hidden name of this process's own: prefix and six letters and digits
// spelling v, which the run's clean-up knows as a helper's leftover.
inline std::string hidden_name(const char *prefix, unsigned long v) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = prefix;
    v %= 2176782336ul; // 36 to the 6th
    for (int k = 0; k < 6; k++, v /= 36) name += digits[v % 36];
    return name;
}

// Started by a Lobrax run, which hands over the lock it holds on its start
// directory (where the packet lies), a helper puts nothing in place once that
// run has ended: run_gone() says so. Started by hand, it never is. Whether it
// was started by a run.
inline bool watch_run(const std::string &archive) {
    if (!os_inherited_lock(directory_of(archive).c_str())) return false;
    os_watch_parent();
    return true;
}

inline bool run_gone() {
    return os_parent_gone();
}

constexpr char kRunGone[] = "the Lobrax run that started it has ended";

inline std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// zip_open() through the platform, keeping the system's reason (e.g. "No such
// file or directory") in the message, which zip_open()'s bare error code loses.
inline zip_t *open_archive(const char *path, int flags, std::string &message) {
    zip_error_t error;
    zip_error_init(&error);
    zip_t *za = os_zip_open_read(path, flags, &error);
    if (!za) message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return za;
}

// Why a file that libzip cannot open as an archive is no zip packet, with
// what to do, when its bytes tell: empty, a zip cut short, a bare QWK
// message file, or an archive of another kind (by its magic bytes). Empty
// when they tell nothing.
inline std::string not_a_zip_reason(const char *path) {
    int64_t size = 0;
    unsigned mode = 0;
    int fd = os_open_read(path, &size, &mode);
    if (fd < 0) return {};
    unsigned char head[256] = {};
    long read = os_read_at(fd, head, sizeof head, 0);
    size_t got = read > 0 ? size_t(read) : 0;
    // The end record lies in the last 22 bytes, or before a comment of at most 64 KiB.
    int64_t from = size > 65557 ? size - 65557 : 0;
    std::string tail(size_t(size - from), '\0');
    long back = os_read_at(fd, tail.data(), tail.size(), from);
    tail.resize(back > 0 ? size_t(back) : 0);
    os_close_fd(fd);

    std::string name = path;
    if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    if (size == 0)
        return "the file is empty (0 bytes): the download did not arrive. Fetch the packet "
               "again.";
    if (got >= 4 && std::memcmp(head, "PK\x03\x04", 4) == 0 &&
        tail.find("PK\x05\x06") == std::string::npos)
        return "a zip archive cut short: its end record is missing (the download was cut "
               "off). Fetch the packet again.";
    // The QWK header test on the second 128-byte block: '-' in its date, ':' in its time.
    if (got >= 256 && head[128 + 10] == '-' && head[128 + 18] == ':')
        return "not archived: it is a bare QWK message file (MESSAGES.DAT). Zip it under the "
               "packet's name (mv " +
               name + " MESSAGES.DAT && zip " + name + " MESSAGES.DAT) and run again.";
    struct kind {
        const char *name;
        size_t at;
        const char *magic;
        size_t len;
    };
    static const kind kinds[] = {
        {"an ARJ", 0, "\x60\xEA", 2},         {"a RAR", 0, "Rar!\x1A\x07", 6},
        {"a 7z", 0, "7z\xBC\xAF\x27\x1C", 6}, {"a gzip", 0, "\x1F\x8B", 2},
        {"a ZOO", 20, "\xDC\xA7\xC4\xFD", 4},
    };
    std::string format;
    for (const kind &k : kinds)
        if (got >= k.at + k.len && std::memcmp(head + k.at, k.magic, k.len) == 0) format = k.name;
    // LHA/LZH: a method such as "-lh5-" or "-lz4-" after the header's size and checksum.
    if (got >= 7 && head[2] == '-' && head[3] == 'l' && (head[4] == 'h' || head[4] == 'z') &&
        head[6] == '-')
        format = "an LHA (LZH)";
    if (format.empty()) return {};
    return format + " archive, not a zip: Lobrax reads only zip packets. Unpack it with a " +
           "tool for that format and zip its files under the packet's name, or ask the hub " +
           "to send zip packets.";
}

} // namespace ziptool
