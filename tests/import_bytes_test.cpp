// IMPORT end to end on generated boards: what the store path leaves in the
// board's files, byte for byte.
#include <gtest/gtest.h>

#include "site_util.h"

#include <cctype>

namespace {

using namespace tu;

// ---- The board's bytes -----------------------------------------------------------

// FNV-1a, 64 bits: a digest of a file's bytes that is the same everywhere.
// A fixed sequence, so the packets are the same on every run.
struct sequence {
    uint64_t s;
    uint32_t below(uint32_t n) {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return uint32_t((z ^ (z >> 31)) % n);
    }
};

std::string upper(std::string s) {
    for (char &c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Packet messages to conferences in an order that mostly alternates, from and
// to board users, strangers and ALL, texts of 1 to 40 lines.
std::vector<qwk_msg> mixed_packet(sequence &r, int count, int first,
                                  const std::vector<std::string> &users) {
    static const char *const words[] = {"modem", "board", "the",  "of",    "reply", "node",
                                        "echo",  "hub",   "baud", "night", "disk",  "sysop"};
    std::vector<qwk_msg> msgs;
    for (int i = 0; i < count; i++) {
        int n = first + i;
        qwk_msg m(uint16_t(10 * (r.below(5) ? 1 + n % 4 : 1 + r.below(4))));
        auto someone = [&](uint32_t kind) {
            if (kind < 4) return upper(users[r.below(uint32_t(users.size()))]);
            if (kind < 6) return std::string("ALL");
            return std::string("STRANGER ") + std::to_string(r.below(50));
        };
        m.from = someone(r.below(8) < 4 ? 0 : 6);
        m.to = someone(r.below(10));
        m.subject = std::string("P") + std::to_string(n);
        m.date =
            std::string("0") + std::to_string(1 + n % 9) + "-1" + std::to_string(n % 10) + "-95";
        uint32_t nlines = 1 + r.below(40);
        for (uint32_t l = 0; l < nlines; l++) {
            std::string line = std::string("message ") + std::to_string(n);
            for (uint32_t w = r.below(14); w > 0; w--)
                line += std::string(" ") + words[r.below(12)];
            m.lines.push_back(line);
        }
        msgs.push_back(m);
    }
    return msgs;
}

// The board, the ring, the hand-off and the pointers after two imports of
// interleaved packets (the second repeating some of the first), byte for byte
// against a build whose store path is known good. The board has users who
// send and receive, a waiting-mail file too short for some marks and a
// conference without one. A change to what is stored, the compressor's
// streams included, gives other digests: record them anew only on purpose.
TEST(Import, InterleavedPacketsLeaveTheRecordedBoardBytes) {
    gen_board b;
    for (int c = 1; c <= 4; c++) b.confs.push_back({"Echo " + std::to_string(c), 1});
    std::vector<std::string> users;
    for (const char *f : {"Ann", "Bob", "Cleo", "Dan"})
        for (const char *l : {"Hill", "Lake", "Stone", "Wood"})
            users.push_back(f + std::string(" ") + l);
    for (const auto &u : users) b.users.push_back({u});
    for (int c = 1; c <= 4; c++)
        for (int i = 0; i < 3; i++)
            b.messages.push_back({c,
                                  0,
                                  "01/15/95 12:00",
                                  users[size_t(3 * c + i)],
                                  users[size_t(i)],
                                  "Old " + std::to_string(i),
                                  {"an old message"},
                                  1});
    site s;
    write_site(s, b, {});
    write_file(s.mwork() / "M0003.WAT", std::string(6, '\0'));
    fs::remove(s.mwork() / "M0004.WAT");

    sequence r{25};
    std::vector<qwk_msg> first = mixed_packet(r, 300, 1, users);
    std::vector<qwk_msg> second(first.begin() + 250, first.end());
    for (const qwk_msg &m : mixed_packet(r, 60, 301, users)) second.push_back(m);
    for (const auto &[packet, said] : {std::pair{&first, "Stored 300 messages, 0 duplicates"},
                                       std::pair{&second, "Stored 60 messages, 50 duplicates"}}) {
        write_qwk(s.start / "HUB.QWK", *packet);
        run_result run = s.lobrax("IMPORT");
        ASSERT_EQ(run.status, 0) << run.out;
        ASSERT_NE(run.out.find(said), std::string::npos) << run.out;
    }
    ASSERT_EQ(s.check().status, 0) << s.check().out;

    const std::map<std::string, uint64_t> recorded = {
        {"DUPES.CRC", 0x957b316188f9909full},       {"HUB.HGH", 0x88201fb960ff6465ull},
        {"HUB.HND", 0xdf228f2325a0b39full},         {"MWORK/M0001.IDX", 0x43722e4065e7b33cull},
        {"MWORK/M0001.PTR", 0x1f62a99b6760aad7ull}, {"MWORK/M0001.TXT", 0x0636fdc21c25dabeull},
        {"MWORK/M0001.WAT", 0x97ca51da37282c2cull}, {"MWORK/M0002.IDX", 0xbda850cee3df38ddull},
        {"MWORK/M0002.PTR", 0x457b0703ae1ea624ull}, {"MWORK/M0002.TXT", 0xa9d7cdb7f53beb65ull},
        {"MWORK/M0002.WAT", 0x18964791ce4f793full}, {"MWORK/M0003.IDX", 0x75b39a2b5e02b8d2ull},
        {"MWORK/M0003.PTR", 0x057d92b8953f9217ull}, {"MWORK/M0003.TXT", 0xd186291fee26330dull},
        {"MWORK/M0003.WAT", 0x891a83653c632f48ull}, {"MWORK/M0004.IDX", 0x95f9d994c4581cefull},
        {"MWORK/M0004.PTR", 0x0d0c687e4829384aull}, {"MWORK/M0004.TXT", 0x0cbf42e6f62f8146ull},
        {"MWORK/MCONF.DAT", 0xf3d9affbcf829217ull}, {"MWORK/USERS.DAT", 0x3ac652936a8689eeull},
        {"MWORK/USERS.IDX", 0x579b5ed6ba244d69ull}, {"SYSDAT1.DAT", 0xd09383f00d220315ull},
    };
    digests got = site_digests(s, {"DUPES.CRC", "HUB.HND", "HUB.HGH"});
    EXPECT_EQ(got, recorded) << "the digests now:\n" << digest_listing(got);
}

} // namespace
