#include "lobrax.h"

void export_msgs() {}
