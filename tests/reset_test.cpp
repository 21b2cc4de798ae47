// reset.exe end to end, and the start-up checks of the driver against it.
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using namespace tu;

struct setup {
    temp_dir root;
    fs::path start, kestal;
    setup() {
        start = root / "start";
        kestal = root / "kestal";
        fs::create_directories(start);
        make_board(kestal, {"One", "Two", "Three"});
        auto mc = read_records<messconf>(kestal / "MWORK" / "MCONF.DAT");
        mc[0].highest = 5;
        mc[1].highest = 0;
        mc[2].highest = 70000;
        write_records(kestal / "MWORK" / "MCONF.DAT", mc);
        write_file(start / "HUB.CFG", "KESTAL=" + kestal.string() + "\nCONF=1,1\n");
    }
    run_result run(const std::vector<std::string> &args) {
        return tu::run(args, start.string(), LOBRAX_BIN_DIR);
    }
};

TEST(Reset, WritesOnePointerPerConference) {
    setup s;
    write_file(s.start / "HUB.HGH", std::string(40, '\x7f')); // longer than it should be
    auto r = s.run({bin("reset.exe"), "hub"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_records<int32_t>(s.start / "HUB.HGH"), (std::vector<int32_t>{5, 0, 70000}));
}

TEST(Reset, Failures) {
    setup s;
    auto r = s.run({bin("reset.exe"), "OTHER"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Unable to find OTHER.CFG"), std::string::npos) << r.out;
    fs::remove_all(s.kestal / "MWORK");
    r = s.run({bin("reset.exe"), "HUB"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Unable to open"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(s.kestal / "MWORK" / "MCONF.DAT"));
    r = s.run({bin("reset.exe")});
    EXPECT_EQ(r.status, 1);
}

// The driver finds the counts out of step, runs the real reset.exe, and goes on.
TEST(Reset, DriverRunsItOnMismatchAndAtTheEnd) {
    setup s;
    auto r = s.run({bin("lobrax"), "EXPORT", "HUB"});
    EXPECT_NE(
        r.out.find(
            "Conference setup doesn't agree with HUB.HGH\nCalling Reset to update HUB.HGH\n\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_records<int32_t>(s.start / "HUB.HGH"), (std::vector<int32_t>{5, 0, 70000}));
}

} // namespace
