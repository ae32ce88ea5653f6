// The least implementation of `verify`: release manifests are not checked in
// this build yet.

#include <cstdio>

#include <fmt/format.h>

#include "app/commands.h"

namespace telvoro {

int verify_command(const CommonOptions&, const ArgList&) {
    fmt::print(stderr, "telvoro-agent: verify is not available in this build yet\n");
    return 1;
}

}  // namespace telvoro
