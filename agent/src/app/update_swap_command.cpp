// `update-swap --exe <path>`: swaps a staged binary into place, retrying for
// up to two minutes while the old one is still in use.

#include <cstdio>

#include <fmt/format.h>

#include "app/commands.h"
#include "update/update_swap.h"

namespace telvoro {

int update_swap_command(const CommonOptions&, const ArgList& args) {
    if (args.size() != 2 || args[0] != "--exe") {
        fmt::print(stderr, "update-swap --exe <path>\n");
        return 64;
    }
    using namespace std::chrono_literals;
    if (auto swapped = swap_with_retries(args[1], 120s, 500ms); !swapped) {
        fmt::print(stderr, "update-swap: {}\n", swapped.error().message);
        return 1;
    }
    return 0;
}

}  // namespace telvoro
