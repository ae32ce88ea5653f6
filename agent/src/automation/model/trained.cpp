/*
 * Derives two JSON answers about an automation: what its output folder shows of its training, and
 * what its prompt wording suggests it will need. For the first, execution_info looks for the
 * trained program and then for the list of AI steps beside it, with an early answer for agentic
 * automations. For the second, prompt_hint joins the prompt texts and runs two independent scans
 * over them, one for language work and one for system-wide access. Both scans report through
 * add_match, whose cap and duplicate check make the order of the passes matter.
 */
#include "automation/model/trained.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/json_text.h"
#include "automation/model/store.h"
#include "base/unicode_text.h"
#include "base/json.h"
#include "base/text.h"

namespace telvoro {

namespace {

// Applies to each list separately, so one prompt can report 10 AI matches and 10 access matches.
constexpr std::size_t kMaxMatches = 10;
constexpr std::size_t kMaxSteps = 50;
constexpr std::size_t kMaxStepBytes = 200;

// Word stems that ask for language work; the one with a blank is a phrase.
constexpr std::array<std::string_view, 39> kAiStems = {
    "zusammenfass", "zusammengefasst", "schreib", "formulier", "übersetz", "klassifizier", "kategorisier",
    "bewert", "beurteil", "analysier", "interpretier", "erklär", "beantwort", "verfass", "gut lesbar",
    "summar", "translat", "classif", "categoriz", "categoris", "rewrite", "rephras", "paraphras", "write",
    "analys", "analyz", "evaluat", "assess", "interpret", "explain", "sentiment", "readable", "résum",
    "tradui", "traduc", "tradur", "riassum", "redige", "rédige"};
// German separable verb forms completed by a later "zusammen".
constexpr std::array<std::string_view, 4> kSeparableForms = {"fass", "fasse", "fasst", "fasset"};
// The closing slash keeps /etcetera from counting as /etc; is_access_path accepts the bare folder
// name separately.
constexpr std::array<std::string_view, 8> kAccessFolders = {"/opt/", "/etc/", "/var/", "/usr/",
                                                            "/srv/", "/mnt/", "/Volumes/", "/Library/"};
constexpr std::array<std::string_view, 7> kAccessPrefixes = {"backup",     "sicherung", "datensicherung",
                                                             "systemweit", "install",   "service", "cron"};
constexpr std::string_view kTokenBreaks = "\"'`()[]<>,;";

// stat follows links, so a link to a regular file counts; a missing or unreachable path gives
// false.
bool names_regular_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string hint_text(const Json& definition) {
    std::string text = definition.is_object() ? text_member(definition, "prompt") : std::string();
    const auto prompts = definition.is_object() ? definition.find("agentPrompts") : definition.end();
    if (definition.is_object() && prompts != definition.end() && prompts->is_object()) {
        for (const auto& [name, value] : prompts->items()) {
            // The line break keeps the last word of one text and the first word of the next apart.
            if (value.is_string()) text += "\n" + value.get<std::string>();
        }
    }
    return text;
}

// Three passes, in order: separated German verbs, single words holding a stem, then phrase stems.
// Once the list is full, later passes add nothing, so earlier ones take precedence.
void ai_matches(const std::string& text, std::vector<std::string>& matches) {
    const std::vector<std::string_view> words = unicode_words(text);
    std::vector<std::string> lower;
    lower.reserve(words.size());
    for (const std::string_view word : words) lower.push_back(unicode_lower(word));
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (std::ranges::find(kSeparableForms, lower[i]) == kSeparableForms.end()) continue;
        // The window is the 30 words after word i: for i = 0 in a text of 40 words, end is 31 and
        // words 1 to 30 are searched. For the last word the range is empty.
        const std::size_t end = std::min(words.size(), i + 31);
        if (std::find(lower.begin() + static_cast<std::ptrdiff_t>(i) + 1, lower.begin() + static_cast<std::ptrdiff_t>(end),
                      "zusammen") != lower.begin() + static_cast<std::ptrdiff_t>(end)) {
            add_match(matches, std::string(words[i]) + " \xE2\x80\xA6 zusammen");
        }
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (const std::string_view stem : kAiStems) {
            // A stem may stand anywhere in the word, so "umschreiben" matches by "schreib". The
            // break below lets a word with several stems, such as "rewrite", count once.
            if (stem.find(' ') != std::string_view::npos || lower[i].find(stem) == std::string::npos) continue;
            add_match(matches, words[i]);
            break;
        }
    }
    const std::string lower_text = unicode_lower(text);
    for (const std::string_view stem : kAiStems) {
        if (stem.find(' ') != std::string_view::npos && lower_text.find(stem) != std::string::npos) {
            add_match(matches, stem);
        }
    }
}

bool is_access_path(std::string_view token) {
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (token.size() > 2 && is_letter(token[0]) && token[1] == ':' && token[2] == '\\') return true;
    if (token.starts_with("~/") && !token.starts_with("~/telvoro/automation")) return true;
    return std::ranges::any_of(kAccessFolders, [&](std::string_view folder) {
        return token.starts_with(folder) || token == folder.substr(0, folder.size() - 1);
    });
}

// Paths are picked out first, and the other tokens go on to the word check. A path is therefore
// reported whole, and /opt/backup does not also yield "backup".
void access_matches(const std::string& text, std::vector<std::string>& matches) {
    std::string remainder;
    std::size_t start = 0;
    const auto take = [&](std::size_t end) {
        std::string_view token(text.data() + start, end - start);
        // Sentence punctuation is cut off the end: "/etc/hosts." is reported as /etc/hosts.
        while (!token.empty() && std::string_view(".:!?").find(token.back()) != std::string_view::npos) {
            token.remove_suffix(1);
        }
        if (token.empty()) return;
        if (is_access_path(token)) {
            add_match(matches, token);
        } else {
            remainder.append(token).push_back(' ');
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (blank || kTokenBreaks.find(c) != std::string_view::npos) {
            take(i);
            start = i + 1;
        }
    }
    // The last token has no break after it, so it is taken here.
    take(text.size());

    const std::vector<std::string_view> words = unicode_words(remainder);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string lower = unicode_lower(words[i]);
        const bool prefixed = std::ranges::any_of(kAccessPrefixes, [&](std::string_view p) { return lower.starts_with(p); });
        if (prefixed || lower == "sichern" || lower == "sudo") {
            add_match(matches, words[i]);
        } else if (lower == "system" && i + 1 < words.size() && unicode_lower(words[i + 1]) == "wide") {
            // Reported with a hyphen, whatever stood between the two words.
            add_match(matches, std::string(words[i]) + "-" + std::string(words[i + 1]));
        }
    }
}

Json string_list(const std::vector<std::string>& list) {
    Json out = Json::array();
    for (const std::string& item : list) out.push_back(item);
    return out;
}

}  // namespace

// The first spelling stays: after "Write", a later "write" is dropped.
void add_match(std::vector<std::string>& list, std::string_view text) {
    if (list.size() >= kMaxMatches) return;
    const std::string lower = unicode_lower(text);
    if (std::ranges::any_of(list, [&](const std::string& entry) { return unicode_lower(entry) == lower; })) return;
    list.emplace_back(text);
}

Json execution_info(const Json& definition, const std::filesystem::path& output_dir) {
    // Looked at as the home's owner, whose programs run it: a link planted at
    // the output folder tells nothing of a folder the owner cannot see.
    const auto acting = act_in_store_folder(output_dir);
    const bool trained = acting && names_regular_file(output_dir / "execution.js");
    // needsAi starts as null, meaning not known, and stays so when the steps file gives no JSON
    // object.
    Json info{{"trained", trained}, {"needsAi", nullptr}, {"aiSteps", Json::array()}};
    // An agentic automation needs the AI whatever the steps file says, so that file is not read;
    // trained is still reported.
    if (definition.is_object() && text_member(definition, "runStyle") == "agentic") {
        info["needsAi"] = true;
        return info;
    }
    const auto steps_file = read_automation_json(output_dir / "ai-steps.json");
    if (!steps_file || !steps_file->is_object()) return info;
    Json steps = Json::array();
    const auto listed = steps_file->find("steps");
    if (listed != steps_file->end() && listed->is_array()) {
        for (const Json& entry : *listed) {
            // The cap counts kept steps; blank entries and those of other types do not use it up.
            if (steps.size() >= kMaxSteps) break;
            std::string text = entry.is_string() ? entry.get<std::string>()
                               : entry.is_object() ? text_member(entry, "description")
                                                   : std::string();
            const std::string_view trimmed = trim(text);
            if (trimmed.empty()) continue;
            steps.push_back(std::string(truncate_utf8(trimmed, kMaxStepBytes)));
        }
    }
    const auto needs = steps_file->find("needsAi");
    // A boolean in the file wins over the list; without one, a non-empty list means true. This
    // must read steps before the next line moves them away.
    info["needsAi"] = needs != steps_file->end() && needs->is_boolean() ? needs->get<bool>() : !steps.empty();
    info["aiSteps"] = std::move(steps);
    return info;
}

// Both flags follow from their lists. "Summarise /etc/hosts" gives needsAi with the match
// "Summarise" and needsFullAccess with /etc/hosts.
Json prompt_hint(const Json& definition) {
    const std::string text = hint_text(definition);
    std::vector<std::string> matches;
    std::vector<std::string> access;
    ai_matches(text, matches);
    access_matches(text, access);
    return Json{{"needsAi", !matches.empty()},
                {"matches", string_list(matches)},
                {"needsFullAccess", !access.empty()},
                {"accessMatches", string_list(access)}};
}

}  // namespace telvoro
