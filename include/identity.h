// A message's identity in the network: the ID and time zone our posts leave
// with, and what the import knows a message again by (its Message-ID, and a
// key over its sender, subject, date and text), remembered in DUPES.IDS.
//
// Map (doc/DESIGN.md): a leaf of the flows (lobrax_identity.cpp); the store
// in DUPES.IDS is a record of the run's own (ids.h).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// ---- What a message is known by ----------------------------------------------

// The text as the key sees it: the stored lines (each ended by NUL) without
// the control lines at the top (@ kludges) and FidoNet kludges (0x01 and a
// name), without Ctrl-A codes, blanks at line ends, blank lines at the top
// and the end, and without the closing lines (tear line, network taglines,
// origin and SEEN-BY lines) at the end; the lines joined by LF.
std::string identity_body(std::string_view stored);
// A 64-bit hash of bytes; never 0 (0 marks "none" in the store).
uint64_t identity_hash(std::string_view bytes);
// The key of a message as the board stores it: its sender and subject
// (trimmed, ASCII case folded, their first 25 characters: a long value may
// come whole from one hub and cut from another), its date and time, and
// identity_body of its text. The stored header and text give it again.
uint64_t identity_key(std::string_view from, std::string_view subject, std::string_view date,
                      std::string_view stored);
// A Message-ID as the hub takes it: blanks around it dropped, cut at the
// first blank.
std::string identity_msgid(std::string_view value);

// ---- Our posts' identity -------------------------------------------------------

// The ID of message number of local conference conf on this board (qwk_id):
// "<number.conf@QWKID>", the same at every export.
std::string identity_our_msgid(int conf, int32_t number, const char *qwk_id);
// The 16-bit time zone code of an offset from UTC in minutes east: the
// offset itself as a signed value (within 1000 minutes every reader takes it
// so).
uint16_t tz_code(int minutes);
// The offset in minutes east of a zone code: a signed value within 1000, or
// the named zones' form (bit 12 east, bit 13 west, bit 14 US, bit 15
// daylight saving; the low 12 bits the standard offset).
int tz_minutes(uint16_t code);
// The fields of the board's date "MM/DD/YY HH:MM" (a year below 70 is
// 20YY); false when it is no such date.
struct board_time {
    int year, month, day, hour, minute;
};
bool board_time_of(std::string_view date, board_time *t);
// WhenWritten's value: "YYYYMMDDhhmmss+hhmm  <code in hex>".
std::string when_written(const board_time &t, uint16_t code);

// ---- Control lines kept in a stored text ---------------------------------------

// The control lines at the top of a stored text (KLUDGES=KEEP keeps them),
// each whole: a stored line holds 127 characters, and a longer control line
// goes on in the lines after it. used: the bytes of text they take.
struct stored_controls {
    std::string via, msgid, reply, tz, replyto;
    size_t used = 0;
};
stored_controls stored_controls_of(std::string_view text);
