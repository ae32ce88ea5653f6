#include "machost/cli_choices.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"

namespace telvoro::machost {

namespace {

// Three tools' paths fit many times over; a larger file is not ours.
constexpr std::size_t kMaxChoicesFile = 64 * 1024;

// A regular file's bytes, opened without waiting so a FIFO at the name cannot
// hold the reader up; none for anything else or a file beyond the cap.
std::optional<std::string> read_small_regular_file(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto bytes = read_all(fd.get(), kMaxChoicesFile + 1);
    if (!bytes || bytes->size() > kMaxChoicesFile) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::filesystem::path cli_choice_path(const std::filesystem::path& folder) { return folder / "cli-choice.json"; }

CliChoices read_cli_choices(const std::filesystem::path& folder) {
    const auto text = read_small_regular_file(cli_choice_path(folder));
    if (!text) return {};
    const auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return {};
    CliChoices choices;
    for (const auto& [tool, executable] : parsed->items()) {
        if (!executable.is_string()) return {};
        choices.emplace(tool, executable.get<std::string>());
    }
    return choices;
}

}  // namespace telvoro::machost
