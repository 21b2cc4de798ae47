// The compression kit: implode and explode of the PKWARE implode stream format
// (the format the board's own library writes into M####.TXT entries).
//
// Map (doc/DESIGN.md): the platform's compression kit; calls only the C++ library.
#pragma once
#include <cstddef>
#include <cstdint>

// Callbacks, with the 16-bit sizes of the board's library.
// read: fill up to *size bytes into buff, return how many (0 = end of input).
// write: take *size bytes from buff.
using kit_read_fn = uint16_t (*)(char *buff, uint16_t *size);
using kit_write_fn = void (*)(char *buff, uint16_t *size);

constexpr uint16_t CMP_BINARY = 0; // literals stored as plain 8-bit bytes
constexpr uint16_t CMP_ASCII = 1;  // literals coded with the text code table

// Results.
constexpr unsigned CMP_NO_ERROR = 0;
constexpr unsigned CMP_INVALID_DICTSIZE = 1;
constexpr unsigned CMP_INVALID_MODE = 2;
constexpr unsigned CMP_BAD_DATA = 3;
constexpr unsigned CMP_ABORT = 4;

// Size of the work area the kit may use; the caller hands in at least this much.
constexpr size_t KIT_WORK_SIZE = 35256;

// Compresses everything read() supplies, until it returns 0, and pushes the
// whole stream in order through write(). *type is CMP_BINARY or CMP_ASCII,
// *dsize 1024, 2048 or 4096.
unsigned IMPLODE(kit_read_fn read, kit_write_fn write, char *work, uint16_t *type, uint16_t *dsize);

// Expands one stream pulled through read(), pushing the bytes through write().
// CMP_NO_ERROR only when the stream's end code was reached; a damaged or
// truncated stream gives CMP_BAD_DATA or CMP_ABORT.
unsigned EXPLODE(kit_read_fn read, kit_write_fn write, char *work);

// Worst case of IMPLODE: it never writes more than implode_bound(n, type)
// bytes for n input bytes. Each block of its parse costs at most what plain
// literals would, so the stream is at most the 2 header bytes, then per input
// byte a flag bit and the literal (8 bits in type 0; up to 13 bits in type 1,
// the code of 0x1A and of 73 bytes from 0x80 up), then the 16-bit end code,
// padded to a byte. Short inputs of such bytes reach it exactly (one byte 0x80
// in type 1 gives 6 bytes). Empty input gives 5: its 4-byte stream gets a
// spare byte, since some readers refuse a stream that short.
//
// Against a 35256-byte output buffer: type 1 (what the system writes) fits
// every input up to 20144 bytes, type 0 up to 31335. A 32767-byte text may
// need 57347 bytes in type 1 (36867 in type 0), so a caller with bigger inputs
// must check the bound, or the length of what it got, before storing.
constexpr size_t implode_bound(size_t n, uint16_t type = CMP_ASCII) {
    return n == 0 ? 5 : 2 + ((type == CMP_BINARY ? 9 : 14) * n + 16 + 7) / 8;
}
static_assert(implode_bound(20144) == KIT_WORK_SIZE &&
              implode_bound(31335, CMP_BINARY) == KIT_WORK_SIZE);
