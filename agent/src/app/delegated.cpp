/*
 * Answers questions about paths in two ways. The home folder, the link folder and the enclosing
 * bundle are worked out from the environment or the text alone, so they may name things that do
 * not exist; the canonical forms ask the file system and need the path to be there.
 */
#include "app/delegated.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace telvoro {

std::string home_or_root() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return "/";
    return home;
}

std::string user_bin_dir(std::string_view home) {
    return (std::filesystem::path(home) / ".telvoro" / "bin").string();
}

std::optional<std::string> find_enclosing_app_bundle(std::string_view path) {
    constexpr std::array<std::string_view, 2> kBundles = {"Telvoro Automation.app",
                                                          "Telvoro Ruzur Azad.app"};
    constexpr std::string_view kInside = "/Contents/MacOS/";
    for (std::string_view bundle : kBundles) {
        const std::string marker = std::string(bundle) + std::string(kInside);
        const auto at = path.find(marker);
        // Cuts right after the bundle name: "/Applications/Telvoro
        // Automation.app/Contents/MacOS/x" gives "/Applications/Telvoro Automation.app".
        if (at != std::string_view::npos) return std::string(path.substr(0, at + bundle.size()));
    }
    return std::nullopt;
}

std::optional<std::string> canonical_path(std::string_view path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    // With `ec` given, a missing path is reported there instead of thrown.
    auto resolved = std::filesystem::canonical(std::filesystem::path(path), ec);
    if (ec) return std::nullopt;
    return resolved.string();
}

bool same_canonical_path(std::string_view a, std::string_view b) {
    const auto ca = canonical_path(a);
    // Two paths that cannot be resolved do not count as the same, even when their texts are equal.
    if (!ca) return false;
    const auto cb = canonical_path(b);
    return cb && *ca == *cb;
}

}  // namespace telvoro
