// Board and hub configuration fixtures: the record files as the board keeps
// them, and the text of <ID>.CFG.
//
// Map (doc/DESIGN.md): the fixture builder (lobrax_gen), a tool the tests share; calls the records.
#include "gen_board.h"

#include "crc.h"
#include "run_context.h"
#include "umess.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Copies s into a zeroed field of width bytes, keeping room for the NUL.
void set_field(char *dst, size_t width, const std::string &s, const char *what) {
    // One byte is reserved for the NUL, so a field of 9 bytes takes "01/15/95" with its 8
    // characters and nothing longer. Text that does not fit is refused, never cut.
    if (s.size() + 1 > width)
        throw std::invalid_argument(std::string(what) + " \"" + s + "\" is longer than " +
                                    std::to_string(width - 1) + " characters");
    memset(dst, 0, width);
    memcpy(dst, s.data(), s.size());
}

// The record goes out exactly as it lies in memory, with the struct's own layout, padding and byte
// order. `T` must therefore be a plain struct or number without pointers. Callers zero their
// records first, so unset fields come out as zeros.
template <typename T> void append_record(std::string &out, const T &rec) {
    out.append(reinterpret_cast<const char *>(&rec), sizeof rec);
}

// The core's text functions work on the run's buffers, which the driver
// normally allocates; a fixture program has no driver.
void ensure_text_buffers() {
    static bool done = false;
    if (done) return;
    // A buffer that someone has already allocated is kept. If an allocation fails, `done` stays
    // false, and a later call tries again for the ones still null.
    for (char **b : {&inbuffer, &outbuffer, &workbuffer}) {
        if (!*b) *b = static_cast<char *>(calloc(1, TEXT_BUF_SIZE));
        if (!*b) throw std::runtime_error("out of memory for the text buffers");
    }
    done = true;
}

} // namespace

void write_bytes(const fs::path &file, const std::string &bytes) {
    // A bare file name has no parent path, and there is no directory to create for it.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream o(file, std::ios::binary | std::ios::trunc);
    o.write(bytes.data(), std::streamsize(bytes.size()));
    // Output is buffered, so a full disk may show up only when the stream is flushed. Closing
    // before the check catches that as well.
    o.close();
    if (!o) throw std::runtime_error("cannot write " + file.string());
}

std::string stored_text(const std::vector<std::string> &lines) {
    std::string t;
    for (const auto &l : lines) {
        if (l.find('\0') != std::string::npos)
            throw std::invalid_argument("a stored line cannot hold a NUL byte");
        // An empty line becomes one space, so two NULs never stand side by side. {"Hi", ""} gives
        // "Hi", NUL, space, NUL: 5 bytes.
        t += l.empty() ? std::string(" ") : l;
        t += '\0';
    }
    return t;
}

std::string text_entry(const std::vector<std::string> &lines) {
    std::string text = stored_text(lines);
    // The check must come before the copy into `inbuffer`, and it counts the NUL after each line
    // too.
    if (text.size() > size_t(MAX_TEXT))
        throw std::invalid_argument("message text of " + std::to_string(text.size()) +
                                    " bytes is over the board's " + std::to_string(MAX_TEXT));
    ensure_text_buffers();
    memcpy(inbuffer, text.data(), text.size());
    // `compress_text` takes no arguments: it works from `inbuffer` and `ilength` and leaves its
    // result in `outbuffer` and `olength`. These are shared, so the result has to be copied out
    // before the next entry is built.
    ilength = static_cast<int16_t>(text.size());
    if (!compress_text()) throw std::runtime_error("message text does not compress into an entry");
    uint16_t len = static_cast<uint16_t>(olength);
    // The entry starts with a two-byte length that does not count itself: a length of 300 makes an
    // entry of 302 bytes. The next entry's offset therefore has to include those two.
    memcpy(outbuffer, &len, 2);
    return std::string(outbuffer, size_t(len) + 2);
}

namespace {

// SYSDAT1.DAT: the board's name and sysop, the rest as a fresh board has it.
void write_system(const fs::path &dir, const gen_board &b) {
    systemdata1 sys{};
    set_field(sys.bname, sizeof sys.bname, b.bname, "board name");
    set_field(sys.sname, sizeof sys.sname, b.sname, "sysop name");
    set_field(sys.sdate, sizeof sys.sdate, "01/15/95", "date");
    set_field(sys.darchive, sizeof sys.darchive, "ZIP", "archiver");
    sys.tnodes = 1;
    sys.dlimit = 1024;
    sys.llimit = 60;
    sys.syssec = 100;
    sys.nusec = 10;
    sys.nulimit = 60;
    std::string sysbytes;
    append_record(sysbytes, sys);
    write_bytes(dir / "SYSDAT1.DAT", sysbytes);
}

// USERS.DAT and its index, sorted by the CRC of the name.
void write_users(const fs::path &mwork, const gen_board &b) {
    if (b.users.size() > 32767)
        throw std::invalid_argument("a board's user index holds at most 32767 users");
    std::string users, uidx;
    std::vector<userindex> index;
    for (size_t i = 0; i < b.users.size(); i++) {
        const gen_user &u = b.users[i];
        usedata d{};
        set_field(d.uname, sizeof d.uname, u.name, "user name");
        set_field(d.password, sizeof d.password, "SECRET", "password");
        set_field(d.citystate, sizeof d.citystate, u.city, "user city");
        set_field(d.phone, sizeof d.phone, "555-555-0100", "phone");
        set_field(d.birth, sizeof d.birth, "01/01/70", "birth date");
        set_field(d.firstcall, sizeof d.firstcall, "01/01/95", "first call");
        set_field(d.lastcall, sizeof d.lastcall, "01/15/95 12:00", "last call");
        set_field(d.filecheck, sizeof d.filecheck, "01/15/95", "file check");
        d.seclevel = u.seclevel;
        d.timeleft = 60;
        d.messages = u.messages;
        append_record(users, d);
        index.push_back(userindex{crc32(d.uname), int16_t(i + 1)});
    }
    std::stable_sort(index.begin(), index.end(),
                     [](const userindex &x, const userindex &y) { return x.crc < y.crc; });
    for (const auto &e : index) append_record(uidx, e);
    write_bytes(mwork / "USERS.DAT", users);
    write_bytes(mwork / "USERS.IDX", uidx);
}

// The files of every conference, as bytes before they are written: headers,
// index, texts, the last number and the waiting counts of each user.
struct conf_files {
    std::vector<std::string> ptr, idx, txt;
    std::vector<int32_t> last;
    std::vector<std::vector<int16_t>> wat;
};

conf_files conference_files(const gen_board &b) {
    const size_t nconf = b.confs.size();
    conf_files f;
    f.ptr.resize(nconf);
    f.idx.resize(nconf);
    f.txt.resize(nconf);
    f.last.assign(nconf, 0);
    f.wat.assign(nconf, std::vector<int16_t>(b.users.size(), 0));
    for (const gen_msg &m : b.messages) {
        if (m.conf < 1 || size_t(m.conf) > nconf)
            throw std::invalid_argument("message in conference " + std::to_string(m.conf) +
                                        ", but the board has " + std::to_string(nconf));
        size_t c = size_t(m.conf - 1);
        messptr h{};
        set_field(h.date, sizeof h.date, m.date, "message date");
        set_field(h.from, sizeof h.from, m.from, "message from");
        set_field(h.to, sizeof h.to, m.to, "message to");
        set_field(h.subject, sizeof h.subject, m.subject, "message subject");
        h.echo = m.echo;
        h.priv = m.priv;
        h.received = m.received;
        h.deld = m.deld;
        h.number = m.number != 0 ? m.number : f.last[c] + 1;
        h.offset = int32_t(f.txt[c].size());
        f.txt[c] += text_entry(m.lines);
        f.last[c] = h.number;
        append_record(f.ptr[c], h);
        append_record(f.idx[c], messidx{crc32(h.from), crc32(h.to), h.number, h.origin});
        if (!m.received && !m.deld)
            for (size_t u = 0; u < b.users.size(); u++)
                if (b.users[u].name == m.to) f.wat[c][u]++;
    }
    return f;
}

} // namespace

void write_board(const fs::path &dir, const gen_board &b) {
    const fs::path mwork = dir / "MWORK";
    fs::create_directories(mwork);
    write_system(dir, b);
    write_users(mwork, b);

    const size_t nconf = b.confs.size();
    if (nconf > 9999) throw std::invalid_argument("at most 9999 conferences");
    const conf_files f = conference_files(b);
    std::string mconf;
    for (size_t c = 0; c < nconf; c++) {
        const gen_conf &gc = b.confs[c];
        messconf rec{};
        rec.sec = gc.sec;
        rec.netmail = gc.netmail;
        rec.days = 30;
        set_field(rec.desc, sizeof rec.desc, gc.desc, "conference description");
        set_field(rec.network, sizeof rec.network, gc.network, "conference network");
        rec.highest = gc.highest == -1 ? f.last[c] : gc.highest;
        append_record(mconf, rec);

        char base[24];
        snprintf(base, sizeof base, "M%04zu", c + 1);
        write_bytes(mwork / (std::string(base) + ".PTR"), f.ptr[c]);
        write_bytes(mwork / (std::string(base) + ".IDX"), f.idx[c]);
        write_bytes(mwork / (std::string(base) + ".TXT"), f.txt[c]);
        if (b.wat) {
            std::string w;
            for (int16_t n : f.wat[c]) append_record(w, n);
            write_bytes(mwork / (std::string(base) + ".WAT"), w);
        }
    }
    write_bytes(mwork / "MCONF.DAT", mconf);
}

std::string hub_cfg_text(const gen_hub_cfg &cfg) {
    std::vector<std::string> lines;
    lines.push_back("KESTAL=" + cfg.kestal);
    // The network number is a single digit in the keys below, as in HTAG0 to HTAG9.
    if (cfg.nets.size() > 10) throw std::invalid_argument("at most 10 networks (0-9)");
    for (size_t n = 0; n < cfg.nets.size(); n++) {
        const gen_net &net = cfg.nets[n];
        // A network with all four fields empty is left out, but the others keep their numbers: if
        // only `nets[1]` is filled, the keys end in 1.
        if (net.host_sysop.empty() && net.host_tag.empty() && net.local_sysop.empty() &&
            net.local_tag.empty())
            continue;
        std::string d = std::to_string(n);
        lines.push_back("HSYSOP" + d + "=" + net.host_sysop);
        lines.push_back("HTAG" + d + "=" + net.host_tag);
        lines.push_back("LSYSOP" + d + "=" + net.local_sysop);
        lines.push_back("LTAG" + d + "=" + net.local_tag);
    }
    if (!cfg.bulletin.empty()) lines.push_back("BULLETIN=" + cfg.bulletin);
    if (cfg.noappend) lines.push_back("NOAPPEND");
    if (cfg.stripnulls) lines.push_back("STRIPNULLS");
    for (const auto &c : cfg.confs)
        lines.push_back("CONF=" + std::to_string(c.local) + "," + std::to_string(c.hub) + "," +
                        std::to_string(c.network));
    // Extra lines go in last and unchanged; the length check below applies to them too.
    for (const auto &l : cfg.extra_lines) lines.push_back(l);

    std::string out;
    for (const auto &l : lines) {
        // The reader takes 127 characters a line; a longer one would be split.
        if (l.size() > 127)
            throw std::invalid_argument("configuration line longer than 127 characters: " + l);
        out += l + "\n";
    }
    return out;
}

void write_hub_cfg(const fs::path &file, const gen_hub_cfg &cfg) {
    // The text is complete before the file is opened, so a setting that throws leaves an existing
    // file as it was.
    write_bytes(file, hub_cfg_text(cfg));
}
