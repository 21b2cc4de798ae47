// Running lobrax-inspect from its tests.
#pragma once
#include "test_util.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace inspect_test {

// A sanitizer report must not pass for the check's "problem found".
inline const bool sanitizer_codes = [] {
    setenv("ASAN_OPTIONS", "detect_leaks=0:exitcode=86", 1);
    setenv("UBSAN_OPTIONS", "exitcode=87:print_stacktrace=1", 1);
    return true;
}();

inline tu::run_result inspect(std::vector<std::string> args) {
    (void)sanitizer_codes;
    args.insert(args.begin(), std::string(LOBRAX_BIN_DIR) + "/lobrax-inspect");
    return tu::run_tool(args);
}

} // namespace inspect_test
