// The QWK block files: MESSAGES.DAT of a packet and the reply's block file.
//
// Map (doc/DESIGN.md): records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#pragma pack(push, 1)
struct PCB12_Header {
    char Protected;
    char MsgNumber[7];
    char Date[8];
    char Time[5];
    char To[25];
    char From[25];
    char Subj[25];
    char Password[12];
    char Refer[8];
    char Blocks[6];
    unsigned char Alive;
    uint16_t Conf; // the hub conference, 0..65535
    unsigned char Misc[3];
};
#pragma pack(pop)
static_assert(sizeof(PCB12_Header) == 128);
static_assert(offsetof(PCB12_Header, MsgNumber) == 1);
static_assert(offsetof(PCB12_Header, Date) == 8);
static_assert(offsetof(PCB12_Header, Time) == 16);
static_assert(offsetof(PCB12_Header, To) == 21);
static_assert(offsetof(PCB12_Header, From) == 46);
static_assert(offsetof(PCB12_Header, Subj) == 71);
static_assert(offsetof(PCB12_Header, Password) == 96);
static_assert(offsetof(PCB12_Header, Refer) == 108);
static_assert(offsetof(PCB12_Header, Blocks) == 116);
static_assert(offsetof(PCB12_Header, Alive) == 122);
static_assert(offsetof(PCB12_Header, Conf) == 123);
static_assert(offsetof(PCB12_Header, Misc) == 125);

extern char MDDATA[128];
extern FILE *mdfile;
extern FILE *mrfile;
extern PCB12_Header header;

// A header field: text cut to the width and filled with spaces, with no
// terminator.
void qwk_put_field(char *field, size_t width, const char *text);
void open_mdat();
// Reads the blocks of an open stream instead (a packet unpacked elsewhere).
void use_mdat(FILE *stream);
void read_mdat(int32_t n);
int32_t mdat_numrecords();
void open_rdat();
void write_rdat(int32_t n);
// count blocks from n on, in one locked write.
void write_rdat_run(int32_t n, const char *blocks, uint32_t count);
int32_t rdat_numrecords();
