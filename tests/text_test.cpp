// Stored message text: the callbacks and the entries of M####.TXT.
#include <gtest/gtest.h>

#include "os.h"
#include "sfiles.h"
#include "test_util.h"

namespace {

using namespace tu;

// The first call asks for 4096 but gets the 100 bytes left and moves ibuffer past them; the second
// returns 0, which marks the end of input. The requested size is left unchanged.
TEST(Text, ReadfileHandsOutWhatIsLeft) {
    char src[100], dst[4096];
    memset(src, 'r', sizeof src);
    ibuffer = src;
    ilength = 100;
    uint16_t want = 4096;
    EXPECT_EQ(READFILE(dst, &want), 100);
    EXPECT_EQ(want, 4096);
    EXPECT_EQ(READFILE(dst, &want), 0);
    EXPECT_EQ(ibuffer, src + 100);
}

// The output position, length and overflow flag are globals, so they are reset first. One write of
// 30000 fits; the second would make 60000, so olength stops at MAX_TEXT and the flag is set.
TEST(Text, WritefileNeverPassesTheLimit) {
    ensure_text_buffers();
    static char big[40000];
    obuffer = outbuffer;
    olength = 0;
    text_overflow = false;
    uint16_t n = 30000;
    WRITEFILE(big, &n);
    EXPECT_FALSE(text_overflow);
    WRITEFILE(big, &n);
    EXPECT_TRUE(text_overflow);
    EXPECT_EQ(olength, MAX_TEXT);
}

// Texts of 3, 13 and 5005 bytes go through the same globals: compress_text reads inbuffer and
// ilength, and leaves a 2-byte length followed by the stream in outbuffer, which is why the stream
// check skips two bytes. Each offset is taken at the end of the file before writing, as a header
// would record it.
TEST(Text, EntriesRoundTripAtGrowingOffsets) {
    temp_dir d;
    ensure_text_buffers();
    std::string path = (d / "M0001.TXT").string();
    FILE *f = fsopen(path.c_str(), "w+b", SH_DENYWR);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> texts = {std::string("Hi\0", 3), stored_text({"first line", " "}),
                                      stored_text({std::string(5000, 'z'), "end"})};
    std::vector<long> offsets;
    for (const auto &t : texts) {
        memcpy(inbuffer, t.data(), t.size());
        ilength = int16_t(t.size());
        ASSERT_TRUE(compress_text());
        EXPECT_EQ(std::string(outbuffer + 2, 2), std::string("\x01\x04", 2));
        fseek(f, 0, SEEK_END);
        offsets.push_back(ftell(f));
        ASSERT_TRUE(write_text_entry(f));
    }
    for (size_t i = 1; i < offsets.size(); i++) EXPECT_GT(offsets[i], offsets[i - 1]);
    for (size_t i = 0; i < texts.size(); i++) {
        ASSERT_TRUE(expand_text(f, int32_t(offsets[i])));
        EXPECT_EQ(std::string(obuffer, size_t(olength)), texts[i]);
    }
    // Reading the lines of "Hi" back: one line, then nothing left.
    ASSERT_TRUE(expand_text(f, int32_t(offsets[0])));
    // Each step passes one line and its NUL: "Hi" takes 3 bytes, bringing olength from 3 to 0.
    std::vector<std::string> lines;
    while (olength > 0) {
        lines.emplace_back(obuffer);
        int n = int(strlen(obuffer)) + 1;
        obuffer += n;
        olength = int16_t(olength - n);
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Hi"});
    EXPECT_EQ(olength, 0);
    fclose(f);
}

// The length prefix is low byte first: \x10\x00 promises 16 bytes where 2 follow, and the last
// case has only half a prefix. Negative offsets and ones past the end must fail too. After a
// refusal olength must not be negative, since callers use it as a size.
TEST(Text, DamagedAndOversizedEntriesAreRefused) {
    temp_dir d;
    ensure_text_buffers();
    struct {
        std::string bytes;
    } cases[] = {{std::string("\xff\xff", 2) + std::string(100, 'x')}, // longer than the buffer
                 {std::string("\x10\x00\x01\x04", 4)},                 // shorter than it says
                 {std::string("\x04\x00\x01\x04\xff\xff", 6)}, // stream that never ends well
                 {std::string("\x01", 1)}};
    for (const auto &c : cases) {
        write_file(d / "T.TXT", c.bytes);
        FILE *f = fsopen((d / "T.TXT").string().c_str(), "r+b", SH_DENYNO);
        ASSERT_NE(f, nullptr);
        EXPECT_FALSE(expand_text(f, 0));
        EXPECT_GE(olength, 0);
        EXPECT_FALSE(expand_text(f, -5));
        EXPECT_FALSE(expand_text(f, 1 << 30));
        fclose(f);
    }
}

} // namespace
