// The least implementation of Device Lumo: the command says that this build
// does not carry it.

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

int run_devicelumo_command(const ArgList&) { return not_carried("Device Lumo"); }

}  // namespace telvoro
