// IEEE double to the MBF single precision of QWK index records.
// Map (doc/DESIGN.md): a leaf; it calls nothing of ours.
#pragma once
#include "bs_dble.h"

void doubletobassngl(bassngl *New, double Old);
