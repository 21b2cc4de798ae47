#pragma once
#include "bs_dble.h"

void doubletobassngl(bassngl *New, double Old);
