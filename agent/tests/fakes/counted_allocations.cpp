// Makes the program's operator new (base/allocation_account.cpp) tally every
// allocation of a memory test program, from its first on.

#include "fakes/counted_allocations.h"

extern "C" const bool telvoro_tally_allocations = true;
