#pragma once
// `automation-serve`: the automation API alone on 127.0.0.1 for the Mac
// app's Ruzur Azad, which hands over a secret through a token file and calls
// with helper headers naming the caller and what the caller may do. It ends
// when the token file changes or goes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/admission/caller_admission.h"

namespace boost::asio {
class io_context;
}

namespace telvoro {
struct AutomationContext;
}

namespace telvoro::machost {

// The token of the file: a small regular file for the owner alone holding
// (trimmed) at least 32 printable characters without blanks.
Result<std::string> read_helper_token_file(const std::filesystem::path& path);

struct HelperCaller {
    std::string user;
    CallerAccess access = CallerAccess::ReadOnly;
};

// The caller that the helper headers name, or the refusal text.
std::expected<HelperCaller, std::string> admit_helper_caller(std::string_view token,
                                                             const std::optional<std::string>& token_header,
                                                             const std::optional<std::string>& access_header,
                                                             const std::optional<std::string>& user_header);

// The user header's name: its allowed characters, at most 128; "agent-host" when none.
std::string helper_user_name(std::string_view header);

// Serves until the token changes or goes (0); 75 when the port cannot be opened.
int run_automation_serve(boost::asio::io_context& runtime, const std::shared_ptr<AutomationContext>& context,
                         const std::filesystem::path& token_file, std::uint16_t port, std::string token,
                         const std::filesystem::path& automation_dir);

}  // namespace telvoro::machost
