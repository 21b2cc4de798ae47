// Running a built program from a test, with its output captured.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

struct run_output {
    int status = -1; // exit status, 128 + the signal when killed, -1 when it could not start
    std::string out; // standard output
    std::string err; // standard error
};

// Runs argv[0] (a path) with the other arguments, in dir when one is given,
// and waits for it.
run_output run_tool(const std::vector<std::string> &argv, const std::filesystem::path &dir = {});
