#include "lobrax.h"

#include <cstdlib>

int main(int argc, char **argv) {
    exit(run_driver(argc, argv));
}
