// Small helpers shared by pkunzip.exe and pkzip.exe.
#pragma once

#include "os.h"

#include <string>
#include <string_view>
#include <zip.h>

namespace ziptool {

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

// Started by a Lobrax run, which hands over the lock it holds on its start
// directory (where the packet lies), a helper puts nothing in place once that
// run has ended: run_gone() says so. Started by hand, it never is. Whether it
// was started by a run.
inline bool watch_run(const std::string &archive) {
    size_t slash = archive.rfind('/');
    std::string dir = slash == std::string::npos ? "." : archive.substr(0, slash ? slash : 1);
    if (!os_inherited_lock(dir.c_str())) return false;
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

// zip_open(), but keeping the system's reason (e.g. "No such file or directory") in
// the message, which zip_open()'s bare error code loses.
inline zip_t *open_archive(const char *path, int flags, std::string &message) {
    zip_error_t error;
    zip_error_init(&error);
    zip_t *za = nullptr;
    if (zip_source_t *src = zip_source_file_create(path, 0, -1, &error)) {
        za = zip_open_from_source(src, flags, &error);
        if (!za) zip_source_free(src);
    }
    if (!za) message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return za;
}

} // namespace ziptool
