// The least implementation of held sessions: the holder and the console say
// that this build does not carry them.

#include "app/neighbour_stubs.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/commands.h"

namespace telvoro {

namespace {

int not_carried(std::string_view what) {
    fmt::print(stderr, "telvoro-agent: this build does not carry {}\n", what);
    return 1;
}

}  // namespace

int run_session_holder(const HoldSpec&, int) { return not_carried("the session holder"); }

int run_sessions_console(const ArgList&) { return not_carried("the held sessions console"); }

}  // namespace telvoro
