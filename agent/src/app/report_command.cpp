/*
 * Sends one agent report built from the command line. report_command() needs a kind and a detail,
 * loads the layout, configuration and identity, settles the channel, and checks kind and channel
 * against fixed lists before it calls the service, so a word outside them is not sent. Missing
 * options return 64, later failures return 1, and both explain themselves on stderr.
 */
#include "app/report_command.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "app/command_line.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "service/actions.h"

namespace telvoro {

namespace {

constexpr std::array<std::string_view, 2> kKinds{"version", "bad"};
constexpr std::array<std::string_view, 3> kChannels{"canary", "owner", "stable"};
constexpr std::size_t kDetailChars = 500;

bool is_one_of(std::span<const std::string_view> list, std::string_view word) {
    return std::ranges::find(list, word) != list.end();
}

// ["a", "b"]
std::string bracketed_list(std::span<const std::string_view> list) {
    // The separator goes before each item but the first: version and bad give ["version", "bad"],
    // and an empty list gives [].
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", list[i]);
    }
    return out + "]";
}

// The update channel kept by the self-update in its state file, if any.
std::optional<std::string> kept_update_channel(const InstallLayout& layout) {
    // A missing file, text that does not parse, a value that is not an object and a channel that
    // is not a string all count as no kept channel, so a damaged state file does not stop a
    // report.
    const auto text = read_file(layout.state_dir / "update.json");
    if (!text) return std::nullopt;
    auto state = parse_json(*text);
    if (!state || !state->is_object()) return std::nullopt;
    const auto channel = state->find("channel");
    if (channel == state->end() || !channel->is_string()) return std::nullopt;
    return channel->get<std::string>();
}


int report_error(std::string_view message) {
    fmt::print(stderr, "report: {}\n", message);
    return 1;
}

}  // namespace

Result<LoadedInstall> load_options_layout_and_config(const CommonOptions& options) {
    LoadedInstall loaded{.layout = resolve_layout(options), .context = {}};
    auto context = load_config_and_identity(loaded.layout);
    if (!context) return std::unexpected(context.error());
    loaded.context = std::move(*context);
    return loaded;
}

int report_command(const CommonOptions& options, const std::vector<std::string>& args) {
    const auto kind = last_option_value(args, "--kind");
    const auto detail = last_option_value(args, "--detail");
    if (!kind || !detail) {
        fmt::print(stderr, "report needs --kind version|bad --detail <text>\n");
        return 64;
    }
    auto loaded = load_options_layout_and_config(options);
    if (!loaded) return report_error(loaded.error().message);

    std::string channel;
    if (auto given = last_option_value(args, "--channel")) {
        channel = *given;
    } else {
        const auto kept = kept_update_channel(loaded->layout);
        // A kept channel outside the list quietly becomes stable, while one given by option is
        // refused below: a kept "beta" reports as stable, but "--channel beta" returns 1.
        channel = kept && is_one_of(kChannels, *kept) ? *kept : "stable";
    }
    if (!is_one_of(kKinds, *kind)) {
        return report_error(fmt::format("kind must be one of {}", bracketed_list(kKinds)));
    }
    if (!is_one_of(kChannels, channel)) {
        return report_error(fmt::format("channel must be one of {}", bracketed_list(kChannels)));
    }
    auto sent = send_agent_report(loaded->context, *kind, kAgentVersion, channel,
                                  first_utf8_chars(*detail, kDetailChars));
    if (!sent) return report_error(sent.error().message);
    fmt::print("reported {} {} {}\n", *kind, kAgentVersion, channel);
    return 0;
}

}  // namespace telvoro
