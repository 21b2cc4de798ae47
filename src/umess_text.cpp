// Stored message text: the compression callbacks over the process-wide text
// buffers, and the entries of M####.TXT (2-byte length, then the stream).
//
// Map (doc/DESIGN.md): records; calls the streams and the platform (its compression kit).
#include "compress.h"
#include "run_context.h"
#include "sfiles.h"
#include "umess.h"
#include "os.h"

#include <cstring>

char *ibuffer;
int16_t ilength;
char *obuffer;
int16_t olength;
bool text_overflow;

uint16_t READFILE(char *buff, uint16_t *size) {
    uint16_t left = static_cast<uint16_t>(ilength); // counts compare as unsigned
    if (left == 0) return 0;
    uint16_t n = *size < left ? *size : left;
    memcpy(buff, ibuffer, n);
    ibuffer += n;
    ilength = static_cast<int16_t>(left - n);
    return n;
}

void WRITEFILE(char *buff, uint16_t *size) {
    // Never past MAX_TEXT: what does not fit is dropped and noted.
    int room = MAX_TEXT - olength;
    int n = *size;
    if (n > room) {
        n = room;
        text_overflow = true;
    }
    memcpy(obuffer, buff, size_t(n));
    obuffer += n;
    olength = static_cast<int16_t>(olength + n);
}

bool compress_text() {
    uint16_t type = CMP_ASCII, dsize = 1024;
    ibuffer = inbuffer;
    olength = 0;
    obuffer = outbuffer + 2; // the entry's length goes in front
    text_overflow = false;
    unsigned r = IMPLODE(READFILE, WRITEFILE, workbuffer, &type, &dsize);
    return r == CMP_NO_ERROR && !text_overflow;
}

// Puts the entry's length in front of its stream; the entry's size.
static uint16_t entry_size() {
    uint16_t len = static_cast<uint16_t>(olength);
    memcpy(outbuffer, &len, 2);
    return uint16_t(len + 2);
}

bool write_text_entry(FILE *file) {
    return fswrite(outbuffer, entry_size(), 1, file) == 1;
}

bool write_text_entry_at(FILE *file, long at) {
    return fswrite_at(outbuffer, entry_size(), 1, at, file) == 1;
}

bool text_unreadable;
bool text_past_end;

// A read of bytes that the file holds failed (a lock not granted in the
// retry window, an I/O error): the text is there but could not be had. Bytes
// beyond the file's end are not written yet.
static bool read_entry_bytes(FILE *file, long at, void *buf, uint16_t n) {
    if (fsread_at(buf, n, 1, at, file) == 1) return true;
    long flen = os_filelength(file);
    if (flen < 0 || at + long(n) <= flen)
        text_unreadable = true;
    else
        text_past_end = true;
    return false;
}

bool expand_text(FILE *file, int32_t offset) {
    olength = 0;
    obuffer = outbuffer;
    text_overflow = false;
    text_unreadable = false;
    text_past_end = false;
    uint16_t len = 0;
    if (offset < 0) return false;
    if (!read_entry_bytes(file, offset, &len, 2)) return false;
    if (len > TEXT_BUF_SIZE) return false;
    if (len > 0 && !read_entry_bytes(file, long(offset) + 2, inbuffer, len)) return false;
    ilength = static_cast<int16_t>(len);
    ibuffer = inbuffer;
    unsigned r = EXPLODE(READFILE, WRITEFILE, workbuffer);
    obuffer = outbuffer;
    return r == CMP_NO_ERROR && !text_overflow;
}
