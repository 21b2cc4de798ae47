// lobrax-call <ID>: the program around call_main.
// Map (doc/DESIGN.md): a tool.
#include "lobrax_call.h"

#include <cstdlib>

int main(int argc, char **argv) {
    exit(call_main(argc, argv));
}
