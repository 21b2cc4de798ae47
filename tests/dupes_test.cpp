// The duplicate ring in DUPES.CRC: load, sort, search, store; and how the
// identity store DUPES.IDS beside it reaches its file.
#include <gtest/gtest.h>

#include "ids.h"
#include "ring.h"
#include "run_context.h"
#include "test_util.h"

#include <deque>
#include <map>
#include <random>
#include <set>

namespace {

using namespace tu;

// Checks the ring of 5000 CRCs through its global tables and the file DUPES.CRC. Each ring_dir
// points the globals at its tables and makes WORK current, while curdir names the directory above,
// where the file lies. A test must call read_crcs first, since the tables are static and keep the
// previous test's contents; sort_crcs then fills the copy that crc_search looks in. The destructor
// leaves the directory before temp_dir goes.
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
    // Four bytes for next and four for each of 5000 slots.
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
    // The multiplier is odd, so the products are all different modulo 2^32. The 5001st lands in
    // slot 0 and leaves next at 1.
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
    // An out-of-range next is wrapped, not rejected: 5000 becomes 0 and -1 becomes 4999. A slot
    // cut short reads as 0.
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
        // Only the full-length file reaches the last slot.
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

// The look-ups follow the slots: a value is known while a slot holds it,
// also when another slot with it is overwritten, and no longer once the
// last one is; a CRC is "another's only" while it is held under other keys.
TEST(Dupes, IdentityLookupsFollowTheSlotsAsTheStoreWraps) {
    ids_use(""); // in memory only
    const uint64_t X = 777;
    ids_add(1, X, 5);
    ids_add(2, X, 6); // X in slots 0 and 1
    for (int i = 0; i < NIDS - 1; i++)
        ids_add(1000u + unsigned(i), 100000u + unsigned(i), unsigned(i % 7));
    // Slot 0 is overwritten by the last of them; slot 1 still holds X.
    EXPECT_FALSE(ids_known(1, 42));
    EXPECT_TRUE(ids_known(2, 42));
    EXPECT_TRUE(ids_known(0, X));
    EXPECT_TRUE(ids_crc_other_only(5, 1)) << "crc 5 is held under other keys";
    EXPECT_FALSE(ids_crc_other_only(6, X));
    EXPECT_TRUE(ids_crc_other_only(6, 1));
    EXPECT_FALSE(ids_crc_other_only(99, 1)) << "a CRC no slot holds";
    for (int i = 0; i < NIDS - 1; i++) {
        ASSERT_TRUE(ids_known(1000u + unsigned(i), 42)) << i;
        ASSERT_TRUE(ids_known(0, 100000u + unsigned(i))) << i;
        ASSERT_FALSE(ids_crc_other_only(unsigned(i % 7), 100000u + unsigned(i))) << i;
    }
    ids_add(3, 5, 6); // over slot 1: X gone
    EXPECT_FALSE(ids_known(0, X));
    EXPECT_FALSE(ids_known(2, 42));
    EXPECT_TRUE(ids_known(3, 42));
    EXPECT_TRUE(ids_known(1000, 42)) << "slot 2 is next, not yet overwritten";
    ids_add(4, 6, 7);
    EXPECT_FALSE(ids_known(1000, 42));
    EXPECT_FALSE(ids_known(0, 100000));
    EXPECT_TRUE(ids_known(0, 100001));
}

// The same against a plain model over three turns of a full store read
// with its next in the middle, with few distinct values, so that slots of one
// value and chains of one bucket are many and the slots leave them in every
// order.
TEST(Dupes, IdentityLookupsAgreeWithAModelThroughEveryChange) {
    struct entry {
        uint64_t id, key;
        uint32_t crc;
    };
    std::deque<entry> held; // the last NIDS added
    std::map<uint64_t, int> ids, keys;
    std::map<uint32_t, std::multiset<uint64_t>> crc_keys;
    auto change = [&](const entry &e, int d) {
        if (e.id) ids[e.id] += d;
        keys[e.key] += d;
        if (d > 0)
            crc_keys[e.crc].insert(e.key);
        else
            crc_keys[e.crc].erase(crc_keys[e.crc].find(e.key));
    };
    std::mt19937 rng(34);
    auto random_entry = [&] { return entry{rng() % 51, 1 + rng() % 300, uint32_t(rng() % 21)}; };
    static ids_file file;
    memset(&file, 0, sizeof file);
    memcpy(file.magic, "LBXIDS1\x1a", 8);
    file.slots = NIDS;
    file.next = 3000;
    for (int k = 0; k < NIDS; k++) {
        int at = (file.next + k) % NIDS; // oldest first
        entry e = random_entry();
        file.slot[at] = {e.id, e.key, e.crc, 0};
        held.push_back(e);
        change(e, 1);
    }
    ids_use(std::string_view(reinterpret_cast<const char *>(&file), sizeof file));
    for (int n = 1; n <= 3 * NIDS; n++) {
        entry e = random_entry();
        ids_add(e.id, e.key, e.crc);
        held.push_back(e);
        change(e, 1);
        if (held.size() > size_t(NIDS)) {
            change(held.front(), -1);
            held.pop_front();
        }
        if (n % 16) continue;
        for (uint64_t id = 1; id <= 50; id++)
            ASSERT_EQ(ids_known(id, 1000), ids[id] > 0) << n << " id " << id;
        for (uint64_t key = 1; key <= 300; key++)
            ASSERT_EQ(ids_known(0, key), keys[key] > 0) << n << " key " << key;
        for (uint32_t crc = 0; crc <= 21; crc++)
            for (uint64_t key : {1, 150, 300}) {
                const auto &k = crc_keys[crc];
                ASSERT_EQ(ids_crc_other_only(crc, key), !k.empty() && !k.count(key))
                    << n << " crc " << crc << " key " << key;
            }
    }
}

} // namespace
