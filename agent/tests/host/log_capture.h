#pragma once
// The log capture now lives with the other shared test helpers; this name
// stays for the tests that still include it.

#include "fakes/log_capture.h"
