// The extended values of a QWK message: its section of HEADERS.DAT, and the
// control lines at the top of its text (the QWKE long fields, the network's
// @ kludges).
//
// Map (doc/DESIGN.md): the import's flow (lobrax_headers.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- HEADERS.DAT ----------------------------------------------------------------

struct headers_section {
    uint64_t offset = 0; // of the message's header block in its block file
    // As written, blanks around them dropped; empty when not given.
    std::string subject, to, sender, from, conference, message_id;
    bool utf8 = false;
};

// The lines of a HEADERS.DAT that could not be used: how many, and the first.
struct headers_trouble {
    int lines = 0;
    long first_line = 0;
    std::string first_what;
};

// The sections of a HEADERS.DAT kept as its lines are read, process-wide:
// only one that names a header block of the packet (blocks[i]: a message's
// header is block i, at offset i * 128), and of a block named twice the
// first, so that what is held is bounded by the packet whatever the file
// holds. Of a line only its first 4096 bytes are read, of a value its first
// 1024. Lines are "Key: value" or "Key = value", ended by LF or CR LF; a
// section name that is no hex offset, or a line with neither separator, is
// noted in trouble and left out, with the lines of such a section.
void headers_parse(std::string_view data, const std::vector<bool> &blocks,
                   headers_trouble *trouble);
// Whether the section gives no conference number, or the header block's (as
// the unsigned or the signed reading of its field). A value that is no
// number (an area tag, as one writer puts there) is ignored.
bool headers_conference_agrees(const headers_section &s, int16_t conf);
// Whether the section's Conference value is there and no number.
bool headers_conference_tag(const headers_section &s);

// The import's: HEADERS.DAT of the current directory, read in pieces once
// per walk. Absent: nothing, and no message's section is looked for.
// Unreadable: a warning naming the cause, and no section. Too large or partly
// malformed: a warning, and what could be read is used.
void headers_load(const std::vector<bool> &blocks);
// The same from the bytes of a HEADERS.DAT held elsewhere (an empty one for none).
void headers_use(std::string_view data, const std::vector<bool> &blocks);
// The section of the message whose header block is at offset, valid until
// the next call; null when there is none for it, or it gives no value.
const headers_section *headers_find(uint64_t offset);

// ---- The top of a text ------------------------------------------------------------

// Set before start_text: the message's text is UTF-8 (its HEADERS.DAT
// section says so, or text_is_utf8 did), converted to code page 437 as it is
// assembled; its HEADERS.DAT values are read as UTF-8 too.
extern bool text_utf8;
// Set before start_text for a text not marked UTF-8 (UTF8=AUTO): its bytes
// are checked as they are assembled.
extern bool text_utf8_guess;
// After the text is assembled with text_utf8_guess: whether it and the
// values of section s (null for none) are UTF-8 and hold a character of more
// than one byte that is no pair of code page 437 graphics characters (see
// utf8_check in cp437.h). The text is then assembled again.
bool text_is_utf8(const headers_section *s);

// The control lines at the top of the text assembled last: each line whole,
// in code page 437, and the values of its QWKE lines (empty when none).
struct text_controls {
    std::string to, from, subject;
    std::vector<std::string> lines;
};
extern text_controls top_controls;

// The long values a message carries in place of its 25-character fields:
// HEADERS.DAT's where it gives one, else its QWKE lines'; in code page 437,
// blanks around them dropped, cut to the board's field (subject 40, names 30).
struct long_values {
    std::string subject, to, from;
};
long_values pick_long_values(const headers_section *section);
// Puts them into MPTRDATA over what convert_header made of the classic
// fields: as written (no initial capitals), with the "Sysop" rule of network
// n for the names.
void apply_long_values(const long_values &v, int n);
// Whether an @VIA: line of the text names id: its path split at '/', blanks
// around each ID dropped, compared ignoring ASCII case.
bool via_names(const char *id);
