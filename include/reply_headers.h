// Long names and subjects in a reply packet: HEADERS.DAT beside <ID>.MSG,
// and the QWKE lines at the top of a message's text.
//
// Map (doc/DESIGN.md): the export's flow (lobrax_headers_out.cpp).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// A header field of the reply holds this many characters.
constexpr size_t QWK_FIELD = 25;

// A message's values as it is sent (the "Sysop" rule applied), whole: room
// for a local sysop name and a stored field that lacks its NUL.
struct reply_values {
    char to[81];
    char from[81];
    char subject[48];
};

// Whether a value is cut by its header field (blanks at its end do not count).
bool reply_value_long(const char *value);
bool reply_values_long(const reply_values &v);

// After the earlier reply is unpacked and <ID>.MSG is open with its opening
// block: takes in an earlier HEADERS.DAT, and where this run's messages start.
void reply_headers_begin(FILE *reply);
// This run's message whose header is block n of <ID>.MSG: its values (sent
// when one is long), and its Message-ID and WhenWritten (when not empty).
void reply_headers_note(int32_t n, const reply_values &v, const std::string &msgid,
                        const std::string &when);
// Before the packing, with every message in <ID>.MSG: writes HEADERS.DAT when
// the reply needs one, with a section for each of its messages.
void reply_headers_finish(FILE *reply);

// The QWKE lines of a message with long values, one call of put_line each
// (the lines for the long fields, then a blank line).
void put_qwke_lines(const reply_values &v, void (*put_line)(const char *line));
