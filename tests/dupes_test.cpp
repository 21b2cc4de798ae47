// The duplicate ring in DUPES.CRC: load, sort, search, store; and how the
// identity store DUPES.IDS beside it reaches its file.
#include <gtest/gtest.h>

#include "ids.h"
#include "ring.h"
#include "run_context.h"
#include "test_util.h"

namespace {

using namespace tu;

struct ring_dir {
    temp_dir dir;
    std::string old = fs::current_path();
    ring_dir() {
        static crcs a, b;
        CRCS = &a;
        SCRCS = &b;
        fs::create_directories(dir / "WORK");
        fs::current_path(dir / "WORK");
        snprintf(curdir, sizeof curdir, "%s", dir.str().c_str());
    }
    ~ring_dir() { fs::current_path(old); }
    std::string file() { return read_file(dir / "DUPES.CRC"); }
};

TEST(Dupes, MissingFileIsCreatedEmptyAndFilledFromSlotZero) {
    ring_dir d;
    read_crcs();
    EXPECT_EQ(d.file(), std::string(20004, '\0'));
    sort_crcs();
    EXPECT_NE(crc_search(0), -1); // a text whose CRC is 0 meets a never-filled slot
    EXPECT_EQ(crc_search(12345), -1);
    add_crc(111);
    add_crc(222);
    write_crcs();
    auto bytes = d.file();
    int32_t next;
    uint32_t s0, s1;
    memcpy(&next, bytes.data(), 4);
    memcpy(&s0, bytes.data() + 4, 4);
    memcpy(&s1, bytes.data() + 8, 4);
    EXPECT_EQ(next, 2);
    EXPECT_EQ(s0, 111u);
    EXPECT_EQ(s1, 222u);
}

TEST(Dupes, SortedSearchFindsEveryStoredCrcAndTheRingWraps) {
    ring_dir d;
    read_crcs();
    for (uint32_t i = 0; i < 5001; i++) add_crc(0x9E3779B9u * (i + 1));
    EXPECT_EQ(CRCS->next, 1);
    EXPECT_EQ(CRCS->msg[0], 0x9E3779B9u * 5001u);
    sort_crcs();
    for (int i = 1; i < NCRCS; i++) ASSERT_LE(SCRCS->msg[i - 1], SCRCS->msg[i]);
    EXPECT_EQ(crc_search(0x9E3779B9u * 1u), -1); // overwritten by the 5001st
    for (uint32_t i = 2; i <= 5001; i++) ASSERT_NE(crc_search(0x9E3779B9u * i), -1) << i;
    // Searching sees the ring as sorted at the start of the run only.
    add_crc(42);
    EXPECT_EQ(crc_search(42), -1);
}

TEST(Dupes, NextAtTheEndWrapsToZero) {
    ring_dir d;
    read_crcs();
    CRCS->next = 4999;
    add_crc(7);
    EXPECT_EQ(CRCS->msg[4999], 7u);
    EXPECT_EQ(CRCS->next, 0);
}

TEST(Dupes, DamagedFilesKeepWhatIsReadableAndStayInTheRing) {
    struct {
        std::string bytes;
        int32_t next;
        uint32_t slot0, slot1;
    } cases[] = {
        {std::string("\x03\x00\x00\x00\x0a\x00\x00\x00\x0b\x00", 10), 3, 10,
         0}, // short, a cut slot
        {std::string("\x88\x13\x00\x00", 4) + std::string(20000, '\x01') + "trailing", 0,
         0x01010101u, 0x01010101u},                                       // next 5000, long file
        {std::string("\xff\xff\xff\xff\x05\x00\x00\x00", 8), 4999, 5, 0}, // next -1
        {std::string("\x01", 1), 0, 0, 0},                                // not even next
    };
    for (const auto &c : cases) {
        ring_dir d;
        write_file(d.dir / "DUPES.CRC", c.bytes);
        read_crcs();
        EXPECT_EQ(CRCS->next, c.next);
        EXPECT_EQ(CRCS->msg[0], c.slot0);
        EXPECT_EQ(CRCS->msg[1], c.slot1);
        EXPECT_EQ(CRCS->msg[4999], c.bytes.size() >= 20004 ? 0x01010101u : 0u);
        add_crc(1); // in range whatever the file said
    }
}

// New slots reach DUPES.IDS a few at a time, in one write (two where they
// wrap past the last slot), then next; ids_close writes what waits, and a
// store read again knows every message added.
TEST(Dupes, IdentitySlotsReachTheFileTogetherAndWrapAtTheEnd) {
    ring_dir d;
    static ids_file want;
    memset(&want, 0, sizeof want);
    memcpy(want.magic, "LBXIDS1\x1a", 8);
    want.slots = NIDS;
    want.next = NIDS - 3;
    auto bytes = [](const ids_file &f) {
        return std::string(reinterpret_cast<const char *>(&f), sizeof f);
    };
    auto add = [](int i) {
        ids_add(1000u + unsigned(i), 5000u + unsigned(i), 9000u + unsigned(i));
    };
    auto expect = [](int i) {
        int at = (NIDS - 3 + i) % NIDS;
        want.slot[at] = {1000u + unsigned(i), 5000u + unsigned(i), 9000u + unsigned(i), 0};
        want.next = (at + 1) % NIDS;
    };
    fs::path path = d.dir / "DUPES.IDS";
    write_file(path, bytes(want));
    ids_read();
    for (int i = 0; i < 31; i++) add(i);
    EXPECT_EQ(read_file(path), bytes(want)) << "written before 32 were waiting";
    add(31);
    for (int i = 0; i < 32; i++) expect(i);
    EXPECT_EQ(want.next, 29);
    EXPECT_EQ(read_file(path), bytes(want));
    add(32);
    add(33);
    ids_close();
    expect(32);
    expect(33);
    EXPECT_EQ(read_file(path), bytes(want));
    ids_read();
    for (int i = 0; i < 34; i++) EXPECT_TRUE(ids_known(0, 5000u + unsigned(i))) << i;
    ids_close();
}

} // namespace
