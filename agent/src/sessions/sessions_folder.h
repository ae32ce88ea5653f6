#pragma once
// The sessions folder and the sockets of its holders as the agent and the
// holders reach them. Where the agent is root and the home another user's,
// every act there is the home's owner's and goes beneath the home's
// descriptor, and what a record names is taken only where a holder of the
// folder would have put it; elsewhere the folder is used by its name with the
// process's own rights, as it always was.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/home_folder.h"
#include "platform/home_owner.h"

namespace telvoro {

struct SessionsFolder {
    // The folder by its name, with the process's own rights.
    SessionsFolder(std::filesystem::path folder) : dir(std::move(folder)) {}  // NOLINT: a plain folder converts
    SessionsFolder(const char* folder) : dir(folder) {}                       // NOLINT
    SessionsFolder(const std::string& folder) : dir(folder) {}                // NOLINT
    SessionsFolder(std::filesystem::path folder, std::filesystem::path beneath, std::optional<HomeOwner> as)
        : dir(std::move(folder)), home(std::move(beneath)), owner(std::move(as)) {}

    std::filesystem::path dir;
    // Set: `dir` lies in this home and is reached beneath it, no level a link.
    std::filesystem::path home;
    // Set: every act is this owner's (the process is root, the home is not).
    std::optional<HomeOwner> owner;
    // The folder must be the acting user's and closed to others (the
    // fallback socket folder, which lies where anyone may make things).
    bool acting_users_only = false;

    // Whether what a record names is judged (a boundary lies at the folder).
    [[nodiscard]] bool bounded() const { return owner.has_value() || !home.empty(); }
    // The folder's handle; with `make`, missing levels are made (0700 beneath
    // a home).
    [[nodiscard]] Result<HomeFolder> open(bool make = false) const;
};

// The sessions folder `dir` of `home`: beneath the home when it lies in it,
// acted on as `owner`. An empty home: no boundary but the owner's rights.
SessionsFolder sessions_folder_in(const std::filesystem::path& dir, const std::filesystem::path& home,
                                  std::optional<HomeOwner> owner);

// Where the clients of a holder connect.
struct HolderSocket {
    // By name, with the process's own rights.
    HolderSocket(std::filesystem::path socket) : path(std::move(socket)) {}  // NOLINT: a plain path converts
    HolderSocket(const char* socket) : path(socket) {}                       // NOLINT
    HolderSocket(const std::string& socket) : path(socket) {}                // NOLINT
    HolderSocket() = default;

    std::filesystem::path path;
    // Set: only `name` directly in this folder, reached as its owner.
    std::optional<SessionsFolder> folder;
    std::string name;
    // The record named a socket no holder of its folder would have made:
    // nobody is listening there, as far as the agent is concerned.
    bool refused = false;
};

}  // namespace telvoro
