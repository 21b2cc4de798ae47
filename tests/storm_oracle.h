// The independent implementation of the implode format (libstorm, test-only)
// between strings, for the end-to-end tests.
#pragma once
#include "kit_harness.h"

#include <string>

namespace oracle {

inline std::string compress(const std::string &text) {
    auto r = kit_harness::storm_implode(kit_harness::Bytes(text.begin(), text.end()), 1, 1024);
    return std::string(r.out.begin(), r.out.end());
}

inline std::string expand(const std::string &stream) {
    auto r = kit_harness::storm_explode(kit_harness::Bytes(stream.begin(), stream.end()));
    return std::string(r.out.begin(), r.out.end());
}

} // namespace oracle
