// The edges of what the board and the hub hand over, run end to end with the
// built programs on a real board and packet: a text that is not (all) in its
// file yet, and hub conference numbers beyond the signed 16-bit range.
#include <gtest/gtest.h>

#include "qwk_blocks.h"
#include "site_util.h"
#include "test_util.h"

#include <cstring>

namespace {

using namespace tu;

size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// ---- A text not yet written ------------------------------------------------------------

// Conference 1 holds messages 41, 42 and 43; the text entry of 42 comes last
// in M0001.TXT and only `kept` bytes of it are there (negative: all but that
// many), `gap` bytes beyond the file's end. The export sends 41 and all of
// conference 2, names 42, and sends 42 and 43 once the entry is whole.
struct missing_text_case {
    const char *name;
    size_t gap;
    long kept;
};

TEST(Edges, ATextNotYetWrittenIsNotSentUntilItIsThere) {
    const std::vector<missing_text_case> cases = {
        {"header appended before its text", 0, 0},
        {"offset beyond the end of the file", 100, 0},
        {"entry cut inside its length", 0, 1},
        {"stream cut by a crash", 0, -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site s;
        gen_board b = small_board(2);
        b.messages.clear();
        for (int i = 0; i < 3; i++) {
            std::string subj = std::string("One ") + char('A' + i);
            b.messages.push_back(
                {1,
                 41 + i,
                 "01/15/95 12:00",
                 "John Smith",
                 "All",
                 subj,
                 {"text of " + subj, "a second line of " + subj, "and a third to make it longer"},
                 1});
        }
        for (const char *subj : {"Two A", "Two B"})
            b.messages.push_back({2,
                                  0,
                                  "01/15/95 12:00",
                                  "Mary Jones",
                                  "All",
                                  subj,
                                  {"text of " + std::string(subj)},
                                  1});
        write_site(s, b, {});

        fs::path txt = s.mwork() / "M0001.TXT", ptr = s.mwork() / "M0001.PTR";
        auto headers = read_records<messptr>(ptr);
        std::string all = read_file(txt);
        auto entry = [&](size_t k) {
            size_t at = size_t(headers[k].offset);
            uint16_t len;
            memcpy(&len, all.data() + at, 2);
            return all.substr(at, 2 + size_t(len));
        };
        std::string one_a = entry(0), one_b = entry(1), one_c = entry(2);
        ASSERT_GT(one_b.size(), 8u);
        headers[0].offset = 0;
        headers[2].offset = int32_t(one_a.size());
        headers[1].offset = int32_t(one_a.size() + one_c.size() + c.gap);
        write_records(ptr, headers);
        size_t kept = c.kept >= 0 ? size_t(c.kept) : one_b.size() - size_t(-c.kept);
        write_file(txt, one_a + one_c + one_b.substr(0, kept));

        run_result r = s.lobrax("EXPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(reply_subjects(s, "first"),
                  (std::map<std::string, int>{{"One A", 1}, {"Two A", 1}, {"Two B", 1}}));
        EXPECT_NE(r.out.find("Warning: conference 1 (Echo 1): message 42 is not sent, its text "
                             "is not in M0001.TXT yet"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("reset.exe --set 1=42 HUB skips it for good."), std::string::npos)
            << r.out;
        EXPECT_EQ(read_records<int32_t>(s.start / "HUB.HGH"), (std::vector<int32_t>{41, 2}));

        // The rest of the entry is written: the next export sends 42 and 43,
        // and nothing of the first packet again.
        write_file(txt, one_a + one_c + std::string(c.gap, '\0') + one_b);
        r = s.lobrax("EXPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("Warning: conference"), std::string::npos) << r.out;
        EXPECT_EQ(reply_subjects(s, "second"),
                  (std::map<std::string, int>{
                      {"One A", 1}, {"One B", 1}, {"One C", 1}, {"Two A", 1}, {"Two B", 1}}));
        std::string msg = unpack(s.start / "HUB.REP", s.root / "rep-text", "HUB.MSG");
        EXPECT_EQ(count_of(msg, "a second line of One B"), 1u);
        EXPECT_EQ(read_records<int32_t>(s.start / "HUB.HGH"), (std::vector<int32_t>{43, 2}));
    }
}

// ---- Hub conferences above 32767 -------------------------------------------------------

// Each row maps hub conference `mapped` to local conference 1 and sends the
// packet a message of hub conference `unmapped` too, so every number is met
// on both sides of the map; conference 2 keeps hub conference 20.
struct wide_conf_case {
    uint16_t mapped, unmapped;
};

// The number field as written and the binary conference of each reply header.
using reply_header = std::pair<std::string, uint16_t>;

std::map<reply_header, int> reply_headers(const site &s, const std::string &tag) {
    std::map<reply_header, int> out;
    std::string msg = unpack(s.start / "HUB.REP", s.root / ("rep-" + tag), "HUB.MSG");
    for (size_t at = 128; at + 128 <= msg.size();) {
        PCB12_Header h;
        memcpy(&h, msg.data() + at, 128);
        out[{std::string(h.MsgNumber, 7), uint16_t(h.Conf)}]++;
        int blocks = atoi(std::string(h.Blocks, 6).c_str());
        if (blocks < 1) break;
        at += 128 * size_t(blocks);
    }
    return out;
}

TEST(Edges, HubConferencesAbove32767AreUnsignedOnBothPaths) {
    const std::vector<wide_conf_case> cases = {{32767, 32768}, {32768, 65535}, {65535, 32767}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mapped) + " mapped, " + std::to_string(c.unmapped) + " not");
        site s;
        std::vector<qwk_msg> packet = packet_of({1, 1, 2});
        packet[0].conf = c.mapped;
        packet[1].conf = c.unmapped;
        write_site(s, small_board(2), packet);
        gen_hub_cfg cfg;
        cfg.kestal = s.kestal.string();
        cfg.nets = {{"Hub Op", "Hub", "Local Op", "Here"}};
        cfg.confs = {{1, c.mapped, 0}, {2, 20, 0}};
        write_hub_cfg(s.start / "HUB.CFG", cfg);

        run_result r = s.lobrax("IMPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        auto subjects = [&](int conf) {
            std::set<std::string> out;
            for (const auto &p :
                 read_records<messptr>(s.mwork() / ("M000" + std::to_string(conf) + ".PTR")))
                out.insert(std::string(p.subject, strnlen(p.subject, sizeof p.subject)));
            return out;
        };
        EXPECT_TRUE(subjects(1).count("P1"));
        EXPECT_FALSE(subjects(1).count("P2") || subjects(2).count("P2"));
        EXPECT_TRUE(subjects(2).count("P3"));
        EXPECT_NE(r.out.find("Stored 2 messages, 0 duplicates, 1 skipped (hub conference " +
                             std::to_string(c.unmapped) + " not in the map)"),
                  std::string::npos)
            << r.out;

        // The board's three old messages of each conference go out under
        // their hub conference, in the number field and the binary one.
        r = s.lobrax("EXPORT");
        ASSERT_EQ(r.status, 0) << r.out;
        std::string number = std::to_string(c.mapped);
        number.resize(7, ' ');
        EXPECT_EQ(reply_headers(s, "wide"),
                  (std::map<reply_header, int>{{{number, c.mapped}, 3}, {{"20     ", 20}, 3}}));
        // lobrax-inspect lists them under the same number.
        run_result listing =
            run_tool({bin("lobrax-inspect"), "packet", (s.start / "HUB.REP").string()});
        ASSERT_EQ(listing.status, 0) << listing.out << listing.err;
        char column[16];
        snprintf(column, sizeof column, "\n%u  ", unsigned(c.mapped));
        EXPECT_EQ(count_of(listing.out, column), 3u) << listing.out;
    }
}

} // namespace
