// QWK packet fixtures: MESSAGES.DAT / <ID>.MSG block files and their zip archives.
// Map (doc/DESIGN.md): the fixture builder (lobrax_gen), a tool the tests share.
#include "gen_board.h"
#include "qwk_blocks.h"


#include <cstring>
#include <stdexcept>
#include <zip.h>

namespace fs = std::filesystem;

namespace {

constexpr char LINE_END = '\xE3';

// Left-justified and space-filled to the field's width.
void put(char *dst, size_t width, const std::string &s, const char *what) {
    // Tested before the copy, since dst is a bare field inside a header and gets no NUL. A text of
    // exactly width characters fits, and an empty one leaves all spaces.
    if (s.size() > width)
        throw std::invalid_argument(std::string(what) + " \"" + s + "\" is longer than " +
                                    std::to_string(width) + " characters");
    memset(dst, ' ', width);
    memcpy(dst, s.data(), s.size());
}

std::string space_block(const std::string &text) {
    if (text.size() > 128) throw std::invalid_argument("opening block text over 128 bytes");
    std::string b = text;
    b.resize(128, ' ');
    return b;
}

// Builds the whole file in memory for packets and replies alike; only the opening text differs
// between them.
std::string block_file(const std::vector<qwk_msg> &msgs, const std::string &opening) {
    std::string out = space_block(opening);
    int32_t position = 0;
    for (const qwk_msg &m : msgs) {
        position++;
        std::string text = m.raw;
        // A non-empty raw wins over lines and gets no line ends added.
        if (text.empty())
            for (const auto &l : m.lines) text += l + LINE_END;
        // Rounds up to whole blocks: 130 bytes become 257 / 128 = 2 blocks, 256 bytes. 128 stays
        // 128, and an empty text stays empty.
        text.resize((text.size() + 127) / 128 * 128, m.fill);
        // The count includes the header block, so 130 bytes of text give 3 and an empty message
        // gives 1. qwk_header_offsets steps by this number.
        size_t blocks = 1 + text.size() / 128;
        if (blocks > 999999) throw std::invalid_argument("message over 999999 blocks");

        PCB12_Header h;
        memset(&h, ' ', sizeof h);
        h.Protected = m.status;
        put(h.MsgNumber, sizeof h.MsgNumber, std::to_string(m.number ? m.number : position),
            "message number");
        put(h.Date, sizeof h.Date, m.date, "date");
        put(h.Time, sizeof h.Time, m.time, "time");
        put(h.To, sizeof h.To, m.to, "to");
        put(h.From, sizeof h.From, m.from, "from");
        put(h.Subj, sizeof h.Subj, m.subject, "subject");
        put(h.Blocks, sizeof h.Blocks, std::to_string(blocks), "block count");
        h.Alive = m.alive;
        h.Conf = m.conf;
        memset(h.Misc, 0, sizeof h.Misc);
        // The struct's bytes are the block itself, so its layout must match the 128-byte header
        // exactly.
        out.append(reinterpret_cast<const char *>(&h), sizeof h);
        out += text;
    }
    return out;
}

} // namespace

std::string qwk_messages_dat(const std::vector<qwk_msg> &msgs, const std::string &opening) {
    return block_file(msgs, opening);
}

std::vector<uint64_t> qwk_header_offsets(const std::vector<qwk_msg> &msgs) {
    std::vector<uint64_t> out;
    // The offsets are read back from a built file. The opening text may differ from the real one
    // because its block is always 128 bytes.
    std::string dat = block_file(msgs, "");
    for (uint64_t at = 128; at < dat.size();) {
        out.push_back(at);
        PCB12_Header h;
        memcpy(&h, dat.data() + at, sizeof h);
        // Blocks has no NUL, hence the explicit width; stoul stops at the padding. A first message
        // of 3 blocks puts the next header at 128 + 384 = 512.
        at += 128 * uint64_t(std::stoul(std::string(h.Blocks, sizeof h.Blocks)));
    }
    return out;
}

std::string qwk_reply_msg(const std::vector<qwk_msg> &msgs, const std::string &hub_id) {
    return block_file(msgs, hub_id);
}

void write_zip(const fs::path &zip,
               const std::vector<std::pair<std::string, std::string>> &entries) {
    if (zip.has_parent_path()) fs::create_directories(zip.parent_path());
    if (entries.empty()) {
        // libzip writes no file for an empty archive; this is its end record alone.
        write_bytes(zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int err = 0;
    zip_t *za = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("cannot create " + zip.string());
    for (const auto &[name, bytes] : entries) {
        // The 0 leaves the buffer with the caller: libzip reads it only in zip_close, so entries
        // must live until then.
        zip_source_t *src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS) < 0) {
            // The archive owns the source only once zip_file_add succeeds, so a refused one is
            // freed here.
            if (src) zip_source_free(src);
            std::string why = zip_strerror(za);
            zip_discard(za);
            throw std::runtime_error("cannot add " + name + " to " + zip.string() + ": " + why);
        }
    }
    // The archive is written at this point. A failed close leaves za allocated, and its error text
    // must be copied before the discard.
    if (zip_close(za) != 0) {
        std::string why = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("cannot write " + zip.string() + ": " + why);
    }
}

std::string qwk_control_dat(const qwk_control &c, size_t messages) {
    std::string out;
    auto line = [&out](const std::string &l) { out += l + "\r\n"; };
    for (const std::string *l : {&c.bbs, &c.city, &c.phone, &c.sysop})
        line(*l);
    line("0," + c.id);
    line(c.when);
    line(c.user);
    line("");
    line("0");
    line(std::to_string(messages));
    line(std::to_string(c.confs.empty() ? 0 : c.confs.size() - 1));
    for (const auto &[number, name] : c.confs) {
        line(std::to_string(number));
        line(name);
    }
    for (const char *f : {"HELLO", "NEWS", "GOODBYE"}) line(f);
    return out;
}

void write_qwk(const fs::path &zip, const std::vector<qwk_msg> &msgs, const std::string &opening) {
    write_zip(zip, {{"MESSAGES.DAT", qwk_messages_dat(msgs, opening)}});
}
