#include "automation/framework/helper_packages.h"

#include <nlohmann/json.hpp>

#include "automation/delivery/result_page.h"
#include "base/files.h"
#include "core/atomic_write.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHelperFileBytes = 1048576;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string package_json(std::string_view name, std::string_view description) {
    const nlohmann::json package = {{"description", description}, {"main", "index.js"}, {"name", name},
                                    {"private", true},           {"version", "1.0.0"}};
    return package.dump(2);
}

bool holds_exactly(const fs::path& path, std::string_view text) {
    auto current = read_file(path, ReadFileOptions{.max_bytes = kMaxHelperFileBytes});
    return current && *current == text;
}

Status write_package(const fs::path& node_modules, std::string_view name, std::string_view description,
                     const std::string& index_js) {
    auto written = write_helper_package(node_modules / name, package_json(name, description), index_js);
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace

Result<bool> write_helper_package(const fs::path& folder, std::string_view package_json_text,
                                  std::string_view index_js) {
    if (holds_exactly(folder / "index.js", index_js) && holds_exactly(folder / "package.json", package_json_text)) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(Error::from_errno(ec.value()));
    if (auto written = write_file_atomically_default(folder / "package.json", package_json_text); !written) {
        return std::unexpected(written.error());
    }
    if (auto written = write_file_atomically_default(folder / "index.js", index_js); !written) {
        return std::unexpected(written.error());
    }
    return true;
}

std::string ai_helper_index_js() {
    return replace_all(std::string(ai_helper_template()), "__VERSION__", kFrameworkLayoutVersion);
}

std::string result_helper_index_js() {
    // The style sheet goes in as a JSON string literal, which is valid JavaScript.
    const std::string css = nlohmann::json(result_style_sheet()).dump();
    return replace_all(replace_all(std::string(result_helper_template()), "__VERSION__", kFrameworkLayoutVersion),
                       "__CSS__", css);
}

Status write_ai_helper_package(const fs::path& node_modules) {
    return write_package(node_modules, "telvoro-ai",
                         "Written by the Telvoro agent - AI steps of trained automations. Do not edit.",
                         ai_helper_index_js());
}

Status write_result_helper_package(const fs::path& node_modules) {
    return write_package(node_modules, "telvoro-result",
                         "Written by the Telvoro agent - the result page of an automation run. Do not edit.",
                         result_helper_index_js());
}

}  // namespace telvoro
