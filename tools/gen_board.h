// Fixture builder: writes boards, hub configuration files and QWK packets to
// disk, for tests and for the bundled demo. Fill the plain structs, call one
// function:
//
//   gen_board b;
//   b.confs = {{"Main Board"}, {"Net Chat", 1}};
//   b.users = {{"John Smith"}, {"Mary Jones"}};
//   b.messages = {{1, 0, "01/15/95 12:00", "John Smith", "All", "Hello", {"Hi all."}}};
//   write_board(dir / "KESTAL", b);
//   write_zip(dir / "HUB.QWK", {{"MESSAGES.DAT", qwk_messages_dat(msgs)}});
//
// Everything throws std::invalid_argument for a value that does not fit its
// field (nothing is silently cut, so a fixture is what it says) and
// std::runtime_error when a file cannot be written. Texts are code page 437
// bytes, written as given.
//
// Map (doc/DESIGN.md): a tool the tests share; calls the records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// ---- Board ---------------------------------------------------------------------
// Each struct takes its leading fields in order, so {"Net Chat", 1} or
// {1, 0, "01/15/95 12:00", "John Smith"} builds one; set the others by name.

struct gen_conf {
    gen_conf(std::string desc_ = {}, int16_t netmail_ = 0, std::string network_ = {},
             int16_t sec_ = 0, int32_t highest_ = -1)
        : desc(std::move(desc_)), netmail(netmail_), network(std::move(network_)), sec(sec_),
          highest(highest_) {}
    std::string desc;    // at most 40 characters
    int16_t netmail;     // non-zero: messages imported here are marked to go out again
    std::string network; // messconf.network, at most 40
    int16_t sec;
    // -1: the number of the conference's last message (0 while it has none).
    // Anything else is written as given, e.g. to build an inconsistent board.
    int32_t highest;
};

struct gen_user {
    gen_user(std::string name_ = {}, std::string city_ = "Springfield", int16_t seclevel_ = 10,
             int32_t messages_ = 0)
        : name(std::move(name_)), city(std::move(city_)), seclevel(seclevel_), messages(messages_) {
    }
    std::string name; // as message headers write it, "John Smith"; at most 30
    std::string city;
    int16_t seclevel;
    int32_t messages;
};

struct gen_msg {
    gen_msg(int conf_ = 1, int32_t number_ = 0, std::string date_ = "01/15/95 12:00",
            std::string from_ = "Sam Sysop", std::string to_ = "All", std::string subject_ = "Test",
            std::vector<std::string> lines_ = {}, int16_t echo_ = 0, int16_t priv_ = 0,
            int16_t received_ = 0, int16_t deld_ = 0)
        : conf(conf_), number(number_), date(std::move(date_)), from(std::move(from_)),
          to(std::move(to_)), subject(std::move(subject_)), lines(std::move(lines_)), echo(echo_),
          priv(priv_), received(received_), deld(deld_) {}
    int conf;         // local conference, 1 .. confs.size()
    int32_t number;   // 0: one above the conference's previous message (first is 1)
    std::string date; // MM/DD/YY HH:MM
    std::string from;
    std::string to;
    std::string subject;
    std::vector<std::string> lines; // stored one per line; an empty line as one space
    int16_t echo;                   // non-zero: marked for the network
    int16_t priv;                   // 1: private
    int16_t received;
    int16_t deld;
};

struct gen_board {
    std::string bname = "Generated Board";
    std::string sname = "Sam Sysop";
    std::vector<gen_conf> confs; // conference n is confs[n-1]
    std::vector<gen_user> users; // user record n is users[n-1]
    std::vector<gen_msg> messages;
    // M####.WAT per conference: per user record, the count of messages to that
    // user that are neither received nor deleted.
    bool wat = true;
};

// Writes dir/SYSDAT1.DAT and dir/MWORK/: MCONF.DAT, USERS.DAT, USERS.IDX
// (sorted by name CRC) and, for every conference, M####.PTR/.IDX/.TXT (empty
// when it has no messages) and .WAT. Messages keep their given order within
// each conference. Existing files of those names are replaced.
void write_board(const std::filesystem::path &dir, const gen_board &b);

// The uncompressed text of a stored message: each line followed by one NUL,
// an empty line stored as one space.
std::string stored_text(const std::vector<std::string> &lines);

// One .TXT entry as the board stores it: 2-byte length, then the implode
// stream (type 1, dictionary 1024) of stored_text(lines).
std::string text_entry(const std::vector<std::string> &lines);

// ---- Hub configuration ----------------------------------------------------------

struct gen_net {
    gen_net(std::string hs = {}, std::string ht = {}, std::string ls = {}, std::string lt = {})
        : host_sysop(std::move(hs)), host_tag(std::move(ht)), local_sysop(std::move(ls)),
          local_tag(std::move(lt)) {}
    std::string host_sysop, host_tag, local_sysop, local_tag;
};

struct gen_conf_map {
    gen_conf_map(int local_ = 1, int hub_ = 1, int network_ = 0)
        : local(local_), hub(hub_), network(network_) {}
    int local;
    int hub;
    int network;
};

struct gen_hub_cfg {
    std::string kestal;
    std::vector<gen_net> nets; // network n is nets[n], n < 10; all-empty entries are left out
    std::string bulletin;
    bool noappend = false;
    bool stripnulls = false;
    std::vector<gen_conf_map> confs;
    std::vector<std::string> extra_lines; // appended as given
};

// The text of <ID>.CFG. A line longer than the 127 characters the reader takes
// is refused.
std::string hub_cfg_text(const gen_hub_cfg &cfg);
void write_hub_cfg(const std::filesystem::path &file, const gen_hub_cfg &cfg);

// ---- QWK packets ---------------------------------------------------------------------

struct qwk_msg {
    qwk_msg(uint16_t conf_ = 1, char status_ = ' ', std::string to_ = "All",
            std::string from_ = "Hub Sysop", std::string subject_ = "Test",
            std::vector<std::string> lines_ = {}, std::string date_ = "01-15-95",
            std::string time_ = "12:00", int32_t number_ = 0)
        : conf(conf_), status(status_), to(std::move(to_)), from(std::move(from_)),
          subject(std::move(subject_)), lines(std::move(lines_)), date(std::move(date_)),
          time(std::move(time_)), number(number_) {}
    uint16_t conf;  // hub conference number
    char status;    // ' ' public, '*' private
    std::string to; // at most 25 characters, as are from and subject
    std::string from;
    std::string subject;
    std::vector<std::string> lines; // each ended by 0xE3 in the text blocks
    std::string raw;                // when not empty: the text bytes as given, in place of lines
    char fill = ' ';                // what fills the last text block
    std::string date;               // MM-DD-YY
    std::string time;               // HH:MM
    int32_t number;                 // 0: the message's position in the packet, from 1
    unsigned char alive = 0xE1;
};

// 128-byte blocks: the opening block (text space-filled), then per message a
// header block and its text blocks, the last one space-filled.
std::string qwk_messages_dat(const std::vector<qwk_msg> &msgs,
                             const std::string &opening = "Produced by lobrax_gen");

// The byte offset of each message's header block in qwk_messages_dat(msgs),
// as HEADERS.DAT names its sections.
std::vector<uint64_t> qwk_header_offsets(const std::vector<qwk_msg> &msgs);

// A reply packet's <ID>.MSG: the same layout, the opening block holding the hub ID.
std::string qwk_reply_msg(const std::vector<qwk_msg> &msgs, const std::string &hub_id);

// A zip archive holding the given (name, bytes) entries, replacing the file.
void write_zip(const std::filesystem::path &zip,
               const std::vector<std::pair<std::string, std::string>> &entries);

// <ID>.QWK with MESSAGES.DAT.
void write_qwk(const std::filesystem::path &zip, const std::vector<qwk_msg> &msgs,
               const std::string &opening = "Produced by lobrax_gen");

// CONTROL.DAT, which a QWK reader needs to open a packet: lines ended by CR
// LF, the hub's name, place, phone and sysop, "serial,ID" (the packet's ID),
// "MM-DD-YYYY,HH:MM:SS", the account (upper case), a blank menu line, 0,
// the count of messages, the count of conferences less one, then each
// conference's number and name, and the welcome, news and goodbye files.
struct qwk_control {
    std::string bbs, city, phone, sysop, id, when, user;
    std::vector<std::pair<uint16_t, std::string>> confs;
};
std::string qwk_control_dat(const qwk_control &c, size_t messages);

// Writes bytes to a file, creating its directory; throws on failure.
void write_bytes(const std::filesystem::path &file, const std::string &bytes);

// ---- Demo --------------------------------------------------------------------------------

// The pieces of the bundled demo, for tests that compare against it.
gen_board demo_board();
gen_hub_cfg demo_cfg(const std::filesystem::path &dir);
std::vector<qwk_msg> demo_packet();

// Writes into dir: KESTAL/ (the board), DEMO.CFG (its BULLETIN the absolute
// path of dir/DEMO.RPT), DEMO.HGH (every pointer 0, so the board's local
// network messages are new to the hub) and DEMO.QWK. Run "lobrax EXPORT DEMO"
// and "lobrax IMPORT DEMO" in dir.
void write_demo(const std::filesystem::path &dir);
