// A packet the hub gives again: the built lobrax on a real board recognises
// it by its MESSAGES.DAT as a whole, stores nothing of it and moves it to
// old/; a packet that only looks alike (its size) is imported; the record
// keeps the newest packets only.
#include <gtest/gtest.h>

#include "sha256.h"
#include "site_util.h"
#include "test_util.h"

#include <regex>

namespace {

using namespace tu;

// The SHA-256 of known messages, fed whole and in pieces that cross its
// 64-byte blocks (the padding's edge cases at 55, 56 and 64 bytes too).
TEST(Repeat, Sha256GivesTheKnownDigests) {
    struct digest_case {
        std::string data;
        const char *hex;
    };
    std::vector<digest_case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (bool plain : {false, true})
        for (const auto &c : cases) {
            sha256_plain_rounds = plain;
            for (size_t piece : {size_t(0), size_t(1), size_t(63), size_t(65), size_t(4096)}) {
                sha256_state s;
                sha256_begin(&s);
                if (piece == 0)
                    sha256_add(&s, c.data.data(), c.data.size());
                else
                    for (size_t at = 0; at < c.data.size(); at += piece)
                        sha256_add(&s, c.data.data() + at, std::min(piece, c.data.size() - at));
                EXPECT_EQ(sha256_end(&s), c.hex)
                    << c.data.size() << " bytes in pieces of " << piece << (plain ? ", plain" : "");
            }
        }
    // The processor's rounds, where it has them, give what the plain ones do
    // on every length around the block and on larger random data.
    std::string data(70000, '\0');
    uint32_t x = 12345;
    for (char &ch : data) ch = char((x = x * 1103515245 + 12345) >> 24);
    for (size_t n : {size_t(0), size_t(63), size_t(64), size_t(65), size_t(127), size_t(128),
                     size_t(1000), data.size()}) {
        std::string got[2];
        for (int plain = 0; plain < 2; plain++) {
            sha256_plain_rounds = plain;
            sha256_state s;
            sha256_begin(&s);
            sha256_add(&s, data.data(), n);
            got[plain] = sha256_end(&s);
        }
        EXPECT_EQ(got[0], got[1]) << n;
    }
    sha256_plain_rounds = false;
}

std::vector<std::string> old_files(const site &s) {
    std::vector<std::string> out;
    if (!fs::exists(s.start / "old")) return out;
    for (const auto &e : fs::directory_iterator(s.start / "old"))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The lines of HUB.PKT that name packets.
std::vector<std::string> record_lines(const site &s) {
    std::vector<std::string> out;
    std::istringstream in(read_file(s.start / "HUB.PKT"));
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

// The same packet, or the same MESSAGES.DAT zipped anew: a repeat, however
// many messages it has (6000 is more than the ring remembers), after an
// export as in the nightly call. Nothing is
// stored and nothing of the board changes; the packet goes to old/ under
// the name the call keeps packets by, and one line says when it came first.
// lobrax-inspect packet --against says so beforehand.
TEST(Repeat, APacketGivenTwiceIsStoredOnceAndMovedToOld) {
    std::vector<int> confs;
    for (int i = 0; i < 6000; i++) confs.push_back(1 + i % 2);
    site tmpl;
    write_site(tmpl, small_board(), packet_of(confs, 1));
    const std::string packet = read_file(tmpl.start / "HUB.QWK");
    std::string rezipped;
    {
        fs::path dir = tmpl.root / "rezip";
        ASSERT_FALSE(unpack(tmpl.start / "HUB.QWK", dir, "MESSAGES.DAT").empty());
        fs::remove(dir / "CONTROL.DAT");
        ASSERT_EQ(
            run({bin("pkzip.exe"), (tmpl.root / "again.qwk").string(), "*.*"}, dir.string()).status,
            0);
        rezipped = read_file(tmpl.root / "again.qwk");
        ASSERT_NE(rezipped, packet);
    }
    struct again_case {
        const char *what;
        std::string bytes;
    };
    for (const auto &c : std::vector<again_case>{{"the same file", packet},
                                                 {"its MESSAGES.DAT zipped anew", rezipped}}) {
        SCOPED_TRACE(c.what);
        site s(tmpl);
        run_result first = s.lobrax("IMPORT");
        ASSERT_EQ(first.status, 0) << first.out;
        ASSERT_NE(first.out.find("Stored 6000 messages, 0 duplicates"), std::string::npos)
            << first.out;
        ASSERT_EQ(record_lines(s).size(), 1u);
        std::string line = record_lines(s)[0];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m,
                                     std::regex("[0-9]+ [0-9a-f]{64} (\\d{4})(\\d\\d)(\\d\\d)-"
                                                "(\\d\\d)(\\d\\d)(\\d\\d)")))
            << line;
        std::string when = m[1].str() + "-" + m[2].str() + "-" + m[3].str() + " " + m[4].str() +
                           ":" + m[5].str() + ":" + m[6].str();
        // The night's export in between moves the pointers over what the
        // import stored: the hand-off no longer names it.
        ASSERT_EQ(s.lobrax("EXPORT").status, 0);
        ASSERT_FALSE(fs::exists(s.start / "HUB.HND")) << read_file(s.start / "HUB.HND");
        snapshot board = take_snapshot(s.kestal);
        std::string record = read_file(s.start / "HUB.PKT");

        fs::remove(s.start / "HUB.QWK");
        write_file(s.start / "HUB.QWK", c.bytes);
        run_result look =
            run_tool({bin("lobrax-inspect"), "packet", "--against", "HUB", "HUB.QWK"}, s.start);
        EXPECT_EQ(look.status, 0) << look.out;
        EXPECT_NE(look.out.find("would store nothing: it was imported before, on " + when +
                                ", and would be moved to old/."),
                  std::string::npos)
            << look.out;
        run_result again = s.lobrax("IMPORT");
        ASSERT_EQ(again.status, 0) << again.out;
        EXPECT_NE(again.out.find((s.start / "HUB.QWK").string() + " was imported before, on " +
                                 when + ": nothing of it was stored, and it was moved to old/" +
                                 "HUB.QWK."),
                  std::string::npos)
            << again.out;
        EXPECT_EQ(again.out.find("Stored "), std::string::npos) << again.out;
        auto got = stored_subjects(s);
        EXPECT_EQ(got.size(), 6000u);
        int not_once = 0;
        for (const auto &[subject, n] : got) not_once += n != 1;
        EXPECT_EQ(not_once, 0) << "messages not stored exactly once";
        EXPECT_EQ(take_snapshot(s.kestal), board);
        EXPECT_EQ(read_file(s.start / "HUB.PKT"), record);
        EXPECT_FALSE(fs::exists(s.start / "HUB.QWK"));
        auto kept = old_files(s);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(std::regex_match(kept[0], std::regex("HUB\\.QWK\\.\\d{8}-\\d{6}"))) << kept[0];
        EXPECT_EQ(read_file(s.start / "old" / kept[0]), c.bytes);
        EXPECT_EQ(s.check().status, 0) << s.check().out;
    }
}

// A packet whose MESSAGES.DAT has the size of one imported before, or the
// same messages in another order, is another packet: it is imported (its
// new message stored, the rest dropped by the ring) and stays in place.
TEST(Repeat, APacketThatOnlyLooksAlikeIsImported) {
    site tmpl;
    auto first = packet_of({1, 1, 2, 2});
    write_site(tmpl, small_board(), first);
    struct alike_case {
        const char *what;
        std::vector<qwk_msg> packet;
        const char *stored; // what the second import says
    };
    auto changed = first;
    std::string &line = changed[2].lines[0];
    line[line.size() - 1] = 'X'; // "... message 3" -> "... message X": the same size
    auto reordered = std::vector<qwk_msg>{first[1], first[0], first[3], first[2]};
    for (const auto &c : std::vector<alike_case>{
             {"one text changed, same size", changed, "Stored 1 message, 3 duplicates"},
             {"the same messages in another order", reordered,
              "Stored 0 messages, 4 duplicates"}}) {
        SCOPED_TRACE(c.what);
        site s(tmpl);
        ASSERT_EQ(s.lobrax("IMPORT").status, 0);
        fs::path a = s.root / "a", b = s.root / "b";
        std::string before = unpack(s.start / "HUB.QWK", a, "MESSAGES.DAT");
        fs::remove(s.start / "HUB.QWK");
        write_qwk(s.start / "HUB.QWK", c.packet);
        std::string now = unpack(s.start / "HUB.QWK", b, "MESSAGES.DAT");
        ASSERT_EQ(now.size(), before.size());
        ASSERT_NE(now, before);

        run_result r = s.lobrax("IMPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.stored), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("imported before"), std::string::npos) << r.out;
        EXPECT_TRUE(fs::exists(s.start / "HUB.QWK"));
        EXPECT_TRUE(old_files(s).empty());
        EXPECT_EQ(record_lines(s).size(), 2u);
    }
}

// The record keeps the newest 50 packets: the oldest line goes when a
// packet is added, and a packet it no longer names is imported again (the
// ring drops its messages). A damaged line is said and left out.
TEST(Repeat, TheRecordKeepsTheNewestPacketsOnly) {
    site s;
    write_site(s, small_board(), packet_of({1, 2}));
    const std::string packet = read_file(s.start / "HUB.QWK");
    ASSERT_EQ(s.lobrax("IMPORT").status, 0);
    ASSERT_EQ(record_lines(s).size(), 1u);
    const std::string first = record_lines(s)[0];
    std::string record = read_file(s.start / "HUB.PKT");
    std::vector<std::string> others;
    for (int i = 0; i < 49; i++) {
        char line[128];
        snprintf(line, sizeof line, "%d %064x 20260101-0000%02d", 1000 + i, i, i);
        others.push_back(line);
        record += std::string(line) + "\n";
    }
    write_file(s.start / "HUB.PKT", record + "not a line of the record\n");

    fs::remove(s.start / "HUB.QWK");
    write_qwk(s.start / "HUB.QWK", packet_of({2, 1}));
    run_result r = s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(
        r.out.find("Warning: " + (s.start / "HUB.PKT").string() + ": 1 damaged line left out."),
        std::string::npos)
        << r.out;
    auto lines = record_lines(s);
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 49), others);
    EXPECT_NE(lines[49], first);

    fs::remove(s.start / "HUB.QWK");
    write_file(s.start / "HUB.QWK", packet);
    r = s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("imported before"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stored 0 messages, 2 duplicates"), std::string::npos) << r.out;
    lines = record_lines(s);
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines[49].substr(0, 80), first.substr(0, 80)) << "named again, as the newest";
}

// A packet whose import failed is not recorded: the rerun imports it.
TEST(Repeat, AFailedImportRecordsNothing) {
    short_retry retry;
    site s;
    write_site(s, small_board(), packet_of({1, 2}));
    // The second conference's text file cannot be opened: the run ends there.
    fs::path text = s.mwork() / "M0002.TXT";
    std::string bytes = read_file(text);
    fs::remove(text);
    fs::create_directory(text);
    run_result r = s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 1) << r.out;
    EXPECT_FALSE(fs::exists(s.start / "HUB.PKT"));
    fs::remove(text);
    write_file(text, bytes);
    r = s.lobrax("IMPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Stored 1 message, 1 duplicate"), std::string::npos) << r.out;
    EXPECT_EQ(record_lines(s).size(), 1u);
}

} // namespace
