// lobrax-inspect packet: the messages of a QWK or reply packet, from the zip
// itself or from its block file.
//
// Map (doc/DESIGN.md): a tool; calls the flows, the records and below.
#include "inspect.h"

#include "flows.h"
#include "os.h"
#include "zip_file.h"
#include "qwk_blocks.h"
#include "qwk_ext.h"
#include "run_context.h"
#include "umess.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>
#include <zip.h>

namespace inspect {

namespace {

// No real packet's message file comes near this; a claim beyond it is refused
// rather than read into memory.
constexpr uint64_t MAX_PACKET = uint64_t(256) << 20;

// Only s is folded to upper case, and only its ASCII letters, so tail must be given in upper case.
// A string shorter than the tail does not match.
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

// Returns false in every case, so that a reader can say the problem and give up in one statement.
bool fail(const std::string &msg) {
    fprintf(stderr, "lobrax-inspect: %s\n", msg.c_str());
    return false;
}

// Reads a whole file into data, or says why not and returns false. The size is checked before data
// is resized, so that a huge file costs no memory.
bool read_plain(const std::string &file, std::string &data) {
    int64_t size = 0;
    unsigned mode = 0;
    int fd = os_open_read(file.c_str(), &size, &mode);
    if (fd < 0 && errno == EISDIR) return fail(file + " is not a regular file");
    if (fd < 0) return fail("cannot open " + file + ": " + strerror(errno));
    bool ok = uint64_t(size) <= MAX_PACKET;
    if (ok) {
        data.resize(size_t(size));
        // A short read counts as a failure: data would otherwise end in the zero bytes that resize
        // put there.
        ok = os_read_at(fd, data.data(), data.size(), 0) == long(data.size());
    }
    // Closed before the results are looked at, so that neither failure return below leaks the
    // descriptor.
    os_close_fd(fd);
    if (uint64_t(size) > MAX_PACKET)
        return fail(file + " is larger than any packet (" + std::to_string(size) + " bytes)");
    if (!ok) return fail("cannot read " + file);
    return true;
}

// Unpacks one entry into memory under two limits: the size the archive claims, checked before
// anything is unpacked, and the bytes that really come out, since the claim may be absent or
// wrong.
bool read_member(zip_t *za, zip_int64_t index, const std::string &file, const std::string &entry,
                 std::string &data) {
    zip_stat_t st;
    if (zip_stat_index(za, zip_uint64_t(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > MAX_PACKET)
        return fail(entry + " in " + file + " claims " + std::to_string(st.size) +
                    " bytes, larger than any packet");
    zip_file_t *zf = zip_fopen_index(za, zip_uint64_t(index), 0);
    if (!zf) return fail("cannot read " + entry + " in " + file + ": " + zip_strerror(za));
    std::vector<char> buf(65536);
    data.clear();
    for (;;) {
        zip_int64_t got = zip_fread(zf, buf.data(), buf.size());
        if (got < 0) {
            // Copied before zip_fclose, because the message belongs to the open entry and goes
            // with it.
            std::string why = zip_file_strerror(zf);
            zip_fclose(zf);
            return fail("cannot read " + entry + " in " + file + ": " + why);
        }
        if (got == 0) break;
        // Tested before the append, so data never grows past MAX_PACKET, whatever the entry
        // expands to.
        if (data.size() + uint64_t(got) > MAX_PACKET) {
            zip_fclose(zf);
            return fail(entry + " in " + file + " expands beyond any packet");
        }
        data.append(buf.data(), size_t(got));
    }
    zip_fclose(zf);
    return true;
}

// The message file inside a packet: MESSAGES.DAT, else an <ID>.MSG, named in
// the archive's top directory in any case; and its HEADERS.DAT, if any.
bool read_zipped(const std::string &file, std::string &data, std::string &entry,
                 std::string &headers, bool &has_headers) {
    zip_error_t e;
    zip_error_init(&e);
    zip_t *za = os_zip_open_read(file, 0, &e);
    if (!za) {
        // Copied before zip_error_fini, which frees the text the error holds.
        std::string why = zip_error_strerror(&e);
        zip_error_fini(&e);
        return fail(file + " is not a readable zip archive: " + why);
    }
    // zip_discard closes the archive without writing anything back, and the guard does so on every
    // return from here on.
    std::unique_ptr<zip_t, void (*)(zip_t *)> guard(za, zip_discard);
    zip_int64_t n = zip_get_num_entries(za, 0);
    zip_int64_t found = -1, headers_at = -1;
    // Two passes over the names, so that MESSAGES.DAT wins even when an .MSG entry comes before it
    // in the archive. Within a pass the first match is taken.
    for (int pass = 0; pass < 2 && found < 0; pass++) {
        for (zip_int64_t i = 0; i < n && found < 0; i++) {
            const char *name = zip_get_name(za, zip_uint64_t(i), 0);
            if (!name) continue;
            std::string s(name);
            // A separator means the entry lies in a subdirectory; without this test "old/X.MSG"
            // would match by its tail.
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
    for (zip_int64_t i = 0; i < n && headers_at < 0; i++) {
        const char *name = zip_get_name(za, zip_uint64_t(i), 0);
        // At length 11 the tail is the whole name, so an entry in a subdirectory cannot match
        // here.
        if (name && strlen(name) == 11 && iequals_tail(name, "HEADERS.DAT")) headers_at = i;
    }
    if (!read_member(za, found, file, entry, data)) return false;
    has_headers = headers_at >= 0;
    return !has_headers || read_member(za, headers_at, file, "HEADERS.DAT", headers);
}

// Drops spaces and NULs from the end only; leading spaces stay. The cut is made on the code page
// bytes, before the conversion changes the length.
std::string trimmed(const char *p, size_t n) {
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) n--;
    return cp437_to_utf8(std::string_view(p, n));
}

// Fills up to width counted in characters, as printf's own width counts bytes and would misalign
// UTF-8. Bytes of the form 10xxxxxx continue a character and are not counted: a two-byte letter
// padded to 5 gets four spaces. Longer text is not cut.
std::string pad(const std::string &s, size_t width) {
    size_t chars = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) chars++;
    return chars >= width ? s : s + std::string(width - chars, ' ');
}

// The Blocks field: a decimal count, space-filled (or NUL-filled); -1 if not.
long block_count(const char *p, size_t n) {
    // Spaces may lead, and spaces or NULs may follow: "  12  " gives 12. Empty, "0" and "1x" give
    // -1. A result is thus at least 1, which the loops that step by it need in order to move
    // forward.
    size_t i = 0;
    while (i < n && p[i] == ' ') i++;
    long v = 0;
    size_t digits = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++, digits++) v = v * 10 + (p[i] - '0');
    for (; i < n; i++)
        if (p[i] != ' ' && p[i] != '\0') return -1;
    return digits == 0 || v < 1 ? -1 : v;
}

// The message's text as the import stores it (the defaults: no STRIPNULLS,
// control lines and Ctrl-A codes removed, unmarked UTF-8 taken for it),
// without the tear line and tagline it may add.
void assemble_once(const char *blocks, size_t n) {
    // Reset on every call, since assemble may run this twice for one message and the second run
    // must not see what the first left.
    import_tagline = tagline_state{};
    text_limit = MAX_TEXT - TEXT_RESERVE;
    start_text();
    // Walks back over blocks at the end that are padding only. Blocks before end are added whole,
    // the one that ends at end with end_size bytes, later ones with none. With three blocks, the
    // last all padding and 60 bytes kept of the second, the sizes are 128, 60 and 0.
    size_t end = n;
    int end_size = 0;
    while (end > 0 && (end_size = padding_tail(blocks + end - 128)) == 0) end -= 128;
    for (size_t at = 0; at < n; at += 128)
        add_text_block(blocks + at, at + 128 < end ? 128 : at + 128 == end ? end_size : 0,
                       at + 128 >= n);
    end_lines();
}

// Builds the text in the shared buffer. Text that HEADERS.DAT does not mark as UTF-8 is first
// built as a guess; if the result proves to be UTF-8, it is built again from the same blocks with
// the flag set. text_utf8 keeps the outcome for print_extended.
void assemble(const char *blocks, size_t n, const headers_section *s) {
    text_utf8 = s && s->utf8;
    text_utf8_guess = !text_utf8;
    assemble_once(blocks, n);
    if (text_utf8_guess && text_is_utf8(s)) {
        text_utf8 = true;
        text_utf8_guess = false;
        assemble_once(blocks, n);
    }
    text_utf8_guess = false;
}

// Its lines, indented; the blank that stands for an empty line as an empty line.
void print_text() {
    // inbuffer holds the lines one after the other, each closed by a NUL, and ilength is the
    // length of them all; the step of len + 1 passes the NUL.
    for (int16_t at = 0; at < ilength;) {
        const char *l = inbuffer + at;
        size_t len = strlen(l);
        if (len == 1 && l[0] == ' ')
            printf("\n");
        else
            printf("    %s\n", cp437_to_utf8(std::string_view(l, len)).c_str());
        at = int16_t(at + int16_t(len + 1));
    }
}

// The long values and the network's control lines, each on a line of its own.
void print_extended(const headers_section *s) {
    // Call after assemble: it reads the text_utf8 that assemble settles for this message. s may be
    // null, when HEADERS.DAT has no section for the message.
    long_values v = pick_long_values(s);
    auto value = [&](const char *key, const std::string &got, bool from_headers) {
        if (got.empty()) return;
        printf("  + %s: %s (%s)\n", key, cp437_to_utf8(got).c_str(),
               from_headers ? "HEADERS.DAT" : "QWKE line");
    };
    // A value is put down to HEADERS.DAT when the section has that field, else to a QWKE line. For
    // From, either of the section's two fields will do.
    value("Subject", v.subject, s && !s->subject.empty());
    value("To", v.to, s && !s->to.empty());
    value("From", v.from, s && !(s->sender.empty() && s->from.empty()));
    if (s && s->utf8)
        printf("  + UTF-8 (HEADERS.DAT)\n");
    else if (text_utf8)
        printf("  + UTF-8 (unmarked)\n");
    for (const std::string &l : top_controls.lines)
        if (l[0] == '@') printf("  + %s\n", cp437_to_utf8(l).c_str());
}

} // namespace

// Tells a zip from a block file by its first two bytes, not by its name. On success what names the
// source for messages, and headers is to be used only when has_headers is true. On failure the
// reason has been said already.
bool read_packet(const std::string &file, std::string &data, std::string &what,
                 std::string &headers, bool &has_headers) {
    std::string entry;
    has_headers = false;
    int64_t size = 0;
    unsigned mode = 0;
    int probe = os_open_read(file.c_str(), &size, &mode);
    char magic[2] = {0, 0};
    bool zipped = false;
    if (probe >= 0) {
        // A file that cannot be opened or is shorter than two bytes counts as not zipped, and
        // read_plain then reports any error.
        zipped = os_read_at(probe, magic, 2, 0) == 2 && magic[0] == 'P' && magic[1] == 'K';
        os_close_fd(probe);
    }
    if (!(zipped ? read_zipped(file, data, entry, headers, has_headers) : read_plain(file, data)))
        return false;
    what = zipped ? entry + " in " + file : file;
    if (!zipped) {
        // A block file's HEADERS.DAT lies beside it.
        std::string dir =
            file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/'));
        std::string beside = os_path((dir + "/HEADERS.DAT").c_str());
        os_file_stamp st;
        // A missing HEADERS.DAT is passed over silently. One that is there but cannot be read is
        // reported by read_plain, yet the packet is still read, without it.
        has_headers = os_stamp_path(beside, &st) && read_plain(beside, headers);
    }
    return true;
}

// Which blocks are headers as the listing below walks them (by their counts).
std::vector<bool> header_blocks(const std::string &data) {
    // One flag per whole block; a partial block at the end is left out. Block 0 is the opening
    // block and is never a header, so the walk starts at 1. A message of 3 blocks at block 1 puts
    // the next header at block 4.
    std::vector<bool> headers(data.size() / 128, false);
    for (size_t i = 1; i < headers.size();) {
        PCB12_Header h;
        memcpy(&h, data.data() + i * 128, sizeof h);
        long blocks = block_count(h.Blocks, sizeof h.Blocks);
        // Without a count the place of the next header is unknown, so the walk ends and later
        // blocks stay unmarked.
        if (blocks < 0) break;
        headers[i] = true;
        i += size_t(blocks);
    }
    return headers;
}

// A last message that is cut short still counts, as its header block is there. Data of less than
// two blocks gives 0.
long packet_message_count(const std::string &data) {
    std::vector<bool> headers = header_blocks(data);
    return long(std::count(headers.begin(), headers.end(), true));
}

// Lists what can be read and goes on after most problems; one is enough to make the exit status 1.
// Problems go to stderr, the listing to stdout.
int cmd_packet(const std::string &file, bool with_text) {
    std::string data, what, headers;
    bool has_headers = false;
    if (!read_packet(file, data, what, headers, has_headers)) return 1;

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
    // Parsed before the listing, because headers_find below looks sections up by the place of a
    // message. Without a HEADERS.DAT an empty text is parsed instead.
    headers_trouble trouble;
    headers_parse(has_headers ? headers : std::string(), header_blocks(data), &trouble);
    if (trouble.lines)
        problem("HEADERS.DAT: " + std::to_string(trouble.lines) + " line" +
                (trouble.lines == 1 ? "" : "s") + " not understood (line " +
                std::to_string(trouble.first_line) + ": " + trouble.first_what + ")");
    printf("%s: opening block \"%s\"\n", what.c_str(), trimmed(data.data(), 128).c_str());
    printf("Conf  St  Number   Date      Time   %s  %s  %s  Blocks\n", pad("To", 25).c_str(),
           pad("From", 25).c_str(), pad("Subject", 25).c_str());

    long count = 0;
    for (long i = 1; i < nblocks;) {
        PCB12_Header h;
        // Copied out rather than pointed to, so that the record's alignment in the data does not
        // matter.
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
        // Counts the header block too. With 10 blocks, a message at block index 7 has 3 left; if
        // it claims 5 it is cut, and only the 2 blocks after its header are assembled.
        long left = nblocks - i;
        bool cut = blocks > left;
        if (cut)
            problem("message at block " + std::to_string(i + 1) + " claims " +
                    std::to_string(blocks) + " blocks, but only " + std::to_string(left) +
                    " are left");
        // Sections are looked up by the byte offset of the header block, not by its block number:
        // index 3 is offset 384.
        const headers_section *s = headers_find(uint64_t(i) * 128);
        if (s && !headers_conference_agrees(*s, h.Conf))
            problem("message at block " + std::to_string(i + 1) +
                    ": HEADERS.DAT gives conference " + s->conference + ", its header block " +
                    std::to_string(uint16_t(h.Conf)));
        // The count includes the header block, hence the 1 taken off. A message of one block has
        // no text, and assemble gets a length of 0.
        assemble(data.data() + size_t(i + 1) * 128, size_t((cut ? left : blocks) - 1) * 128, s);
        print_extended(s);
        if (with_text) print_text();
        // A cut message reaches the end of the data, so no header can follow it.
        if (cut) break;
        i += blocks;
    }
    printf("%ld message%s\n", count, count == 1 ? "" : "s");
    return problems ? 1 : 0;
}

} // namespace inspect
