// lobrax-inspect: read-only views of a board's message base and of QWK
// packets, and a consistency check of the board. Nothing here writes a file;
// every count comes from a file's size and is checked before it is used, so
// damaged files give messages, never a crash or an endless loop.
//
// Map (doc/DESIGN.md): a tool; calls the flows, the records and below.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace inspect {

// Code page 437 bytes as UTF-8 for a terminal: 0x80-0xFF by the code page's
// table, 0x7F as its glyph, other control bytes but tab as the Unicode
// control pictures (U+2400..), so no byte reaches the terminal as a control.
std::string cp437_to_utf8(std::string_view bytes);

// Each returns the exit status: 0 done (check: board clean), 1 a problem or a
// file that cannot be read (message on stderr, check's problems on stdout).
int cmd_confs(const std::string &kestal);
int cmd_msgs(const std::string &kestal, int conf);
int cmd_text(const std::string &kestal, int conf, long number);
int cmd_check(const std::string &kestal);
int cmd_packet(const std::string &file, bool with_text);
// What the next export of hub id would send, and what waits for it; run in
// the hub's start directory. Reads only.
int cmd_pending(const std::string &id);
// What an import of packet file for hub id would store, drop as duplicates
// and skip, per hub conference; run in the hub's start directory. Reads only.
int cmd_packet_against(const std::string &id, const std::string &file);
// The conferences the hub offers, from <ID>.CTL, against the map and the
// board's conference names; run in the hub's start directory. Reads only.
int cmd_offered(const std::string &id);

// The configuration of hub id and the run context, as a run in the start
// directory has them; false after a message on stderr.
bool load_hub_config(const std::string &id);
// MWORK/MCONF.DAT as mcfile, read-only: its records, or -1 after a message.
int32_t open_board_conferences();

// The message file of a packet (a zip holding MESSAGES.DAT or an <ID>.MSG,
// or the file itself), what it is called in messages, and its HEADERS.DAT
// (in the zip, or beside the file) when it has one; false after a message on
// stderr.
bool read_packet(const std::string &file, std::string &data, std::string &what,
                 std::string &headers, bool &has_headers);
// The messages of a message file, by their headers' block counts.
long packet_message_count(const std::string &data);

} // namespace inspect
