// The least implementation of the Mac agent host: `desktop-host` says that
// this build does not carry it.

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

int run_desktop_host(const DesktopHostSettings&) { return not_carried("the Mac agent host"); }

}  // namespace telvoro
