#pragma once
// Runs the link program as a child process. Its command line:
//
//   tel-link --network <id> --alias <n> --device <install id> --signal <url>
//            --client-id <id> --sock <path> --dgram <path> --state <path>
//            [--subnet <a.b.c.d/24>]...
//
// The link ticket travels in the environment variable TEL_LINK_TICKET, never on
// the command line, which every local user can read. The program reports its
// path on standard output, one line each time it changes or its activity
// count moves: "path <code> <activity>" (code 0 connecting, 1 direct, 2 down).
// Its standard error goes to the network's log file (owner-only).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vip/lumolink_worker.h"

namespace telvoro {

inline constexpr const char* kLinkTicketEnv = "TEL_LINK_TICKET";

// Whether the program may be run now; the error's message says why not.
using LinkProgramCheck = std::function<Status(const std::filesystem::path& program)>;

class ProcessLinkLauncher final : public LinkLauncher {
public:
    // `check`, when given, is asked before every start (the file can be
    // replaced between starts).
    explicit ProcessLinkLauncher(std::filesystem::path program,
                                 std::chrono::milliseconds stop_grace = std::chrono::seconds(3),
                                 LinkProgramCheck check = {});
    Result<std::unique_ptr<LinkChild>> start_link(const LinkSpec& order) override;

private:
    std::filesystem::path program_;
    std::chrono::milliseconds stop_grace_;
    LinkProgramCheck check_;
};

}  // namespace telvoro
