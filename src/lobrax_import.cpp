#include "lobrax.h"

void import_msgs() {}
