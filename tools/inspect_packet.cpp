// lobrax-inspect packet: the messages of a QWK or reply packet, from the zip
// itself or from its block file.
#include "inspect.h"

#include "lobrax.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

namespace inspect {

namespace {

// No real packet's message file comes near this; a claim beyond it is refused
// rather than read into memory.
constexpr uint64_t MAX_PACKET = uint64_t(256) << 20;

bool iequals_tail(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++) {
        char a = s[s.size() - n + i], b = tail[i];
        if (a >= 'a' && a <= 'z') a = char(a - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

bool fail(const std::string &msg) {
    fprintf(stderr, "lobrax-inspect: %s\n", msg.c_str());
    return false;
}

bool read_plain(const std::string &file, std::string &data) {
    FILE *f = fopen(file.c_str(), "rb");
    if (!f) return fail("cannot open " + file + ": " + strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE *)> guard(f, fclose);
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(file + " is not a regular file");
    if (uint64_t(st.st_size) > MAX_PACKET)
        return fail(file + " is larger than any packet (" + std::to_string(st.st_size) + " bytes)");
    data.resize(size_t(st.st_size));
    size_t got = data.empty() ? 0 : fread(data.data(), 1, data.size(), f);
    if (got != data.size()) return fail("cannot read " + file);
    return true;
}

// The message file inside a packet: MESSAGES.DAT, else an <ID>.MSG, named in
// the archive's top directory in any case.
bool read_zipped(const std::string &file, std::string &data, std::string &entry) {
    int err = 0;
    zip_t *za = zip_open(file.c_str(), ZIP_RDONLY, &err);
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        std::string why = zip_error_strerror(&e);
        zip_error_fini(&e);
        return fail(file + " is not a readable zip archive: " + why);
    }
    std::unique_ptr<zip_t, void (*)(zip_t *)> guard(za, zip_discard);
    zip_int64_t n = zip_get_num_entries(za, 0);
    zip_int64_t found = -1;
    for (int pass = 0; pass < 2 && found < 0; pass++) {
        for (zip_int64_t i = 0; i < n && found < 0; i++) {
            const char *name = zip_get_name(za, zip_uint64_t(i), 0);
            if (!name) continue;
            std::string s(name);
            if (s.find('/') != std::string::npos || s.find('\\') != std::string::npos) continue;
            bool hit = pass == 0 ? s.size() == 12 && iequals_tail(s, "MESSAGES.DAT")
                                 : s.size() > 4 && iequals_tail(s, ".MSG");
            if (hit) {
                found = i;
                entry = s;
            }
        }
    }
    if (found < 0) return fail(file + " holds neither MESSAGES.DAT nor an <ID>.MSG");
    zip_stat_t st;
    if (zip_stat_index(za, zip_uint64_t(found), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > MAX_PACKET)
        return fail(entry + " in " + file + " claims " + std::to_string(st.size) +
                    " bytes, larger than any packet");
    zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(found), 0);
    if (!zf) return fail("cannot read " + entry + " in " + file + ": " + zip_strerror(za));
    std::vector<char> buf(65536);
    data.clear();
    for (;;) {
        zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
        if (got < 0) {
            std::string why = zip_file_strerror(zf);
            zip_fclose(zf);
            return fail("cannot read " + entry + " in " + file + ": " + why);
        }
        if (got == 0) break;
        if (data.size() + uint64_t(got) > MAX_PACKET) {
            zip_fclose(zf);
            return fail(entry + " in " + file + " expands beyond any packet");
        }
        data.append(buf.data(), size_t(got));
    }
    zip_fclose(zf);
    return true;
}

std::string trimmed(const char *p, size_t n) {
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) n--;
    return cp437_to_utf8(std::string_view(p, n));
}

std::string pad(const std::string &s, size_t width) {
    size_t chars = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) chars++;
    return chars >= width ? s : s + std::string(width - chars, ' ');
}

// The Blocks field: a decimal count, space-filled (or NUL-filled); -1 if not.
long block_count(const char *p, size_t n) {
    size_t i = 0;
    while (i < n && p[i] == ' ') i++;
    long v = 0;
    size_t digits = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++, digits++) v = v * 10 + (p[i] - '0');
    for (; i < n; i++)
        if (p[i] != ' ' && p[i] != '\0') return -1;
    return digits == 0 || v < 1 ? -1 : v;
}

void print_text(const char *p, size_t n) {
    size_t start = 0;
    while (start < n) {
        const void *e = memchr(p + start, '\xE3', n - start);
        size_t end = e ? size_t(static_cast<const char *>(e) - p) : n;
        std::string line = e ? cp437_to_utf8(std::string_view(p + start, end - start))
                             : trimmed(p + start, end - start); // the fill after the last line
        if (e || !line.empty()) printf("%s%s\n", line.empty() ? "" : "    ", line.c_str());
        start = end + 1;
    }
}

} // namespace

bool read_packet(const std::string &file, std::string &data, std::string &what) {
    std::string entry;
    FILE *probe = fopen(file.c_str(), "rb");
    char magic[2] = {0, 0};
    bool zipped = false;
    if (probe) {
        zipped = fread(magic, 1, 2, probe) == 2 && magic[0] == 'P' && magic[1] == 'K';
        fclose(probe);
    }
    if (!(zipped ? read_zipped(file, data, entry) : read_plain(file, data))) return false;
    what = zipped ? entry + " in " + file : file;
    return true;
}

long packet_message_count(const std::string &data) {
    long count = 0;
    for (long i = 1, nblocks = long(data.size() / 128); i < nblocks; count++) {
        PCB12_Header h;
        memcpy(&h, data.data() + size_t(i) * 128, sizeof h);
        long blocks = block_count(h.Blocks, sizeof h.Blocks);
        if (blocks < 0) break;
        i += blocks;
    }
    return count;
}

int cmd_packet(const std::string &file, bool with_text) {
    std::string data, what;
    if (!read_packet(file, data, what)) return 1;

    int problems = 0;
    auto problem = [&](const std::string &msg) {
        fprintf(stderr, "lobrax-inspect: %s: %s\n", what.c_str(), msg.c_str());
        problems++;
    };
    if (data.size() < 128) {
        problem("shorter than its opening block (" + std::to_string(data.size()) + " bytes)");
        return 1;
    }
    const long nblocks = long(data.size() / 128);
    if (data.size() % 128 != 0)
        problem(std::to_string(data.size()) + " bytes is not a whole number of 128-byte blocks");
    printf("%s: opening block \"%s\"\n", what.c_str(), trimmed(data.data(), 128).c_str());
    printf("Conf  St  Number   Date      Time   %s  %s  %s  Blocks\n", pad("To", 25).c_str(),
           pad("From", 25).c_str(), pad("Subject", 25).c_str());

    long count = 0;
    for (long i = 1; i < nblocks;) {
        PCB12_Header h;
        memcpy(&h, data.data() + size_t(i) * 128, sizeof h);
        long blocks = block_count(h.Blocks, sizeof h.Blocks);
        if (blocks < 0) {
            problem("block " + std::to_string(i + 1) + " is no message header (block count \"" +
                    trimmed(h.Blocks, sizeof h.Blocks) + "\")");
            break;
        }
        std::string status = cp437_to_utf8(std::string_view(&h.Protected, 1));
        char alive[32] = "";
        if (h.Alive != 0xE1) snprintf(alive, sizeof alive, "  (alive byte %02X)", h.Alive);
        printf("%4d  %s   %s  %s  %s  %s  %s  %s  %6ld%s\n", int(h.Conf), status.c_str(),
               pad(trimmed(h.MsgNumber, sizeof h.MsgNumber), 7).c_str(),
               pad(trimmed(h.Date, sizeof h.Date), 8).c_str(),
               pad(trimmed(h.Time, sizeof h.Time), 5).c_str(),
               pad(trimmed(h.To, sizeof h.To), 25).c_str(),
               pad(trimmed(h.From, sizeof h.From), 25).c_str(),
               pad(trimmed(h.Subj, sizeof h.Subj), 25).c_str(), blocks, alive);
        count++;
        long left = nblocks - i;
        if (blocks > left) {
            problem("message at block " + std::to_string(i + 1) + " claims " +
                    std::to_string(blocks) + " blocks, but only " + std::to_string(left) +
                    " are left");
            if (with_text) print_text(data.data() + size_t(i + 1) * 128, size_t(left - 1) * 128);
            break;
        }
        if (with_text) print_text(data.data() + size_t(i + 1) * 128, size_t(blocks - 1) * 128);
        i += blocks;
    }
    printf("%ld message%s\n", count, count == 1 ? "" : "s");
    return problems ? 1 : 0;
}

} // namespace inspect
