// The least implementation of the commands whose subsystems are not in this
// build yet: each says so and fails. Each is replaced on its own when its
// subsystem arrives.

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app/commands.h"

namespace telvoro {

namespace {

int not_available_yet(std::string_view command) {
    fmt::print(stderr, "telvoro-agent: {} is not available in this build yet\n", command);
    return 1;
}

}  // namespace

int fetch_vipd_command(const CommonOptions&, const ArgList&) {
    return not_available_yet("fetch-vipd");
}

int update_swap_command(const CommonOptions&, const ArgList&) {
    return not_available_yet("update-swap");
}

}  // namespace telvoro
