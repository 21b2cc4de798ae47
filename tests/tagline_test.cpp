// The network tagline rules as one table: which lines a message ends up with.
#include <gtest/gtest.h>

#include "flows.h"

#include <string>
#include <vector>

namespace {

// Feeds message lines one at a time to scan_tagline, then has finish_tagline report through a
// callback which lines the message still needs, and compares those with the expected ones. The
// callback takes no context pointer, so the lines pass through this shared vector, which finish
// empties before each use.
std::vector<std::string> added;
void collect(const char *line) {
    added.emplace_back(line);
}

std::vector<std::string> finish(const std::vector<std::string> &lines, const char *tag) {
    // The state starts zeroed for each message and carries what the scan saw over to
    // finish_tagline, so every line must be scanned first, in order.
    tagline_state st{};
    for (const auto &l : lines) scan_tagline(l.c_str(), &st);
    added.clear();
    finish_tagline(&st, tag, collect);
    return added;
}

// Holds the tag "Hub Net", so it matches only results of finish called with that same tag.
const std::string OURS = " \xFE Lobrax: Hub Net";

TEST(Tagline, Table) {
    using V = std::vector<std::string>;
    // want holds just the added lines, not the whole message: a body that already has "---" gets
    // OURS alone, one without gets both. Two unknown lines that begin like taglines count as a
    // tagline, while one alone does not. Case matters: a single "rnet" line is not known.
    struct {
        V lines;
        V want;
    } cases[] = {
        {{"--- Editor 1.0", " * Origin: Some Board (1:2/3)"}, {}},
        {{"body", "---"}, {OURS}},
        {{"body"}, {"---", OURS}},
        {{}, {"---", OURS}},
        {{" \xFE unknown"}, {"---", OURS}},
        {{" \xFE unknown", "text", " * second"}, {}},
        {{" \xFE rnet lower case"}, {"---", OURS}},
        {{" \xFE rnet", " \xFE again"}, {}},
        {{"  * Origin"}, {"---", OURS}},
        {{"PCRelay:HUB", "more text after it"}, {}},
        {{"----------", "body"}, {OURS}},
        {{" \xFE Lobrax: Elsewhere"}, {}},
        {{" \xFE RoseMail 2.0"}, {}},
        {{" \xFE NET/Mail"}, {}},
        {{" \xFE NET/Mai"}, {"---", OURS}},
        {{"PCRelay"}, {"---", OURS}},
        {{" * Intelec"}, {}},
        {{" \xFE R107U", "---"}, {}},
        // Today's hub tagline, with its Ctrl-A codes (CTRLA=KEEP) and without.
        {{"---", " \xFE Synchronet \xFE Vertrauen \xFE Home of the Hub"}, {}},
        {{"---", " \xFE \x01gSynchronet\x01n \xFE Some Board"}, {}},
        {{"---", "\x01h \xFE \x01gSynchronet\x01n \xFE Some Board"}, {}},
        {{" \xFE \x01gSynchron\x01n"}, {"---", OURS}},
        {{" * Origin: Far Away (1:2/3)"}, {}},
        {{" \x01" "c* Origin: Far Away (1:2/3)"}, {}},
    };
    for (const auto &c : cases) {
        std::string all;
        for (const auto &l : c.lines) all += "[" + l + "]";
        // The cases have no names, so a failure prints the input lines, each in brackets.
        EXPECT_EQ(finish(c.lines, "Hub Net"), c.want) << all;
    }
}

// Each network's tagline, as the line begins, is known: the message keeps
// what it has. One character short it is none of them.
TEST(Tagline, EveryNetworksTaglineIsKnown) {
    const char *const marks[] = {
        "PCRelay:",    " \xFE RNet",   " \xFE Lobrax", " * Origin",   " \xFE QNet",
        " \xFE TNet",  " \xFE NET/Mail", " \xFE Intelec", " \xFE R107U", " * Intelec",
        " \xFE R108D", " \xFE RoseMail", " \xFE Synchronet",
    };
    for (const char *m : marks) {
        const std::string mark = m;
        EXPECT_EQ(finish({"body", "---", mark + " and the rest of its line"}, "Hub Net"),
                  std::vector<std::string>{})
            << mark;
        // The cut mark stands without a "---" line, so both lines are expected: "PCRelay:" becomes
        // "PCRelay", which is not known.
        EXPECT_EQ(finish({"body", mark.substr(0, mark.size() - 1)}, "Hub Net"),
                  (std::vector<std::string>{"---", OURS}))
            << mark;
    }
}

TEST(Tagline, EmptyTagEndsInBlank) {
    EXPECT_EQ(finish({"x"}, ""), (std::vector<std::string>{"---", " \xFE Lobrax: "}));
}

TEST(Tagline, LongTagIsCutToALine) {
    const std::string tag(200, 'x');
    const std::string lead = " \xFE Lobrax: ";
    // The whole line is held to 127 characters: the lead takes 11, leaving 116 of the 200 x's.
    EXPECT_EQ(finish({"x"}, tag.c_str()),
              (std::vector<std::string>{"---", lead + tag.substr(0, 127 - lead.size())}));
}

} // namespace
