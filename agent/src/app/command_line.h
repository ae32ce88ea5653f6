#pragma once
// The command line shared by most commands: the usage text, the common
// options and how each command's arguments are split between them and the
// command itself.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/options.h"

namespace telvoro {

// The exit code of a command given wrong arguments.
inline constexpr int kUsageError = 64;

using ArgList = std::vector<std::string>;
using ArgIter = ArgList::const_iterator;

// The fixed usage text, every line ending in a newline.
std::string_view usage_text();

// Takes the argument after `it` as the value of `option` and leaves `it` on it;
// fails with "<option> needs a value" when there is none.
Result<std::string> next_option_value(ArgIter& it, ArgIter end, std::string_view option);

// The argument that follows the last occurrence of `option`; nothing when the
// option does not occur or its last occurrence is the last argument.
std::optional<std::string> last_option_value(std::span<const std::string> args,
                                             std::string_view option);

// Every element must be one of the five common options followed by its value;
// a later occurrence replaces an earlier one.
Result<CommonOptions> parse_common_options(std::span<const std::string> args);

// What one command gets: the common options and the arguments it reads itself.
struct CommandArguments {
    CommonOptions common;
    ArgList own;
};

// Builds the common options of `command` from its arguments by the command's
// own rule (all of them, all but some of the command's own words, a split, or
// none at all). Fails with the parse error text.
Result<CommandArguments> command_arguments(std::string_view command, const ArgList& args);

// True when the arguments are only what the system adds when it opens the app
// bundle ("--autostarted", "-psn_..."), including no arguments at all.
bool only_bundle_launch_arguments(std::span<const std::string> args);

}  // namespace telvoro
