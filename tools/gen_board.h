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
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// ---- Board ---------------------------------------------------------------------

struct gen_conf {
    std::string desc;    // at most 40 characters
    int16_t netmail = 0; // non-zero: messages imported here are marked to go out again
    std::string network; // messconf.network, at most 40
    int16_t sec = 0;
    // -1: the number of the conference's last message (0 while it has none).
    // Anything else is written as given, e.g. to build an inconsistent board.
    int32_t highest = -1;
};

struct gen_user {
    std::string name; // as message headers write it, "John Smith"; at most 30
    std::string city = "Springfield";
    int16_t seclevel = 10;
    int32_t messages = 0;
};

struct gen_msg {
    int conf = 1;       // local conference, 1 .. confs.size()
    int32_t number = 0; // 0: one above the conference's previous message (first is 1)
    std::string date = "01/15/95 12:00"; // MM/DD/YY HH:MM
    std::string from = "Sam Sysop";
    std::string to = "All";
    std::string subject = "Test";
    std::vector<std::string> lines; // stored one per line; an empty line as one space
    int16_t echo = 0;               // non-zero: marked for the network
    int16_t priv = 0;               // 1: private
    int16_t received = 0;
    int16_t deld = 0;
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
    std::string host_sysop, host_tag, local_sysop, local_tag;
};

struct gen_conf_map {
    int local = 1;
    int hub = 1;
    int network = 0;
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
    int16_t conf = 1;              // hub conference number
    char status = ' ';             // ' ' public, '*' private
    int32_t number = 0;            // 0: the message's position in the packet, from 1
    std::string date = "01-15-95"; // MM-DD-YY
    std::string time = "12:00";    // HH:MM
    std::string to = "All";        // at most 25 characters, as are from and subject
    std::string from = "Hub Sysop";
    std::string subject = "Test";
    std::vector<std::string> lines; // each ended by 0xE3 in the text blocks
    unsigned char alive = 0xE1;
};

// 128-byte blocks: the opening block (text space-filled), then per message a
// header block and its text blocks, the last one space-filled.
std::string qwk_messages_dat(const std::vector<qwk_msg> &msgs,
                             const std::string &opening = "Produced by lobrax_gen");

// A reply packet's <ID>.MSG: the same layout, the opening block holding the hub ID.
std::string qwk_reply_msg(const std::vector<qwk_msg> &msgs, const std::string &hub_id);

// A zip archive holding the given (name, bytes) entries, replacing the file.
void write_zip(const std::filesystem::path &zip,
               const std::vector<std::pair<std::string, std::string>> &entries);

// <ID>.QWK with MESSAGES.DAT.
void write_qwk(const std::filesystem::path &zip, const std::vector<qwk_msg> &msgs,
               const std::string &opening = "Produced by lobrax_gen");

// Writes bytes to a file, creating its directory; throws on failure.
void write_bytes(const std::filesystem::path &file, const std::string &bytes);

// ---- Demo --------------------------------------------------------------------------------

// The pieces of the bundled demo, for tests that compare against it.
gen_board demo_board();
gen_hub_cfg demo_cfg(const std::filesystem::path &dir);
std::vector<qwk_msg> demo_packet();

// Writes into dir: KESTAL/ (the board), DEMO.CFG (its BULLETIN the absolute
// path of dir/DEMO.RPT) and DEMO.QWK. Run "lobrax IMPORT DEMO" in dir.
void write_demo(const std::filesystem::path &dir);
