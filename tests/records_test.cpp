// The message base's record files through their accessors, the CRC-32 and
// the MBF number conversions.
#include <gtest/gtest.h>

#include "bs_dble.h"
#include "crc.h"
#include "dble_bs.h"
#include "flows.h"
#include "os.h"
#include "run_context.h"
#include "test_util.h"
#include "umess.h"

#include <functional>
#include <map>
#include <random>
#include <zlib.h>

namespace {

using namespace tu;

// A board directory set as the configured Kestal directory.
struct board {
    temp_dir dir;
    fs::path mwork;
    board() {
        // The accessors look for the message base's files in MWORK under the board directory, so
        // it must exist before the first open creates a file in it.
        mwork = dir / "MWORK";
        fs::create_directories(mwork);
        // The accessors build their paths from these globals, so constructing a board points them
        // at its own directory. A test that used them without a board would work on whatever
        // directory was set last.
        snprintf(vorpex_dir, sizeof vorpex_dir, "%s", dir.str().c_str());
        // The pointer file takes its name from this: HighPointerPaths expects HUB1.HGH.
        strcpy(host_id, "HUB1");
    }
};

void in_child(void (*f)()) {
    // A death test matches what the child writes to standard error, so standard output is joined
    // to it here. Without this, a message printed on standard output would not be matched.
    dup2(2, 1);
    f();
}

// Appends a header and its index record, both numbered number.
void append(int32_t number) {
    // Both globals are cleared so that nothing of an earlier record is carried along. The names
    // are then empty, and the CRC of an empty name is 0, so the zeroed index record still matches
    // its header.
    MPTRDATA = messptr{};
    MPTRDATA.number = number;
    MIDXDATA = messidx{};
    MIDXDATA.number = number;
    append_message_records();
}

TEST(Records, ConferenceRoundTripAndCounts) {
    board b;
    open_mconf();
    EXPECT_EQ(mconf_numrecords(), 0); // created empty
    for (int i = 1; i <= 3; i++) {
        MCONFDATA = messconf{};
        snprintf(MCONFDATA.desc, sizeof MCONFDATA.desc, "Conf %d", i);
        // The values 65536 to 65538 do not fit in 16 bits, so a count cut to its lower half would
        // be noticed.
        MCONFDATA.highest = 65535 + i;
        // Record numbers start at 1, so writing at the count plus one appends. The count has to be
        // taken again for each record.
        write_mconf(mconf_numrecords() + 1);
    }
    EXPECT_EQ(mconf_numrecords(), 3);
    read_mconf(2);
    EXPECT_STREQ(MCONFDATA.desc, "Conf 2");
    // A raise of highest carries into the upper half.
    read_mconf(1);
    MCONFDATA.highest += 1;
    write_mconf(1);
    read_mconf(1);
    EXPECT_EQ(+MCONFDATA.highest, 65537);
    fclose(mcfile);
    std::string bytes = read_file(b.mwork / "MCONF.DAT");
    // Three records of 100 bytes each, with no file header.
    ASSERT_EQ(bytes.size(), 300u);
    // The first record's highest fills its last four bytes, low byte first: 65537 is 0x00010001,
    // hence 01 00 01 00. The length is given because the text holds NULs, at which a plain literal
    // would end.
    EXPECT_EQ(bytes.substr(96, 4), std::string("\x01\x00\x01\x00", 4));
}

TEST(Records, PartialRecordIsNotCounted) {
    board b;
    // 250 bytes are two records of 100 and half of a third, which must not be counted.
    write_file(b.mwork / "MCONF.DAT", std::string(250, '\0'));
    open_mconf();
    EXPECT_EQ(mconf_numrecords(), 2);
    fclose(mcfile);
}

TEST(Records, ReadOutsideTheFileIsFatal) {
    board b;
    // Two whole records, so 0 and 3 are the nearest numbers outside the file on either side.
    write_file(b.mwork / "MCONF.DAT", std::string(200, '\0'));
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // In the threadsafe style the child runs the test again from its start, so it has the board
    // set up before it reaches this statement.
    EXPECT_EXIT(in_child([] {
                    open_mconf();
                    read_mconf(0);
                }),
                ::testing::ExitedWithCode(1), "Disk read error: MCONF.DAT");
    EXPECT_EXIT(in_child([] {
                    open_mconf();
                    read_mconf(3);
                }),
                ::testing::ExitedWithCode(1), "Disk read error: MCONF.DAT");
    // Opening creates a missing header or index file empty, so record 1 is already past its end.
    EXPECT_EXIT(in_child([] {
                    open_mptr(1);
                    read_mptr(1);
                }),
                ::testing::ExitedWithCode(1), "Disk read error: Conferece PTR file");
    EXPECT_EXIT(in_child([] {
                    open_midx(1);
                    read_midx(1);
                }),
                ::testing::ExitedWithCode(1), "Disk read error: Conference IDX file");
}

TEST(Records, SystemRecordIsNeverCreated) {
    board b;
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(in_child([] { read_vorpex_sysobj(); }), ::testing::ExitedWithCode(1),
                "Unable to open: SYSDAT1.DAT");
    EXPECT_FALSE(fs::exists(b.dir / "SYSDAT1.DAT"));
    systemdata1 s{};
    // The largest value of a signed 16-bit count, so that the next raise has to wrap.
    s.mtoday = 32767;
    write_file(b.dir / "SYSDAT1.DAT", bytes_of(s));
    read_vorpex_sysobj();
    // The addition is done unsigned: 32767 + 1 gives 32768, which as a signed 16-bit value is
    // -32768. The record must carry that through the write and the read.
    SYSDATA.mtoday = int16_t(uint16_t(SYSDATA.mtoday) + 1u);
    write_vorpex_sysobj();
    read_vorpex_sysobj();
    EXPECT_EQ(+SYSDATA.mtoday, -32768);
    // A file that is there but shorter than the record ends the run as a read error, not as an
    // open error.
    write_file(b.dir / "SYSDAT1.DAT", std::string(100, '\0'));
    EXPECT_EXIT(in_child([] { read_vorpex_sysobj(); }), ::testing::ExitedWithCode(1),
                "Disk read error: SYSDAT1.DAT");
}

TEST(Records, HighPointerPaths) {
    board b;
    temp_dir start;
    // The current directory belongs to the whole process, so it is kept here and put back before
    // the test ends; otherwise later tests would run in this one's directory.
    std::string old = fs::current_path();
    fs::current_path(start.path);
    // An empty path means the current directory, where the pointer file is created if it is
    // missing.
    open_high("");
    EXPECT_EQ(high_numrecords(), 0);
    fclose(hghfile);
    EXPECT_TRUE(fs::exists(start / "HUB1.HGH"));
    // Two 32-bit pointers, 5 and 9, low byte first. Record 2 must therefore read as 9.
    write_file(start / "HUB1.HGH", std::string("\x05\x00\x00\x00\x09\x00\x00\x00", 8));
    open_high(start.str().c_str());
    EXPECT_EQ(high_numrecords(), 2);
    read_high(2);
    EXPECT_EQ(HIGHDATA, 9);
    fclose(hghfile);
    fs::current_path(old);
    // The open message names the path as the system uses it.
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(in_child([] { open_high("/nonexistent-lobrax\\NET"); }),
                ::testing::ExitedWithCode(1), "Unable to open: /nonexistent-lobrax/NET/HUB1.HGH");
}

TEST(Records, HeaderAndIndexAppendsAndSearch) {
    board b;
    open_mptr(7);
    open_midx(7);
    EXPECT_TRUE(fs::exists(b.mwork / "M0007.PTR"));
    EXPECT_TRUE(fs::exists(b.mwork / "M0007.IDX"));
    EXPECT_EQ(midx_search(5), -1); // empty index
    // The numbers rise, as the search expects, and differ from the record numbers, so a search
    // that returned the message number would be noticed.
    for (int32_t num : {10, 20, 30, 40, 50}) {
        MPTRDATA = messptr{};
        MPTRDATA.number = num;
        save_mptr(mptr_numrecords() + 1);
        MIDXDATA = messidx{};
        MIDXDATA.number = num;
        write_midx(midx_numrecords() + 1);
    }
    EXPECT_EQ(mptr_numrecords(), 5);
    // The search returns the record number: message 50 is in record 5.
    EXPECT_EQ(midx_search(50), 5);
    EXPECT_EQ(midx_search(10), 1);
    // 35 falls in a gap between two records and 99 lies past the last; both must end as not found,
    // not at a neighbour.
    EXPECT_EQ(midx_search(35), -1);
    EXPECT_EQ(midx_search(99), -1);
    read_mptr(3);
    EXPECT_EQ(+MPTRDATA.number, 30);
    fclose(mpfile);
    fclose(mifile);
    // The conference number is padded to four digits but not cut to them: 7 gives M0007 and 12345
    // gives M12345.
    open_mlmr(12345);
    EXPECT_TRUE(fs::exists(b.mwork / "M12345.LMR"));
    MLMRDATA = messlmr{1, 2, 3};
    write_mlmr(1);
    read_mlmr(1);
    EXPECT_EQ(+MLMRDATA.lmsgread, 3);
    fclose(mlfile);
}

// The append unit held with a conference's text file stays held, against a
// second process, through the appends and checks made inside it, until it is
// let go; an append outside a hold takes and lets go the unit itself.
TEST(Records, AHeldAppendUnitOutlastsTheAppendsInsideIt) {
    board b;
    open_mptr(1);
    open_midx(1);
    // Tries for the unit from a second process and tells whether it got it. The child's lock ends
    // with the child, so a successful try leaves the unit free for the steps after it.
    auto other_gets_unit = [] {
        int status = run_copy([] {
            open_mptr(1); // a description of its own
            return os_unit_lock(mpfile, APPEND_UNIT) ? 0 : 1;
        });
        return status == 0;
    };
    // Shows that the unit can be had before the hold. Without this, a refusal further down would
    // not prove that the hold caused it.
    EXPECT_TRUE(other_gets_unit());
    hold_append_unit();
    EXPECT_FALSE(other_gets_unit());
    append(1);
    append(2);
    // The check works on the same unit as the appends, so it too must leave a hold it did not
    // take.
    complete_message_index(nullptr);
    EXPECT_FALSE(other_gets_unit()) << "an append inside the hold let it go";
    release_append_unit(mpfile);
    EXPECT_TRUE(other_gets_unit());
    // This append has no hold around it, so it must take the unit and give it back itself; the try
    // after it would fail if the unit stayed held.
    append(3);
    EXPECT_TRUE(other_gets_unit());
    EXPECT_EQ(mptr_numrecords(), 3);
    EXPECT_EQ(midx_numrecords(), 3);
    read_midx(3);
    EXPECT_EQ(+MIDXDATA.number, 3);
    fclose(mpfile);
    fclose(mifile);
}

// A node's header appended between two of ours, its index record not yet
// written: our next append counts the index again, waits for the record and,
// when it never comes, builds it from the header before its own.
TEST(Records, AHeaderAppendedBetweenOursIsIndexedBeforeTheNext) {
    board b;
    int attempts = os_retry_attempts;
    unsigned delay = os_retry_delay_ms;
    // The append waits for the node's missing index record before it builds one. Two tries of 1 ms
    // keep that wait short; the old values are put back afterwards for the tests that follow.
    os_retry_attempts = 2;
    os_retry_delay_ms = 1;
    open_mptr(1);
    open_midx(1);
    append(1);
    append(2);
    messptr node{};
    node.number = 3;
    std::string ptr = read_file(b.mwork / "M0001.PTR");
    write_file(b.mwork / "M0001.PTR", ptr + bytes_of(node)); // in place: the same file
    // At this point there are three headers but two index records. Message 4 may take index record
    // 4 only after record 3 has been built from the node's header; otherwise each later record
    // would stand one place too early.
    append(4);
    append(5);
    fclose(mpfile);
    fclose(mifile);
    os_retry_attempts = attempts;
    os_retry_delay_ms = delay;
    std::vector<int32_t> headers, index;
    for (messptr m : read_records<messptr>(b.mwork / "M0001.PTR")) headers.push_back(+m.number);
    for (messidx m : read_records<messidx>(b.mwork / "M0001.IDX")) index.push_back(+m.number);
    EXPECT_EQ(headers, (std::vector<int32_t>{1, 2, 3, 4, 5}));
    // Header and index record of the same number must belong to the same message, so the two lists
    // have to be equal in order as well as in content.
    EXPECT_EQ(index, headers);
}

// Six headers and an index damaged as an import cut between a header and its
// index record leaves it once a node has posted, or as a node that wrote a
// wrong record does. The check as a conference is opened rebuilds each record
// that is missing or does not match its header, from the end back to the
// first that matches, and the records of the numbers the hand-off names as
// stored by an import that did not end, wherever they lie.
struct index_damage {
    const char *name;
    std::function<void(std::vector<messidx> &)> damage; // on the index of headers 1..6
    // First to last, given as positions 1 to 6; the test adds 10 to turn them into message
    // numbers.
    std::map<int32_t, int32_t> stored;                  // ranges; empty: none named
    // Positions counted from 1.
    std::vector<int> left;                              // records that stay as damaged
};

// Without a named range the walk from the end has to reach the damage. In ShiftedFromAGap the
// index holds 1, 2, 3, 5, 6: record 6 is missing, 5 and 4 hold their neighbours' data, and record
// 3 matches and ends the walk. Zeros in record 4 alone lie behind the good records 5 and 6, so
// only a named range that covers 4 leads there.
const index_damage INDEX_DAMAGES[] = {
    {"ZerosAtTheEnd", [](auto &v) { v[5] = messidx{}; }, {}, {}},
    {"ShiftedFromAGap", [](auto &v) { v.erase(v.begin() + 3); }, {}, {}},
    {"TwoGapsShifted",
     [](auto &v) {
         // The later record goes first, so the earlier position still means what it says. What
         // remains is 1, 3, 5, 6, and records 2 to 6 have to be rebuilt.
         v.erase(v.begin() + 3);
         v.erase(v.begin() + 1);
     },
     {},
     {}},
    {"AnotherNamesCrc", [](auto &v) { v[5].tocrc ^= 1; }, {}, {}},
    {"ZerosBehindGoodRecordsNamed", [](auto &v) { v[3] = messidx{}; }, {{4, 4}}, {}},
    {"ZerosBehindGoodRecordsInANamedRange", [](auto &v) { v[3] = messidx{}; }, {{3, 6}}, {}},
    {"ZerosBehindGoodRecordsInTwoRanges", [](auto &v) { v[1] = v[3] = messidx{}; },
     {{2, 2}, {4, 4}}, {}},
    // Nothing says where to look: the walk ends at the last record, which matches.
    {"ZerosBehindGoodRecordsNotNamed", [](auto &v) { v[3] = messidx{}; }, {}, {4}},
    {"ZerosBehindGoodRecordsNamedElsewhere", [](auto &v) { v[3] = messidx{}; }, {{6, 9}}, {4}},
};

TEST(Records, TheIndexCheckRebuildsTheRecordsThatDoNotMatchTheirHeaders) {
    int attempts = os_retry_attempts;
    unsigned delay = os_retry_delay_ms;
    os_retry_attempts = 2;
    os_retry_delay_ms = 1;
    for (const index_damage &c : INDEX_DAMAGES) {
        board b;
        std::vector<messptr> headers(6);
        std::vector<messidx> good;
        for (int k = 1; k <= 6; k++) {
            messptr &h = headers[size_t(k - 1)];
            h = messptr{};
            h.number = 10 + k; // numbers that are not the record numbers
            snprintf(h.from, sizeof h.from, "Sender %d", k);
            // The names differ from header to header, so a record that has slid to another place
            // matches neither the number nor the CRCs there.
            snprintf(h.to, sizeof h.to, "Addressee %d", 7 - k);
            good.push_back(messidx{crc32(h.from), crc32(h.to), h.number, 0});
        }
        std::vector<messidx> damaged = good;
        // The damage is done to a copy; the good index is kept as the pattern for the result.
        c.damage(damaged);
        write_records(b.mwork / "M0001.PTR", headers);
        write_records(b.mwork / "M0001.IDX", damaged);
        std::map<int32_t, int32_t> stored;
        // The hand-off names message numbers, not record numbers: the range 3 to 6 becomes 13 to
        // 16.
        for (auto [first, last] : c.stored) stored[first + 10] = last + 10;

        open_mptr(1);
        open_midx(1);
        // A null pointer stands for a hand-off that names nothing, so just the walk from the end
        // takes place.
        complete_message_index(c.stored.empty() ? nullptr : &stored);
        fclose(mpfile);
        fclose(mifile);

        std::vector<messidx> want = good;
        // Where the check has no way to find the damage, the damaged record itself is expected,
        // which also pins down how far the check goes.
        for (int k : c.left) want[size_t(k - 1)] = damaged[size_t(k - 1)];
        auto got = read_records<messidx>(b.mwork / "M0001.IDX");
        // Also proves that a shortened index grew back to six records; the loop below relies on
        // equal sizes.
        ASSERT_EQ(got.size(), want.size()) << c.name;
        for (size_t k = 0; k < want.size(); k++)
            EXPECT_EQ(memcmp(&got[k], &want[k], sizeof(messidx)), 0)
                << c.name << ": record " << k + 1 << " number " << got[k].number;
    }
    os_retry_attempts = attempts;
    os_retry_delay_ms = delay;
}

// Within a run the records of our own appends are known good; those a node
// appended since are all checked, also behind one that matches.
TEST(Records, AnAppendChecksEveryRecordANodeAppendedSinceOurLast) {
    board b;
    open_mptr(1);
    open_midx(1);
    auto header = [](int32_t number) {
        messptr h{};
        h.number = number;
        snprintf(h.from, sizeof h.from, "From %d", int(number));
        return h;
    };
    // Hides the file's append of the same name: here the headers carry a sender, so the index
    // record needs real CRCs, which build_index takes from MPTRDATA.
    auto append = [&](int32_t number) {
        MPTRDATA = header(number);
        build_index();
        append_message_records();
    };
    append(1);
    append(2);
    // A node's two posts: the first with an index record of another name.
    std::vector<messptr> ptr = read_records<messptr>(b.mwork / "M0001.PTR");
    std::vector<messidx> idx = read_records<messidx>(b.mwork / "M0001.IDX");
    for (int32_t n : {3, 4}) {
        ptr.push_back(header(n));
        MPTRDATA = ptr.back();
        build_index();
        idx.push_back(MIDXDATA);
    }
    // Record 3 keeps its right number and is wrong in the sender's CRC alone, while record 4
    // matches in full. A walk from the end that stopped at the first match would never get to
    // record 3.
    idx[2].fromcrc = crc32("Someone Else");
    std::string p = read_file(b.mwork / "M0001.PTR"), x = read_file(b.mwork / "M0001.IDX");
    write_file(b.mwork / "M0001.PTR", p + bytes_of(ptr[2]) + bytes_of(ptr[3])); // in place
    write_file(b.mwork / "M0001.IDX", x + bytes_of(idx[2]) + bytes_of(idx[3]));
    // Our last append was message 2, so this one must check records 3 and 4 before it adds its own
    // as record 5.
    append(5);
    fclose(mpfile);
    fclose(mifile);
    auto got = read_records<messidx>(b.mwork / "M0001.IDX");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[2].fromcrc, crc32("From 3"));
    for (size_t k = 0; k < got.size(); k++) EXPECT_EQ(got[k].number, int32_t(k + 1));
}

TEST(Records, MoreThan32767RecordsAreCountedWhole) {
    board b;
    // 40000 records of 16 bytes. The count is beyond a signed 16-bit number, so neither it nor the
    // record number read below may pass through one.
    write_file(b.mwork / "M0001.IDX", std::string(size_t(40000) * 16, '\0'));
    open_midx(1);
    EXPECT_EQ(midx_numrecords(), 40000);
    read_midx(40000);
    fclose(mifile);
}

// Users: sorted index by name CRC, counts raised per message.
struct user_board : board {
    std::vector<std::string> names = {"Ann Hub", "Bob Local", "Cy Third", "Di Fourth"};
    // The argument is the number of waiting marks in conference 2's file; 0 leaves the file out.
    user_board(int wat_users = 4) {
        std::vector<usedata> users(names.size());
        std::vector<userindex> idx;
        for (size_t i = 0; i < names.size(); i++) {
            users[i] = usedata{};
            strcpy(users[i].uname, names[i].c_str());
            // Starting from 10 makes a raise show as 11 and tells it from a count that was reset
            // or never read.
            users[i].messages = 10;
            // The user's record number travels with the CRC, so it survives the sort that the
            // search depends on.
            idx.push_back({crc32(names[i].c_str()), int16_t(i + 1)});
        }
        std::sort(idx.begin(), idx.end(), [](auto &a, auto &b) { return a.crc < b.crc; });
        write_records(mwork / "USERS.DAT", users);
        write_records(mwork / "USERS.IDX", idx);
        if (wat_users > 0)
            write_file(mwork / "M0002.WAT", std::string(size_t(wat_users) * 2, '\0'));
    }
    // Reads the file afresh at each call, so it shows what was really written, not what the
    // accessors hold in memory.
    int32_t messages(int n) {
        return read_records<usedata>(mwork / "USERS.DAT")[size_t(n - 1)].messages;
    }
    std::vector<int16_t> wat() { return read_records<int16_t>(mwork / "M0002.WAT"); }
};

TEST(Users, SearchFindsEveryUserAndNothingElse) {
    user_board b;
    for (size_t i = 0; i < b.names.size(); i++)
        EXPECT_EQ(userindex_search(crc32(b.names[i].c_str())), int32_t(i + 1));
    EXPECT_EQ(userindex_search(crc32("Nobody")), -1);
    // 0 is the CRC of an empty name and must not be taken for a user.
    EXPECT_EQ(userindex_search(0), -1);
}

TEST(Users, SearchOverOneEntryAndMissingIndex) {
    board b;
    EXPECT_EQ(userindex_search(1234), -1);
    EXPECT_TRUE(fs::exists(b.mwork / "USERS.IDX")); // created empty
    // With a single entry, 76 and 78 lead the search off either end of the index.
    write_records(b.mwork / "USERS.IDX", std::vector<userindex>{{77, 4}});
    EXPECT_EQ(userindex_search(77), 4);
    EXPECT_EQ(userindex_search(78), -1);
    EXPECT_EQ(userindex_search(76), -1);
}

TEST(Users, SelfAddressedMessageRaisesBothCounts) {
    user_board b;
    uint32_t cy = crc32("Cy Third");
    // The sender's message count and the addressee's waiting mark are separate: user 3 goes from
    // 10 to 11 messages and from 0 to 1 mark, each raised once.
    update_from_to(cy, cy, 2);
    EXPECT_EQ(b.messages(3), 11);
    EXPECT_EQ(b.wat(), (std::vector<int16_t>{0, 0, 1, 0}));
    std::string wat = read_file(b.mwork / "M0002.WAT");
    // Marks are two bytes per user, low byte first, so user 3's begins at byte (3 - 1) * 2 = 4.
    EXPECT_EQ(wat.substr(4, 2), std::string("\x01\x00", 2));
}

TEST(Users, UnknownUsersAndMissingWaitingFileChangeNothing) {
    user_board b;
    std::string users = read_file(b.mwork / "USERS.DAT");
    update_from_to(crc32("Nobody"), crc32("Nobody Else"), 2);
    EXPECT_EQ(read_file(b.mwork / "USERS.DAT"), users);
    EXPECT_EQ(b.wat(), (std::vector<int16_t>{0, 0, 0, 0}));
    // The addressee exists here, so it is the missing file alone that stops the mark, and the file
    // must not be created for it.
    update_from_to(crc32("Nobody"), crc32("Ann Hub"), 3); // no M0003.WAT
    EXPECT_FALSE(fs::exists(b.mwork / "M0003.WAT"));
}

TEST(Users, ShortWaitingFileIsExtendedWithZeroCounts) {
    user_board b(1);
    // Sender CRC 0 finds no user, which leaves just the mark. The file holds one mark and user 4
    // needs the fourth, so users 2 and 3 must be filled in as 0.
    update_from_to(0, crc32("Di Fourth"), 2);
    EXPECT_EQ(b.wat(), (std::vector<int16_t>{0, 0, 0, 1}));
}

// The board changes its users or waiting marks between two messages of one
// conference: the second message sees the change.
TEST(Users, ChangesBetweenMessagesAreSeenByTheNext) {
    struct change_case {
        const char *what;
        void (*change)(user_board &b);
        const char *from, *to;         // the second message's
        std::vector<int32_t> messages; // every user's count after it
        std::vector<int16_t> wat;      // M0002.WAT after it
    };
    // In each case the first message, from Ann Hub to herself, has already raised her to 11
    // messages and 1 mark, unless the change removes them. The last case cuts the marks to a
    // single 0, so Ann's is gone, and the mark for user 3 extends the file to {0, 0, 1}.
    const change_case cases[] = {
        {"a user added, the index written anew in place",
         [](user_board &b) {
             auto users = read_records<usedata>(b.mwork / "USERS.DAT");
             users.push_back(usedata{});
             strcpy(users.back().uname, "Ed Fifth");
             write_records(b.mwork / "USERS.DAT", users);
             auto idx = read_records<userindex>(b.mwork / "USERS.IDX");
             // The new user starts with 0 messages and no mark in the file, so the second message
             // gives 1 message and a fifth mark.
             idx.push_back({crc32("Ed Fifth"), 5});
             std::sort(idx.begin(), idx.end(), [](auto &x, auto &y) { return x.crc < y.crc; });
             write_records(b.mwork / "USERS.IDX", idx);
         },
         "Ed Fifth",
         "Ed Fifth",
         {11, 10, 10, 10, 1},
         {1, 0, 0, 0, 1}},
        {"the users cut to two, the index left naming four",
         [](user_board &b) {
             auto users = read_records<usedata>(b.mwork / "USERS.DAT");
             // The index still leads Di Fourth to record 4, past the end of the two users left.
             // Nothing may be written there: the file must not grow, and no mark is raised.
             users.resize(2);
             write_records(b.mwork / "USERS.DAT", users);
         },
         "Di Fourth",
         "Di Fourth",
         {11, 10},
         {1, 0, 0, 0}},
        {"new files renamed over the three, the first user gone",
         [](user_board &b) {
             auto users = read_records<usedata>(b.mwork / "USERS.DAT");
             // The others move up by one: Bob Local is now record 1. A search in the old index
             // would give 2 and raise Cy Third instead.
             users.erase(users.begin());
             std::vector<userindex> idx;
             for (size_t i = 0; i < users.size(); i++)
                 idx.push_back({crc32(users[i].uname), int16_t(i + 1)});
             std::sort(idx.begin(), idx.end(), [](auto &x, auto &y) { return x.crc < y.crc; });
             auto marks = read_records<int16_t>(b.mwork / "M0002.WAT");
             marks.erase(marks.begin());
             write_records(b.mwork / "USERS.NEW", users);
             // A rename puts another file under the name. A handle kept open from the first
             // message would still reach the old file, and the raise would be lost with it.
             fs::rename(b.mwork / "USERS.NEW", b.mwork / "USERS.DAT");
             write_records(b.mwork / "USERS.NEW", idx);
             fs::rename(b.mwork / "USERS.NEW", b.mwork / "USERS.IDX");
             write_records(b.mwork / "M0002.NEW", marks);
             fs::rename(b.mwork / "M0002.NEW", b.mwork / "M0002.WAT");
         },
         "Bob Local",
         "Bob Local",
         {11, 10, 10},
         {1, 0, 0}},
        {"the waiting marks cut short",
         [](user_board &b) { write_file(b.mwork / "M0002.WAT", std::string(2, '\0')); },
         "Bob Local",
         "Cy Third",
         {11, 11, 10, 10},
         {0, 0, 1}},
    };
    for (const change_case &c : cases) {
        SCOPED_TRACE(c.what);
        user_board b;
        recheck_kept_files(); // a board of its own, as at a new conference
        // This message comes before the change so that whatever is kept of the three files between
        // messages is already in place and can be out of date.
        update_from_to(crc32("Ann Hub"), crc32("Ann Hub"), 2);
        c.change(b);
        update_from_to(crc32(c.from), crc32(c.to), 2);
        std::vector<int32_t> counts;
        for (usedata u : read_records<usedata>(b.mwork / "USERS.DAT"))
            counts.push_back(+u.messages);
        EXPECT_EQ(counts, c.messages);
        EXPECT_EQ(b.wat(), c.wat);
    }
}

TEST(Crc, MatchesZlibAndTheFixedValues) {
    EXPECT_EQ(crc_32_tab[1], 0x77073096u);
    EXPECT_EQ(crc_32_tab[255], 0x2D02EF8Du);
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(messcrc32("", 0), 0u);
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    // Names are hashed as written, case included, so a lookup needs the name spelled just as the
    // board has it.
    EXPECT_NE(crc32("John Smith"), crc32("JOHN SMITH"));
    // messcrc32 goes by the length and counts the NUL and what follows it; crc32 stops at the NUL,
    // so the two agree on the first two characters.
    const char withnul[] = "ab\0cd";
    EXPECT_NE(messcrc32(withnul, 5), crc32(withnul));
    EXPECT_EQ(messcrc32(withnul, 2), crc32(withnul));
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Lengths around the eight-byte steps, and a start off any alignment.
    for (int len : {1, 2, 3, 7, 8, 9, 15, 16, 17, 64, 1000, 35256, 65535}) {
        // One byte more than needed, so that the data can start at the second byte; 65535 is the
        // longest length the 16-bit argument can hold.
        std::string odd(size_t(len) + 1, '\0');
        for (auto &c : odd) c = char(rng());
        EXPECT_EQ(messcrc32(odd.data() + 1, uint16_t(len)),
                  uint32_t(::crc32(0L, reinterpret_cast<const Bytef *>(odd.data() + 1), uInt(len))))
            << len;
        std::string s(size_t(len), '\0');
        for (auto &c : s) c = char(rng());
        uint32_t z = uint32_t(::crc32(0L, reinterpret_cast<const Bytef *>(s.data()), uInt(len)));
        EXPECT_EQ(messcrc32(s.data(), uint16_t(len)), z) << len;
        std::string printable(size_t(len), 'x');
        // Values run from 0x80 to 0xFE, so there is no NUL to end the string early, and a signed
        // char used as a table index would go wrong at once.
        for (auto &c : printable) c = char(0x80 + rng() % 0x7f); // high bytes count unsigned
        z = uint32_t(::crc32(0L, reinterpret_cast<const Bytef *>(printable.data()), uInt(len)));
        EXPECT_EQ(crc32(printable.c_str()), z);
    }
}

TEST(Mbf, Table) {
    // The last byte is the exponent plus 128 for a mantissa from 0.5 up to 1, whose leading 1 bit
    // is not stored; the sign takes its place. So -2.5 is 0.625 * 2^2: exponent 0x82, and 0x80 for
    // the sign with 0x20 for the rest of the mantissa makes 0xA0.
    struct {
        double d;
        unsigned char b[4];
    } cases[] = {{1.0, {0, 0, 0, 0x81}},
                 {-2.5, {0, 0, 0xA0, 0x82}},
                 {3.0, {0, 0, 0x40, 0x82}},
                 {100.0, {0, 0, 0x48, 0x87}},
                 {0.0, {0, 0, 0, 0}},
                 {0.1, {0xCC, 0xCC, 0x4C, 0x7D}},
                 {12345.0, {0, 0xE4, 0x40, 0x8E}}};
    for (const auto &c : cases) {
        bassngl m;
        doubletobassngl(&m, c.d);
        EXPECT_EQ(memcmp(m.b, c.b, 4), 0) << c.d;
        // 0.1 has no exact form in 24 bits, so it does not come back as it went in; its value is
        // checked on its own below.
        if (c.d != 0.1) {
            EXPECT_EQ(bassngltodouble(&m), c.d);
        }
    }
    // The conversion cuts the mantissa and does not round it: 0.8 * 2^24 is 13421772.8, stored as
    // 0xCCCCCC, so the result lies just under 0.1.
    bassngl tenth = {{0xCC, 0xCC, 0x4C, 0x7D}};
    EXPECT_DOUBLE_EQ(bassngltodouble(&tenth), 0.0999999940395355);
    EXPECT_LT(bassngltodouble(&tenth), 0.1);
    // An exponent byte of 0 means zero, whatever the other three bytes hold.
    bassngl zero = {{0x12, 0x34, 0x56, 0}};
    EXPECT_EQ(bassngltodouble(&zero), 0.0);
}

} // namespace
