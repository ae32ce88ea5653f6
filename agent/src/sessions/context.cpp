/*
 * Builds the shared state of the held sessions from the caller's options and decides, at each use,
 * how their folder is reached. The home's owner is looked up once during the build; if that fails
 * only a flag is kept, and sessions_folder_of repeats the lookup on each call without storing what
 * it finds.
 */
#include "sessions/context.h"

#include <system_error>

#include "platform/home_owner.h"
#include "platform/platform.h"
#include "sessions/records.h"

namespace telvoro {

namespace fs = std::filesystem;

fs::path default_holder_executable(const std::optional<std::string>& running_program) {
    if (running_program) {
        std::error_code ec;
        auto canonical = fs::canonical(*running_program, ec);
        // A path that cannot be resolved, for example because the program file is gone, falls
        // through to the bare name.
        if (!ec) return canonical;
    }
    return "telvoro-agent";
}

SessionsFolder sessions_folder_of(const SessionsContext& held) {
    if (held.owner) return sessions_folder_in(held.sessions_dir, held.home, held.owner);
    if (!held.owner_unknown) return SessionsFolder(held.sessions_dir);
    auto owner = home_owner_of(held.home.string());
    if (owner && !*owner) return SessionsFolder(held.sessions_dir);
    // Two cases are left: an owner found just now, or a home that still cannot be looked at,
    // passed on as no owner.
    return sessions_folder_in(held.sessions_dir, held.home, owner ? std::move(*owner) : std::nullopt);
}

std::shared_ptr<SessionsContext> new_sessions_context(SessionsContextOptions options) {
    auto context = std::make_shared<SessionsContext>();
    context->sessions_dir = options.sessions_dir ? *options.sessions_dir : sessions_dir(options.home);
    context->holder_executable = options.holder_executable
                                     ? *options.holder_executable
                                     : std::optional(default_holder_executable(platform::executable_path()));
    context->state_dir = std::move(options.state_dir);
    context->layout = std::move(options.layout);
    if (options.access_recheck) context->access_recheck = *options.access_recheck;
    context->push_notifier = std::move(options.push_notifier);
    context->hooks = std::make_shared<HooksContext>();
    if (options.hooks_dir && !options.hooks_dir->empty()) context->hooks->hooks_dir = options.hooks_dir;
    // Tools that run as the home's owner cannot reach the agent's state folder:
    // their hooks files live in the home, and are the owner's.
    context->home = options.home;
    if (auto owner = home_owner_of(options.home.string()); !owner) {
        context->owner_unknown = true;
    } else if (*owner) {
        // Replaced only when a hooks folder was given, so hooks without a folder stay that way.
        if (context->hooks->hooks_dir) context->hooks->hooks_dir = options.home / "telvoro" / "agent-hooks";
        // Must copy before the next line moves the owner out.
        context->hooks->owner = **owner;
        context->owner = std::move(**owner);
    }
    if (context->push_notifier) {
        // The sink holds its own reference, so the notifier lives as long as the hooks can call
        // it.
        context->hooks->push_sink = [notifier = context->push_notifier](const std::string& id, const std::string& text,
                                                                       const std::string& kind) {
            notifier->push(id, text, kind);
        };
    }
    return context;
}

}  // namespace telvoro
