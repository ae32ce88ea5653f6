/*
 * Works out which notice a Mac user gets and in which language, and starts osascript to show it.
 * The language comes from the output of the defaults tool, parsed into a list of preferences and
 * matched against the install texts, with English as the last resort. For the welcome, the flags
 * are judged first, then texts and icon go into a DialogSpec, the dialog is started detached, and
 * a time marker is written to the support folder. The unattended note is only built here and
 * handed back to the caller.
 */
#include "machost/notices.h"

#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "machost/bundle.h"

namespace telvoro::machost {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> icon_of(const fs::path& bundle) {
    const fs::path icon = bundle / kBundleIcon;
    std::error_code ec;
    // The error_code overload does not throw on an unreadable bundle; that counts as no icon, and
    // the script uses its note icon.
    if (fs::exists(icon, ec)) return icon.string();
    return std::nullopt;
}

}  // namespace

std::vector<std::string> parse_apple_languages(std::string_view output) {
    std::vector<std::string> languages;
    for (const auto line : split(output, '\n')) {
        std::string_view entry = trim(line);
        // The comma has to go before the quotes are tested: a line "de-DE", with its trailing
        // comma ends in a quote only after this step, and then yields de-DE.
        if (entry.ends_with(',')) entry.remove_suffix(1);
        entry = trim(entry);
        // A lone quote is both front and back, so without the size test the length 1 - 2 would
        // wrap around.
        if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
        entry = trim(entry);
        if (entry.empty() || entry == "(" || entry == ")") continue;
        languages.emplace_back(entry);
    }
    return languages;
}

std::string choose_window_language(const std::vector<std::string>& preferred) {
    for (const auto& entry : preferred) {
        // Without a separator find_first_of gives npos and substr keeps the whole entry; "nn-NO"
        // becomes "nn" and then "nb".
        std::string language = to_lower_ascii(std::string_view(entry).substr(0, entry.find_first_of("-_")));
        if (language == "no" || language == "nn") language = "nb";
        if (install_texts(language)) return language;
    }
    return "en";
}

std::string pick_window_language() {
    std::vector<std::string> preferred;
    const MergedRun languages = run_with_merged_output("defaults", {"read", "-g", "AppleLanguages"});
    if (languages.exit_code == 0) preferred = parse_apple_languages(languages.text);
    const MergedRun locale = run_with_merged_output("defaults", {"read", "-g", "AppleLocale"});
    // The locale, such as de_DE, goes last and so counts only when no listed language has a row.
    if (locale.exit_code == 0 && !trim(locale.text).empty()) preferred.emplace_back(trim(locale.text));
    return choose_window_language(preferred);
}

std::vector<std::string> dialog_script_arguments(const DialogSpec& dialog) {
    static constexpr std::string_view kScript[] = {
        "on run argv",
        "activate",
        "if (count of argv) > 3 then",
        "display dialog (item 2 of argv) with title (item 1 of argv) buttons {item 3 of argv} default button 1 with "
        "icon (POSIX file (item 4 of argv))",
        "else",
        "display dialog (item 2 of argv) with title (item 1 of argv) buttons {item 3 of argv} default button 1 with "
        "icon note",
        "end if",
        "end run",
    };
    std::vector<std::string> args;
    for (const auto line : kScript) {
        args.emplace_back("-e");
        args.emplace_back(line);
    }
    // These arrive in argv as items 1 to 4, so quotes in a text cannot break the script; without
    // an icon there are three, which selects the else branch.
    args.push_back(dialog.title);
    args.push_back(dialog.body);
    args.push_back(dialog.button);
    if (dialog.icon) args.push_back(*dialog.icon);
    return args;
}

void show_install_window(const DialogSpec& dialog) {
    const auto started = start_detached("osascript", dialog_script_arguments(dialog));
    if (!started) {
        log_warn("agent host: could not show the install window ({})", started.error().message);
        return;
    }
    log_info("agent host: install window shown (TQ-1411)");
}

WelcomeDecision decide_welcome(const WelcomeFlags& flags) {
    if (!flags.own_home) return {};
    // An install is announced even under launchd or soon after another welcome, so it is tested
    // before those. Without it something must have changed: 2 items moved to the trash and no
    // login item give a window without the second text.
    if (flags.installed) return {true, flags.login_item_written};
    if (flags.started_by_launchd || flags.welcome_recent) return {};
    if (!flags.login_item_written && flags.moved_to_trash == 0) return {};
    return {true, flags.login_item_written};
}

void show_welcome_window(const WelcomeFlags& flags, const fs::path& bundle, const fs::path& support_dir) {
    const WelcomeDecision decision = decide_welcome(flags);
    if (!decision.show) return;
    const InstallTexts* texts = install_texts(pick_window_language());
    DialogSpec dialog{"Telvoro Automation",
                      decision.with_second ? fmt::format("{}\n\n{}", texts->first, texts->second)
                                           : std::string(texts->first),
                      std::string(texts->button), icon_of(bundle)};
    show_install_window(dialog);
    std::error_code ec;
    fs::create_directories(support_dir, ec);
    const fs::path marker = support_dir / "install-welcome";
    // Written even when osascript could not be started; a failure to write it is ignored.
    [[maybe_unused]] const auto saved = replace_file_via_temp(
        marker, support_dir / ".install-welcome.tmp", std::to_string(real_clock().now_unix()),
        {.mode = 0600, .remove_temp_on_failure = true});
}

DialogSpec unattended_dialog(const std::optional<fs::path>& bundle) {
    const UnattendedTexts* texts = unattended_texts(pick_window_language());
    return {"Telvoro Automation", std::string(texts->text), std::string(texts->button),
            bundle ? icon_of(*bundle) : std::nullopt};
}

}  // namespace telvoro::machost
