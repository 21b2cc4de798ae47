// The tests' own helpers: a test's directories are gone when it ends, however
// the process that made them ends.
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

using namespace tu;

// A process that ends by exit(), as a death test's child does, unwinds no
// stack: its directories go at its exit all the same, and none of the
// directories of the process it was forked from.
TEST(TestDirs, RemovedAtTheExitOfTheProcessThatMadeThem) {
    temp_dir outer;
    for (bool public_one : {false, true}) {
        SCOPED_TRACE(public_one ? "public_dir" : "temp_dir");
        fs::remove(outer / "made");
        int status = run_copy([&]() -> int {
            auto leave = [&](const fs::path &dir) {
                write_file(dir / "inside" / "a file", "x");
                write_file(outer / "made", dir.string());
                exit(3); // no destructor runs
            };
            if (public_one) {
                public_dir d;
                leave(d.path);
            }
            temp_dir d;
            leave(d.path);
            return 0;
        });
        EXPECT_EQ(status, 3);
        std::string made = read_file(outer / "made");
        ASSERT_NE(made, "");
        EXPECT_FALSE(fs::exists(made));
        EXPECT_TRUE(fs::is_directory(outer.path));
    }
}

} // namespace
