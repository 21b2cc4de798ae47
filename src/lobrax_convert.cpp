// Import conversion: a QWK header becomes a message header and index record;
// QWK text blocks become the stored text, lines ended by NUL, in inbuffer.
#include "lobrax.h"

#include "crc.h"
#include "umess.h"

#include <algorithm>
#include <cstring>

tagline_state import_tagline;
int32_t text_limit = MAX_TEXT - TEXT_RESERVE;
bool text_cut;
int32_t text_blocks;
int32_t text_blocks_dropped;

namespace {

char line[256]; // the pending line, never more than 127 characters
size_t line_len;

// A header name or subject: the 25 bytes, trimmed and capitalised.
void header_text(char *dst, const char *field) {
    memset(dst, 0, 32); // the record never carries stray bytes after the name
    memcpy(dst, field, 25);
    dst[25] = '\0';
    initial_caps(strip_spaces(dst));
}

void header_name(char *dst, size_t width, const char *field, int n) {
    header_text(dst, field);
    if (strcmp(dst, "Sysop") == 0) {
        strncpy(dst, host_sysop[n], width - 1);
        dst[width - 1] = '\0';
    }
}

// Stores a line of the message itself, unless the text is full: then this
// and every later line are dropped, leaving room for the closing lines.
void message_line() {
    line[line_len] = '\0';
    if (!text_cut && int32_t(uint16_t(ilength)) + int32_t(line_len) + 1 > text_limit)
        text_cut = true;
    if (!text_cut) {
        store_line(line, line_len);
        scan_tagline(line, &import_tagline);
    }
    line_len = 0;
}

} // namespace

void convert_header(int n) {
    messptr &m = MPTRDATA;
    memcpy(m.date, header.Date, 8);
    m.date[8] = ' ';
    memcpy(m.date + 9, header.Time, 5);
    m.date[14] = '\0';
    m.date[2] = '/';
    m.date[5] = '/';
    char text[32];
    header_name(text, sizeof m.from, header.From, n);
    memcpy(m.from, text, sizeof m.from);
    header_name(text, sizeof m.to, header.To, n);
    memcpy(m.to, text, sizeof m.to);
    header_text(text, header.Subj);
    memset(m.subject, 0, sizeof m.subject);
    memcpy(m.subject, text, 26);
    m.echo = MCONFDATA.netmail != 0 ? 1 : 0;
    m.thread = m.deld = m.perm = 0;
    switch (header.Protected) {
    case '*':
        m.priv = 1;
        m.received = 0;
        break;
    case '+':
        m.priv = 1;
        m.received = 1;
        break;
    default:
        m.priv = 0;
        m.received = 0;
    }
    m.fzone = m.fnet = m.fnode = m.fpoint = 0;
    m.tzone = m.tnet = m.tnode = m.tpoint = 0;
}

void build_index() {
    MIDXDATA.fromcrc = crc32(MPTRDATA.from);
    MIDXDATA.tocrc = crc32(MPTRDATA.to);
    MIDXDATA.number = MPTRDATA.number;
    MIDXDATA.origin = MPTRDATA.origin;
}

void start_text() {
    line_len = 0;
    ibuffer = inbuffer;
    ilength = 0;
    text_cut = false;
    text_blocks = text_blocks_dropped = 0;
}

// Where the padding of a message's last block begins: many packet writers
// fill the rest of that block with NULs after the final line end. A NUL
// after the block's last 0xE3, or one with only NULs and blanks after it, is
// padding; the text itself ends before it anyway.
static int padding_start(const char *block) {
    int tail = 128; // the start of the run of NULs and blanks that ends the block
    while (tail > 0 && (block[tail - 1] == '\0' || block[tail - 1] == ' ')) tail--;
    int after_e3 = 128;
    for (int i = 127; i >= 0; i--)
        if (block[i] == char(0xE3)) {
            after_e3 = i + 1;
            break;
        }
    return after_e3 < tail ? after_e3 : tail;
}

void add_text_block(const char *block, bool last) {
    text_blocks++;
    // A NUL anywhere else marks a block of binary garbage: left out whole
    // unless STRIPNULLS is set.
    int text_end = last ? padding_start(block) : 128;
    if (!strip_nulls && memchr(block, 0, size_t(text_end))) {
        text_blocks_dropped++;
        return;
    }
    for (int i = 0; i < 128;) {
        char c = block[i];
        if (c == char(0xE3)) {
            if (line_len == 0) line[line_len++] = ' ';
            message_line();
            i++;
        } else if (c == '\0') {
            i++;
        } else {
            // A run of plain characters, copied at once, up to the next line
            // end or NUL or the most a line holds.
            int stop = i + 1, limit = std::min(128, i + int(127 - line_len));
            while (stop < limit && block[stop] != char(0xE3) && block[stop] != '\0') stop++;
            memcpy(line + line_len, block + i, size_t(stop - i));
            line_len += size_t(stop - i);
            i = stop;
            if (line_len == 127) message_line();
        }
    }
}

static void closing_line(const char *s) {
    store_line(s);
}

void end_text(const char *tag) {
    line_len = 0; // text after the last line end is dropped
    finish_tagline(&import_tagline, tag, closing_line);
}

void store_line(const char *s) {
    store_line(s, strlen(s));
}

void store_line(const char *s, size_t len) {
    // Never past the stored-text limit; the message lines leave room for this.
    if (int32_t(uint16_t(ilength)) + int32_t(len) + 1 > MAX_TEXT) return;
    memcpy(ibuffer, s, len + 1);
    ibuffer += len + 1;
    ilength = int16_t(ilength + int16_t(len + 1));
}
