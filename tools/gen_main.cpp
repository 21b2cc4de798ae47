// lobrax-demo-gen <dir>: writes the demo board, DEMO.CFG and DEMO.QWK into dir.
#include "gen_board.h"

#include <cstdio>
#include <exception>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: lobrax-demo-gen <dir>\n"
                        "Writes a demo board (KESTAL/), its hub configuration DEMO.CFG and a\n"
                        "hub packet DEMO.QWK into <dir>; then run \"lobrax IMPORT DEMO\" there.\n");
        return 2;
    }
    try {
        write_demo(argv[1]);
    } catch (const std::exception &e) {
        fprintf(stderr, "lobrax-demo-gen: %s\n", e.what());
        return 1;
    }
    printf("Demo written to %s: KESTAL/, DEMO.CFG, DEMO.QWK\n", argv[1]);
    return 0;
}
