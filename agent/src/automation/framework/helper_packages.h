#pragma once
// The two small npm packages the agent writes into the framework's
// node_modules for trained automations: "telvoro-ai" (one AI text step
// through the device's claude) and "telvoro-result" (the run's result.json
// and result.html). Rewritten by every framework install, update and run
// launch, so a new agent brings its own version; unchanged files stay.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace telvoro {

// The framework layout version; also the helper packages' version.
inline constexpr std::string_view kFrameworkLayoutVersion = "1";

// Writes package.json and then index.js into `folder` (created with its
// parents) unless both already hold exactly these texts: true when written.
// A file that cannot be read counts as different.
Result<bool> write_helper_package(const std::filesystem::path& folder, std::string_view package_json,
                                  std::string_view index_js);

Status write_ai_helper_package(const std::filesystem::path& node_modules);
Status write_result_helper_package(const std::filesystem::path& node_modules);

// The module texts as written, placeholders filled.
std::string ai_helper_index_js();
std::string result_helper_index_js();

// The module templates with their "__VERSION__" (and "__CSS__") placeholders.
std::string_view ai_helper_template();
std::string_view result_helper_template();

}  // namespace telvoro
