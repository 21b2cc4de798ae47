#include "lobrax_call.h"

#include <cstdlib>

int main(int argc, char **argv) {
    exit(call_main(argc, argv));
}
