// A reply packet's HEADERS.DAT beside its <ID>.MSG, as the hub reads them.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace tu {

// The names the hub looks a reply's messages up by in HEADERS.DAT: the
// lower-case hex byte offset of each header block, found by the block counts
// (a count below 2 is one block, and no message).
inline std::vector<std::string> header_block_names(const std::string &msg) {
    std::vector<std::string> out;
    for (size_t at = 128; at + 128 <= msg.size();) {
        long blocks = atol(msg.substr(at + 116, 6).c_str());
        if (blocks < 2) {
            at += 128;
            continue;
        }
        char hex[24];
        snprintf(hex, sizeof hex, "%zx", at);
        out.push_back(hex);
        at += size_t(blocks) * 128;
    }
    return out;
}

// The sections of a HEADERS.DAT in file order: the name, and the lines after
// it as they stand.
inline std::vector<std::pair<std::string, std::string>> headers_sections(const std::string &text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(at, end - at);
        if (line[0] == '[')
            out.push_back({line.substr(1, line.find(']') - 1), ""});
        else if (!out.empty())
            out.back().second += line;
        at = end;
    }
    return out;
}

} // namespace tu
