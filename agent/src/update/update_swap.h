#pragma once
// The rename-on-restart step of the self-update: E".new" into E, the running
// E kept as E".prev", retried until a deadline.

#include <chrono>
#include <filesystem>

#include "base/error.h"

namespace telvoro {

// One try. When E is missing but E".prev" is there, E".prev" is put back
// first, so no try can lose the last copy of the binary. The error is the
// failed step's system error.
Status swap_once(const std::filesystem::path& exe);

// Tries every `pause` until one succeeds or `limit` has passed; the error is
// "swap: {kind}" of the last try.
Status swap_with_retries(const std::filesystem::path& exe, std::chrono::milliseconds limit,
                         std::chrono::milliseconds pause);

}  // namespace telvoro
