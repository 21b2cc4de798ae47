// The work directory and the configuration as an attacker or a careless setup
// would leave them: links in and around WORK, lines that do not fit, numbers
// out of range, odd hub IDs. Each run ends refused with a message, or sound.
#include <gtest/gtest.h>

#include "site_util.h"

#include <functional>

namespace {

using namespace tu;

// ---- Links in and around WORK -------------------------------------------------------

TEST(Hardening, LinksInAndAroundWorkAreNeverFollowed) {
    struct link_case {
        const char *name;
        std::vector<const char *> commands;
        // Makes the link; returns the file or directory whose bytes must stay.
        std::function<fs::path(const site &)> make;
        const char *refusal; // the message of a refused run; null when the run is sound
    };
    const char *LINKED = "WORK is a link: Lobrax works only in a WORK directory of its own. "
                         "Remove the link and run again.";
    auto work_links_to = [](fs::path site::*dir) {
        return [dir](const site &s) {
            fs::path target = dir ? s.*dir : s.mwork();
            fs::create_directory_symlink(target, s.start / "WORK");
            return target;
        };
    };
    std::vector<link_case> cases = {
        {"WORK links to the board's MWORK", {"IMPORT", "EXPORT"}, work_links_to(nullptr), LINKED},
        {"WORK links to the start directory",
         {"IMPORT", "EXPORT"},
         work_links_to(&site::start),
         LINKED},
        {"WORK is a file",
         {"IMPORT"},
         [](const site &s) {
             write_file(s.start / "WORK", "not a directory");
             return s.start / "WORK";
         },
         "Unable to create WORK directory!\n\n"},
        {"a stale WORK/MESSAGES.DAT links to another packet",
         {"IMPORT"},
         [](const site &s) {
             fs::create_directories(s.start / "WORK");
             fs::path target = s.root / "elsewhere" / "MESSAGES.DAT";
             write_file(target, std::string(128, 'x') + std::string(128, 'y'));
             fs::create_symlink(target, s.start / "WORK" / "MESSAGES.DAT");
             return target;
         },
         nullptr},
        {"a stale WORK/HUB.MSG links to USERS.DAT",
         {"EXPORT"},
         [](const site &s) {
             fs::create_directories(s.start / "WORK");
             fs::create_symlink(s.mwork() / "USERS.DAT", s.start / "WORK" / "HUB.MSG");
             return s.mwork() / "USERS.DAT";
         },
         nullptr},
    };
    for (const auto &c : cases)
        for (const char *command : c.commands) {
            SCOPED_TRACE(std::string(c.name) + ", " + command);
            site s;
            write_site(s, small_board(), packet_of({1, 2}));
            fs::path target = c.make(s);
            snapshot kept = fs::is_directory(target) ? take_snapshot(target)
                                                     : snapshot{{"", read_file(target)}};
            snapshot all = take_snapshot(s.root.path);
            run_result r = s.lobrax(command);
            snapshot kept_after = fs::is_directory(target) ? take_snapshot(target)
                                                           : snapshot{{"", read_file(target)}};
            EXPECT_EQ(kept_after, kept);
            if (c.refusal) {
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
                EXPECT_EQ(take_snapshot(s.root.path), all) << r.out;
                continue;
            }
            ASSERT_EQ(r.status, 0) << r.out;
            EXPECT_FALSE(fs::is_symlink(s.start / "WORK" / "MESSAGES.DAT"));
            EXPECT_FALSE(fs::is_symlink(s.start / "WORK" / "HUB.MSG"));
            if (std::string(command) == "IMPORT") {
                auto got = stored_subjects(s);
                EXPECT_EQ(got["P1"], 1);
                EXPECT_EQ(got["P2"], 1);
            } else {
                auto sent = reply_subjects(s, "links");
                EXPECT_EQ(sent["Old 0"], 2); // one in each conference
            }
        }
}

// A link in WORK is removed as an entry and a subdirectory is kept; neither
// target is touched.
TEST(Hardening, EmptyingWorkRemovesLinksNotTheirTargets) {
    site s;
    write_site(s, small_board(), {});
    fs::create_directories(s.start / "WORK" / "keep");
    write_file(s.start / "WORK" / "keep" / "note", "mine");
    write_file(s.root / "target", "untouched");
    fs::create_symlink(s.root / "target", s.start / "WORK" / "LINK.TXT");
    fs::create_symlink(s.root / "missing", s.start / "WORK" / "DANGLING");
    run_result r = s.lobrax("EXPORT");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.start / "WORK" / "LINK.TXT")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.start / "WORK" / "DANGLING")));
    EXPECT_EQ(read_file(s.root / "target"), "untouched");
    EXPECT_EQ(read_file(s.start / "WORK" / "keep" / "note"), "mine");
}

} // namespace
