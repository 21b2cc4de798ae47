// What a fetch brought: a whole packet is a zip archive holding MESSAGES.DAT
// whose every entry reads back whole with its CRC right, whatever the hub
// answered. Anything else that came is a part: over FTP the hub may have
// deleted its packet once sent, so the part may be the only copy of its
// messages. The messages its MESSAGES.DAT holds whole are taken out of it
// (a deflated entry is expanded up to the cut) into a packet of their own.
//
// Map (doc/DESIGN.md): the packets of lobrax-call (a tool); libzip, zlib and
// the platform.
#include "lobrax_call.h"

#include "os.h"
#include "zip_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>
#include <zip.h>
#include <zlib.h>

namespace {

// As the import's unpacker: a packet expands to at most this in all.
constexpr uint64_t MAX_EXPANDED = uint64_t(256) << 20;
// Of a part, the bytes looked at: no packet the import takes is longer.
constexpr int64_t MAX_PART_READ = int64_t(257) << 20;
constexpr size_t BLOCK = 128; // of MESSAGES.DAT

uint32_t le16(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t le32(const unsigned char *p) {
    return le16(p) | le16(p + 2) << 16;
}

// One entry of a part as its local header and data give it.
struct part_entry {
    std::string name;
    std::string data;   // expanded, as far as it came
    bool ended = false; // all its data came
    bool whole = false; // and its CRC is right
};

// Expands raw deflate data as far as it goes; true when its end came.
bool inflate_cut(const unsigned char *in, size_t avail, std::string *out, size_t *used) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    z.next_in = const_cast<unsigned char *>(in);
    z.avail_in = uInt(std::min<size_t>(avail, 1u << 30));
    std::vector<unsigned char> buf(1 << 16);
    int r = Z_OK;
    while (r == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = uInt(buf.size());
        r = inflate(&z, Z_NO_FLUSH);
        out->append(reinterpret_cast<char *>(buf.data()), buf.size() - z.avail_out);
        if (out->size() > MAX_EXPANDED) r = Z_DATA_ERROR;
        if (r == Z_BUF_ERROR && z.avail_in == 0) break; // the cut
    }
    *used = size_t(z.total_in);
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

// The entries of a zip archive from its local headers on, as far as they came.
std::vector<part_entry> walk_part(const unsigned char *p, size_t n) {
    std::vector<part_entry> out;
    size_t at = 0;
    while (at + 30 <= n && le32(p + at) == 0x04034b50) {
        uint32_t flags = le16(p + at + 6), method = le16(p + at + 8), crc = le32(p + at + 14),
                 csize = le32(p + at + 18);
        size_t data = at + 30 + le16(p + at + 26) + le16(p + at + 28);
        if (data > n || (flags & 1)) break; // cut in its header, or encrypted
        part_entry e;
        e.name.assign(reinterpret_cast<const char *>(p + at + 30), le16(p + at + 26));
        // Sizes given after the data (flag 8) or in a zip64 field are not used:
        // a deflated entry says where it ends, a stored one is taken to the cut.
        bool sized = !((flags & 8) && csize == 0) && csize != 0xffffffffu;
        size_t avail = sized ? std::min<size_t>(csize, n - data) : n - data, used = 0;
        bool ended = false;
        if (method == 8) {
            ended = inflate_cut(p + data, avail, &e.data, &used);
        } else if (method == 0) {
            e.data.assign(reinterpret_cast<const char *>(p + data),
                          std::min<size_t>(avail, MAX_EXPANDED));
            used = e.data.size();
            ended = sized && used == csize;
        }
        size_t next = data + used;
        if (ended && (flags & 8)) { // the data descriptor, its signature optional
            bool sig = next + 4 <= n && le32(p + next) == 0x08074b50;
            size_t d = next + (sig ? 4 : 0);
            ended = d + 12 <= n;
            if (ended) crc = le32(p + d);
            next = d + 12;
        }
        e.ended = ended;
        e.whole = ended && uint32_t(crc32(0, reinterpret_cast<const Bytef *>(e.data.data()),
                                          uInt(e.data.size()))) == crc;
        out.push_back(std::move(e));
        if (!ended || (method != 0 && method != 8)) break;
        at = next;
    }
    return out;
}

// The bytes of MESSAGES.DAT up to the end of its last whole message, and
// how many messages that holds.
size_t whole_messages(const std::string &dat, int *count) {
    size_t end = BLOCK;
    *count = 0;
    while (end + BLOCK <= dat.size()) {
        const char *h = dat.data() + end + 116; // the message's count of blocks
        std::string field(h, 6);
        size_t first = field.find_first_not_of(' ');
        if (first == std::string::npos || !isdigit((unsigned char)field[first])) break;
        long blocks = atol(field.c_str() + first);
        if (blocks < 1 || end + size_t(blocks) * BLOCK > dat.size()) break;
        end += size_t(blocks) * BLOCK;
        ++*count;
    }
    return *count ? end : 0;
}

bool is_messages(const std::string &name) {
    return strcasecmp(name.c_str(), "MESSAGES.DAT") == 0;
}

// The salvaged entries as a zip archive written at temp and put in place
// as packet, a name nothing has.
bool write_salvage(const std::string &packet, const std::string &temp,
                   const std::vector<part_entry> &entries, size_t messages_end, std::string *why) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_t *z =
        os_zip_open(packet, temp, OS_ZIP_NEW_NAME, 0600, ZIP_CREATE | ZIP_TRUNCATE, nullptr, &ze);
    if (!z) {
        *why = std::string("cannot make a packet: ") + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return false;
    }
    zip_error_fini(&ze);
    bool ok = true;
    for (const auto &e : entries) {
        bool m = is_messages(e.name);
        if (!m && !e.whole) continue;
        zip_source_t *src =
            zip_source_buffer(z, e.data.data(), m ? messages_end : e.data.size(), 0);
        if (!src || zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
            if (src) zip_source_free(src);
            ok = false;
            break;
        }
    }
    if (ok && zip_close(z) == 0) return true;
    *why = "cannot write " + packet + ": " + zip_strerror(z);
    zip_discard(z);
    return false;
}

// Whether the file begins as a zip archive does, with a local header.
bool starts_as_zip(const std::string &path) {
    int64_t size;
    unsigned mode;
    int fd = os_open_read(path.c_str(), &size, &mode);
    if (fd < 0) return false;
    unsigned char sig[4] = {};
    long got = os_read_at(fd, sig, sizeof sig, 0);
    os_close_fd(fd);
    return got == 4 && le32(sig) == 0x04034b50;
}

} // namespace

std::string packet_problem(const std::string &path, int64_t size) {
    if (size == 0) return "the hub sent an empty file";
    zip_error_t ze;
    zip_error_init(&ze);
    zip_t *z = os_zip_open_read(path, ZIP_CHECKCONS, &ze);
    if (!z) {
        std::string why = starts_as_zip(path) ? "it is a zip archive cut short"
                                              : std::string("it is not a zip archive (") +
                                                    zip_error_strerror(&ze) + ")";
        zip_error_fini(&ze);
        return why;
    }
    bool found = false;
    uint64_t expanded = 0;
    std::string why;
    std::vector<char> buf(1 << 16);
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n && why.empty(); i++) {
        const char *name = zip_get_name(z, zip_uint64_t(i), 0);
        found = found || (name && is_messages(name));
        zip_file_t *f = zip_fopen_index(z, zip_uint64_t(i), 0);
        zip_int64_t got = f ? 1 : -1;
        while (f && (got = zip_fread(f, buf.data(), buf.size())) > 0 && expanded <= MAX_EXPANDED)
            expanded += uint64_t(got);
        if (got < 0)
            why = std::string("its entry ") + (name ? name : "?") + " is damaged (" +
                  (f ? zip_file_strerror(f) : zip_strerror(z)) + ")";
        else if (expanded > MAX_EXPANDED)
            why = "it expands to more than " + std::to_string(MAX_EXPANDED >> 20) +
                  " MiB, more than the import takes";
        if (f) zip_fclose(f);
    }
    zip_discard(z);
    if (!why.empty()) return why;
    return found ? "" : "the zip archive holds no MESSAGES.DAT";
}

int salvage_part(const std::string &part, const std::string &packet, const std::string &temp,
                 std::string *why) {
    int64_t size;
    unsigned mode;
    int fd = os_open_read(part.c_str(), &size, &mode);
    if (fd < 0) {
        *why = "cannot read " + part + ": " + strerror(errno);
        return -1;
    }
    std::vector<unsigned char> bytes(size_t(std::min(size, MAX_PART_READ)));
    long got = os_read_at(fd, bytes.data(), bytes.size(), 0);
    int e = errno;
    os_close_fd(fd);
    if (got < 0) {
        *why = "cannot read " + part + ": " + strerror(e);
        return -1;
    }
    std::vector<part_entry> entries = walk_part(bytes.data(), size_t(got));
    auto m = std::find_if(entries.begin(), entries.end(),
                          [](const part_entry &p) { return is_messages(p.name); });
    int count = 0;
    // A MESSAGES.DAT that came to its end with a wrong CRC is damaged: none of it is taken.
    bool damaged = m != entries.end() && m->ended && !m->whole;
    size_t end = m == entries.end() || damaged ? 0 : whole_messages(m->data, &count);
    if (count == 0) return 0;
    return write_salvage(packet, temp, entries, end, why) ? count : -1;
}
