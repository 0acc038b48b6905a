// Placeholder until the self-test lands.
#include "../include/korvic.h"
#include "client/conn.h"

extern "C" int korvic_selftest(void) { c_init(); set_err("selftest: not available"); return -9; }
