#pragma once
// A one-shot headless call of an AI tool for the Mac host: the prompt on
// standard input, the output kept up to a limit, the run ended when it takes
// too long or the caller goes away. The tool leads a process group of its
// own, so what it started ends with it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "host/routes/route_neighbours.h"

namespace telvoro {
class HostContext;
}

namespace telvoro::machost {

struct CliRunLimits {
    std::size_t keep_bytes = 4 * 1024 * 1024;
    std::chrono::seconds run_limit{169};
    std::chrono::milliseconds poll{50};
    // After the tool has exited, how long output is still read from a
    // descendant that holds its pipes: nobody waits on them for longer.
    std::chrono::milliseconds after_exit{1000};
    std::shared_ptr<const Clock> clock = shared_real_clock();
};

// The tool's arguments, or none for a "cli" that is not served.
std::optional<std::vector<std::string>> headless_cli_arguments(std::string_view cli, bool fast);

// What ends a run early as "cancelled": the caller went away, or the host is
// ending. Either flag may be absent.
struct CliRunCancel {
    const std::atomic<bool>* caller_gone = nullptr;
    const std::atomic<bool>* host_ending = nullptr;
    [[nodiscard]] bool requested() const {
        return (caller_gone && caller_gone->load()) || (host_ending && host_ending->load());
    }
};

JsonAnswer run_headless_cli(const Json& body, HostContext& context, const std::filesystem::path& choices_folder,
                            const CliRunCancel& cancel, const CliRunLimits& limits = {});

}  // namespace telvoro::machost
