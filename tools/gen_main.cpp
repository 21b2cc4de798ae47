// lobrax-demo-gen <dir>: writes the demo board, DEMO.CFG and DEMO.QWK into dir.
// Map (doc/DESIGN.md): a tool (lobrax-demo-gen).
#include "gen_board.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

// Shared by --help, which prints it on stdout, and by a wrong argument count, which prints it on
// stderr. Each caller writes its own "usage" line first.
const char USAGE[] = "Writes a demo board (KESTAL/), its hub configuration DEMO.CFG and a\n"
                     "hub packet DEMO.QWK into <dir>; then run \"lobrax IMPORT DEMO\" there.\n";

} // namespace

int main(int argc, char **argv) {
    // Options count only as the sole argument: "--help x" has argc 3, falls through to the count
    // check and ends with status 2.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: lobrax-demo-gen <dir>\n%s"
               "DEMO.HGH, the hub's pointers, is written at 0: the board's local messages\n"
               "go out with the first export. <dir> is made when missing; files of these\n"
               "names already there are replaced.\n"
               "Exit status: 0 done, 1 the demo could not be written, 2 usage.\n"
               "  -h, --help, --version\n",
               USAGE);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        // Joined by literal concatenation, so LOBRAX_VERSION has to be a string literal macro.
        printf("lobrax-demo-gen (Lobrax) " LOBRAX_VERSION "\n");
        return 0;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: lobrax-demo-gen <dir>\n%s", USAGE);
        return 2;
    }
    // A mistyped option would otherwise become a directory of that name.
    if (argv[1][0] == '-') {
        fprintf(stderr,
                "lobrax-demo-gen: unknown option %s (for a directory of that name, give ./%s)\n"
                "usage: lobrax-demo-gen <dir>\n",
                argv[1], argv[1]);
        return 2;
    }
    // The builder reports bad values and failed writes by throwing, and this is where they become
    // status 1. Files written before the throw stay in the directory.
    try {
        write_demo(argv[1]);
    } catch (const std::exception &e) {
        fprintf(stderr, "lobrax-demo-gen: %s\n", e.what());
        return 1;
    }
    printf("Demo written to %s: KESTAL/, DEMO.CFG, DEMO.QWK\n", argv[1]);
    return 0;
}
