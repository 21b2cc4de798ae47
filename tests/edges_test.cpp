// The edges of what the board and the hub hand over, run end to end with the
// built programs on a real board and packet: hub conference numbers beyond
// the signed 16-bit range.
#include <gtest/gtest.h>

#include "lobrax.h"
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
        run_output listing =
            run_tool({bin("lobrax-inspect"), "packet", (s.start / "HUB.REP").string()});
        ASSERT_EQ(listing.status, 0) << listing.out << listing.err;
        char column[16];
        snprintf(column, sizeof column, "\n%u  ", unsigned(c.mapped));
        EXPECT_EQ(count_of(listing.out, column), 3u) << listing.out;
    }
}

} // namespace
