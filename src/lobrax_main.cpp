// lobrax IMPORT|EXPORT <ID>: the program around run_driver.
// Map (doc/DESIGN.md): the driver.
#include "lobrax.h"

#include <cstdlib>

int main(int argc, char **argv) {
    exit(run_driver(argc, argv));
}
