#pragma once
// The notice windows of the Mac agent host: the welcome after an install and
// the note that the unattended agent already serves this Mac, in the user's
// language, shown through osascript without waiting for the user.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvoro::machost {

struct DialogSpec {
    std::string title;
    std::string body;
    std::string button;
    std::optional<std::string> icon;
};

// What decides the welcome window.
struct WelcomeFlags {
    std::size_t moved_to_trash = 0;
    bool installed = false;
    bool login_item_written = false;
    bool started_by_launchd = false;
    bool own_home = false;
    bool welcome_recent = false;
};

struct InstallTexts {
    std::string_view language;
    std::string_view first;
    std::string_view second;
    std::string_view button;
};

struct UnattendedTexts {
    std::string_view language;
    std::string_view text;
    std::string_view button;
};

// The rows of a language of the tables; none for another.
const InstallTexts* install_texts(std::string_view language);
const UnattendedTexts* unattended_texts(std::string_view language);

// The first preferred language that the tables carry ("no" and "nn" are
// "nb"), else "en".
std::string choose_window_language(const std::vector<std::string>& preferred);
// The preferred languages from the output of "defaults read -g AppleLanguages".
std::vector<std::string> parse_apple_languages(std::string_view output);
// The user's preferred languages asked of defaults, then chosen.
std::string pick_window_language();

// The osascript arguments that show `dialog`.
std::vector<std::string> dialog_script_arguments(const DialogSpec& dialog);
// Starts osascript for the window, without waiting.
void show_install_window(const DialogSpec& dialog);

// Whether the welcome window is due and whether it carries the second text.
struct WelcomeDecision {
    bool show = false;
    bool with_second = false;
};
WelcomeDecision decide_welcome(const WelcomeFlags& flags);

void show_welcome_window(const WelcomeFlags& flags, const std::filesystem::path& bundle,
                         const std::filesystem::path& support_dir);

// The unattended note for `bundle`.
DialogSpec unattended_dialog(const std::optional<std::filesystem::path>& bundle);

}  // namespace telvoro::machost
