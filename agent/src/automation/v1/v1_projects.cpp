/*
 * Reads v1 project folders and turns their loose text files into values the rest of the agent can
 * use. An import takes the full reading, which goes on past files it cannot read and collects them
 * for the caller to judge; the listing takes a lighter one, where such files count as empty.
 * Schedules, written as JSON or as free text, are brought to one shape with the mode never, daily
 * or weekly. The list route sends its answer a project at a time, so its memory does not grow with
 * the number of projects.
 */
#include "automation/v1/v1_projects.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "automation/context.h"
#include "base/files.h"
#include "base/json_pick.h"
#include "base/stop_flag.h"
#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// Bytes, not characters; longer names are cut by `v1_display_name`.
constexpr std::size_t kMaxDisplayNameBytes = 200;
// One listed project as text and as it is read: two texts of kMaxV1TextBytes
// that may be six times as long as JSON, the execution text, and the window.
constexpr std::size_t kV1ListedProjectMemory = 32 * kMaxV1TextBytes;

// Plain comparison, so a byte outside ASCII is simply not a digit, whatever the locale or the sign
// of char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number that fits 64 bits unsigned; none for anything else.
std::optional<std::uint64_t> decimal_u64(std::string_view text) {
    // Requiring digits throughout refuses "-5", "+5", " 5" and "7am". Leading zeros are fine: "07"
    // gives 7.
    if (text.empty() || !std::ranges::all_of(text, is_digit)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone may still be too many: 18446744073709551616, one more than 64 bits hold, is
    // refused here.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A side of an env line: trimmed, trailing commas off, one pair of quotes off.
std::string clean_env_side(std::string_view side) {
    // For example `"a b" ,` loses its comma, then the space before it, then the quotes, and gives
    // `a b`. Spaces inside the quotes stay.
    side = trim(side);
    while (!side.empty() && side.back() == ',') side.remove_suffix(1);
    // Needed a second time for a space that stood before the comma; with it left in place the
    // closing quote would not be the last character.
    side = trim(side);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (side.size() >= 2 && side.front() == '"' && side.back() == '"') side = side.substr(1, side.size() - 2);
    return std::string(side);
}

// The fallback for an env that is not a JSON object: shell-like lines such as `A=1` as well as
// lines of broken JSON such as `"A": "1",`. Lines holding just a brace, comments and lines without
// a separator are dropped. Repeated names are all kept, in order, and the import lets the later
// usable value win.
std::vector<NamedText> env_from_lines(std::string_view text) {
    std::vector<NamedText> out;
    for (const std::string_view raw : split(text, '\n')) {
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line == "{" || line == "}") continue;
        // The first of either sign splits the line, so a value may hold both: `A=b:c` gives the
        // name A and the value "b:c".
        const std::size_t at = line.find_first_of("=:");
        if (at == std::string_view::npos) continue;
        std::string name = clean_env_side(line.substr(0, at));
        // `export A=1` has "export A" as its left side, which becomes "A".
        if (name.starts_with("export ")) name = std::string(trim(std::string_view(name).substr(7)));
        if (name.empty()) continue;
        out.emplace_back(std::move(name), clean_env_side(line.substr(at + 1)));
    }
    return out;
}

// Bytes of a project file as a text: invalid UTF-8 replaced, trailing line
// ends removed, "null" read as empty.
std::string v1_text_of(std::string_view bytes) {
    std::string text = utf8_lossy(bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Only the test is trimmed; a text that is kept retains its leading blanks, and callers that
    // want them gone trim it themselves.
    if (trim(text) == "null") return {};
    return text;
}

// The description as an import keeps it: one too large for a text keeps its
// first bytes, the few past the cut telling where a character ends.
std::string read_kept_description(const fs::path& path, const ShownFiles& shown, V1Unreadables& unreadable) {
    const auto fd = shown.open(path);
    // One byte more than the limit is asked for, so that a text of exactly kMaxV1TextBytes can be
    // told from a longer one.
    auto bytes = fd ? read_all(fd->get(), kMaxV1TextBytes + 1) : Result<std::string>(std::unexpected(fd.error()));
    if (!bytes) {
        if (!v1_reads_as_empty(bytes.error())) unreadable.push_back({path, bytes.error()});
        return {};
    }
    if (bytes->size() <= kMaxV1TextBytes) return v1_text_of(*bytes);
    // The result is still a little over the description limit; the import makes the final cut when
    // it builds the definition.
    bytes->resize(kMaxV1DescriptionBytes + 4);
    return utf8_lossy(*bytes);
}

// --- schedules ---

Json never() { return Json{{"mode", "never"}}; }

// An empty `days` stands for every day. The minute is fixed at 0, so a v1 time such as 7:30
// becomes 7:00.
Json daily(const std::vector<int>& days, const std::vector<int>& hours) {
    return Json{{"mode", "daily"}, {"days", days}, {"hours", hours}, {"minute", 0}};
}

// Accepts 7, "7" and " +7 " alike. Gives none for 24, -1, 7.5 or "7:00", and the caller then
// passes over that entry.
std::optional<int> json_hour(const Json& value) {
    // Unsigned numbers come first because they also count as integers below, where one too large
    // for a signed 64-bit value would be misread.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n <= 23 ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= 0 && n <= 23 ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = trim(value.get_ref<const std::string&>());
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto n = decimal_u64(text);
    return n && *n <= 23 ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

// Days run from 0 for Sunday to 6 for Saturday. Names are matched by their first three letters in
// any case, so "Mon" and "monday" both give 1.
std::optional<int> json_day(const Json& value) {
    if (value.is_number_integer()) {
        // The range is checked before the remainder is taken: 7 becomes 0, a second way to write
        // Sunday, while 8 is refused and does not wrap round to 1.
        const bool small = value.is_number_unsigned() ? value.get<std::uint64_t>() < 8
                                                      : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() < 8;
        return small ? std::optional<int>(static_cast<int>(value.get<std::int64_t>() % 7)) : std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    static constexpr std::string_view kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
    const std::string lower = to_lower_ascii(trim(value.get_ref<const std::string&>()));
    for (int day = 0; day < 7; ++day) {
        if (lower.starts_with(kDays[day])) return day;
    }
    return std::nullopt;
}

// The sets sort the entries and drop repeats, so hours of [17, "9", 9] become [9, 17]. Entries
// that cannot be read are passed over. The result is always exact, so `approximate` stays false.
V1Schedule schedule_from_json(const Json& object) {
    // An explicit "never" wins over any hours and days that are still listed.
    if (object.value("executionMode", Json()) == Json("never")) return {never(), false};
    std::set<int> hours;
    if (const auto list = object.find("hours"); list != object.end() && list->is_array()) {
        for (const Json& item : *list) {
            if (const auto hour = json_hour(item)) hours.insert(*hour);
        }
    }
    if (hours.empty()) return {never(), false};
    const std::vector<int> hour_list(hours.begin(), hours.end());
    const auto list = object.find("days");
    // No days given means every day. That differs from days given of which none can be read, which
    // ends in "never" further down.
    if (list == object.end() || !list->is_array() || list->empty()) return {daily({}, hour_list), false};
    std::set<int> days;
    for (const Json& item : *list) {
        // One "all" is enough, wherever it stands in the list and whatever else is there.
        if (item.is_string() && to_lower_ascii(item.get_ref<const std::string&>()) == "all") {
            return {daily({}, hour_list), false};
        }
        if (const auto day = json_day(item)) days.insert(*day);
    }
    if (days.empty()) return {never(), false};
    // All seven days are written as the empty list, the same form as every day above.
    if (days.size() == 7) return {daily({}, hour_list), false};
    return {daily(std::vector<int>(days.begin(), days.end()), hour_list), false};
}

// A line feed stays inside a word: imported free text may hold one.
std::vector<std::string_view> words_of(std::string_view piece) {
    return split_words(piece, [](char c) { return c != '\n' && is_ascii_space(c); });
}

// The hour one "daily 7:00 am" piece names.
std::optional<int> free_text_hour(const std::vector<std::string_view>& words) {
    // Finds the first word that begins with a digit, so words between the kind and the time do no
    // harm. `front()` relies on `split_words` giving no empty words.
    const auto number_word = std::ranges::find_if(words, [](std::string_view w) { return is_digit(w.front()); });
    if (number_word == words.end()) return std::nullopt;
    // Takes what stands before the colon, or the whole word if there is none. "7:00" gives 7;
    // "7am" written as one word is not a number and names no hour.
    const auto number = decimal_u64(number_word->substr(0, number_word->find(':')));
    if (!number) return std::nullopt;
    for (const std::string_view word : words) {
        const std::string lower = to_lower_ascii(word);
        if (lower != "am" && lower != "pm") continue;
        if (*number < 1 || *number > 12) return std::nullopt;
        // The remainder turns 12 into 0 before the half day is added: 12 am gives 0, 12 pm gives
        // 12 and 7 pm gives 19.
        return static_cast<int>(*number % 12) + (lower == "pm" ? 12 : 0);
    }
    // Without a separate "am" or "pm" word the number is read on the 24-hour clock.
    if (*number > 23) return std::nullopt;
    return static_cast<int>(*number);
}

// Reads pieces parted by commas or line ends, each beginning with "daily" or "weekly". "daily 7:00
// am, weekly 5 pm" gives the daily hour 7 and the weekly hour 17, which come out as daily at 7 and
// 17, marked approximate. Pieces of another kind or without an hour are passed over.
V1Schedule schedule_from_free_text(std::string_view text) {
    std::set<int> daily_hours;
    std::set<int> weekly_hours;
    std::string pieces_text(text);
    std::ranges::replace(pieces_text, '\n', ',');
    for (const std::string_view piece : split(pieces_text, ',')) {
        const auto words = words_of(piece);
        if (words.empty()) continue;
        const std::string kind = to_lower_ascii(words.front());
        if (kind != "daily" && kind != "weekly") continue;
        const auto hour = free_text_hour(words);
        if (!hour) continue;
        (kind == "daily" ? daily_hours : weekly_hours).insert(*hour);
    }
    if (!daily_hours.empty()) {
        // A schedule has a single mode, so weekly hours next to daily ones are run every day. The
        // flag records that this is more often than the text said, and must be set before the sets
        // are merged.
        const bool approximate = !weekly_hours.empty();
        daily_hours.insert(weekly_hours.begin(), weekly_hours.end());
        return {daily({}, std::vector<int>(daily_hours.begin(), daily_hours.end())), approximate};
    }
    if (!weekly_hours.empty()) {
        // Weekly hours alone run on day 6, which is Saturday in the numbering of `json_day`; a
        // weekday named in the text is not looked at.
        return {Json{{"mode", "weekly"},
                     {"days", {6}},
                     {"hours", std::vector<int>(weekly_hours.begin(), weekly_hours.end())},
                     {"minute", 0}},
                false};
    }
    return {never(), false};
}

// What the list shows of a project: no prompts, and of its pending messages
// only how many there are, so a project costs its few texts whatever its
// folders hold.
V1Project read_listed_project(std::string id, const fs::path& folder, const ShownFiles& any,
                              std::size_t& pending_messages, const std::stop_token& stop) {
    // No list of unreadable files is passed on from here, so a file that cannot be read shows as
    // an empty member and the project still appears.
    const ShownFiles shown = any.within(folder);
    V1Project project;
    project.id = std::move(id);
    project.folder = folder;
    const auto trimmed = [&](std::string_view file) {
        const std::string whole = read_v1_text(folder / file, shown);
        return std::string(trim(whole));
    };
    project.name = trimmed("projectname.txt");
    project.description = read_v1_text(folder / "projectdescription.txt", shown);
    project.agent_type = trimmed("agenttype.txt");
    project.execution = read_v1_text(folder / "execution.txt", shown);
    project.messaging = trimmed("messaging.txt");
    project.active = is_v1_project_active(folder, shown);
    project.imported_as = read_v1_import_marker(folder, shown);
    pending_messages = count_v1_messages(folder, any, stop);
    // Opened just to learn whether it can be; none of it is read.
    project.has_execution_js = shown.open(folder / "output" / "execution.js").has_value();
    return project;
}

// Gives the schedule without its `approximate` flag, so the list does not show when free text was
// only roughly matched.
Json project_summary(const V1Project& project, std::size_t pending_messages) {
    return Json{{"id", project.id},
                {"name", v1_display_name(project)},
                {"description", project.description},
                {"active", project.active},
                {"schedule", v1_schedule_from_execution(project.execution).schedule},
                {"agentType", normalize_v1_agent_type(project.agent_type)},
                {"messaging", project.messaging},
                {"hasExecutionJs", project.has_execution_js},
                {"imported", project.imported_as.has_value()},
                {"importedAs", project.imported_as ? Json(*project.imported_as) : Json(nullptr)},
                {"pendingMessages", pending_messages}};
}

}  // namespace

// The import tests prompt names again with `is_entry_name` and the extras ". ", which allows the
// same names. A character allowed here but not there would make such prompts vanish on import.
bool is_v1_agent_prompt_name(std::string_view name) {
    return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-' || c == '.' ||
               c == ' ';
    });
}

// Separates "nothing usable here" from "something is here that we failed to read". The listed
// errors (missing, too large, not a regular file) let the import go on with an empty value.
// Anything else, such as a denied permission or an error without a system number, counts as
// unreadable and stops the import.
bool v1_reads_as_empty(const Error& error) {
    switch (error.sys_errno) {
        case ENOENT:
        case ENOTDIR:
        case EFBIG:
        // What the one reader says of anything but a regular file.
        case EISDIR:
        case EINVAL:
        case ENXIO:
        case ENODEV:
            return true;
        default:
            return false;
    }
}

// Neither link error counts as empty in `v1_reads_as_empty`, so such a link stops an import and
// these words tell the owner why.
std::string v1_error_words(const Error& error) {
    if (error.sys_errno == EXDEV) return "it is a link that leads out of the project folder";
    if (error.sys_errno == ELOOP) return "it is a link that is not followed";
    return shown_error_words(error);
}

// A passing name is a single path component: without '/' and '.' it can be neither a path nor
// "..". Callers rely on this when they append it to the projects folder. A folder called "logs" is
// not taken for a project.
bool is_v1_project_name(std::string_view name) {
    return !name.empty() && name.size() <= 64 && name != "logs" && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
    });
}

// With `unreadable` null, a failed read looks the same as an empty file. A caller that must know
// the difference has to pass a list and look at it afterwards.
std::string read_v1_text(const fs::path& path, const ShownFiles& shown, std::size_t max_bytes,
                         V1Unreadables* unreadable) {
    const auto bytes = shown.read(path, max_bytes);
    if (!bytes) {
        if (unreadable != nullptr && !v1_reads_as_empty(bytes.error())) unreadable->push_back({path, bytes.error()});
        return {};
    }
    return v1_text_of(*bytes);
}

// A JSON object is taken member by member; any other text goes through the line reader.
std::vector<NamedText> parse_v1_env(std::string_view text) {
    text = trim(text);
    const auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return env_from_lines(text);
    std::vector<NamedText> out;
    for (const auto& [name, value] : parsed->items()) {
        if (value.is_string()) {
            out.emplace_back(name, value.get<std::string>());
        } else {
            // Other values are kept as their JSON text, so 5 becomes "5" and true becomes "true".
            // A null becomes an empty text, which the import skips if the name is secret-like.
            out.emplace_back(name, value.is_null() ? std::string() : to_wire_json(value));
        }
    }
    return out;
}

// Does not stop at a file it cannot read, so the caller must look at `unreadable` before using the
// rest. The import reports the first entry, so the order of the reads below decides which file the
// owner is told about.
V1Project read_v1_project(std::string id, const fs::path& folder, const ShownFiles& any) {
    const ShownFiles shown = any.within(folder);
    V1Project project;
    const auto text = [&](std::string_view file) {
        return read_v1_text(folder / file, shown, kMaxV1TextBytes, &project.unreadable);
    };
    const auto trimmed = [&](std::string_view file) {
        const std::string whole = text(file);
        return std::string(trim(whole));
    };
    project.id = std::move(id);
    project.folder = folder;
    const std::string name = text("projectname.txt");
    project.name = std::string(trim(name));
    project.description = read_kept_description(folder / "projectdescription.txt", shown, project.unreadable);
    project.prompt = text("prompt");
    project.agent_type = trimmed("agenttype.txt");
    project.env = parse_v1_env(trimmed("env"));
    project.execution = text("execution.txt");
    project.messaging = trimmed("messaging.txt");
    project.model_setup = text("modelSetup");
    // Off unless the file says exactly "true", the reverse of `active`, which is on unless its
    // file says "false".
    project.display_in_portal = trimmed("displayInPortal") == "true";
    project.active = is_v1_project_active(folder, shown, &project.unreadable);
    project.imported_as = read_v1_import_marker(folder, shown, &project.unreadable);
    project.agent_prompts = read_v1_agent_prompts(folder, any, project.unreadable);
    // Only opened at this point; the import reads the bytes later, when it copies the program.
    const auto program = shown.open(folder / "output" / "execution.js");
    project.has_execution_js = program.has_value();
    if (!program && !v1_reads_as_empty(program.error())) {
        project.unreadable.push_back({folder / "output" / "execution.js", program.error()});
    }
    return project;
}

// A project with the id "abc" and no name is shown as "v1 abc".
std::string v1_display_name(const V1Project& project) {
    if (project.name.empty()) return fmt::format("v1 {}", project.id);
    return std::string(truncate_utf8(project.name, kMaxDisplayNameBytes));
}

// Tries JSON first and falls back to free text when the text does not parse. A blank text means
// the project has no schedule and gives "never".
V1Schedule v1_schedule_from_execution(std::string_view execution) {
    const std::string_view text = trim(execution);
    if (text.empty()) return {never(), false};
    // Only the members a schedule is made of are built, whatever else the text holds.
    if (const auto parsed = pick_json_members(text, {{"executionMode"},
                                                     JsonPath({"hours"}, JsonKeep::Items),
                                                     JsonPath({"days"}, JsonKeep::Items)})) {
        return schedule_from_json(*parsed);
    }
    return schedule_from_free_text(text);
}

// The match is exact, so "Multi" or an empty text becomes "single".
std::string normalize_v1_agent_type(std::string_view text) {
    if (text == "single" || text == "multi" || text == "executor") return std::string(text);
    return "single";
}

// A missing, empty or unreadable file means active. The import switches a project off by writing
// "false" and a line end, which the trimming removes.
bool is_v1_project_active(const fs::path& folder, const ShownFiles& shown, V1Unreadables* unreadable) {
    const std::string text = read_v1_text(folder / "active.txt", shown.within(folder), kMaxV1TextBytes, unreadable);
    return trim(text) != "false";
}

// The marker's text is the id of the automation made from the project, and the import quotes it
// when it refuses a second run. An empty or blank file counts as not imported.
std::optional<std::string> read_v1_import_marker(const fs::path& folder, const ShownFiles& shown,
                                                 V1Unreadables* unreadable) {
    const std::string text =
        read_v1_text(folder / "imported_v2.txt", shown.within(folder), kMaxV1TextBytes, unreadable);
    // `marker` points into `text`, so `text` has to outlive it and the result is copied out.
    const std::string_view marker = trim(text);
    if (marker.empty()) return std::nullopt;
    return std::string(marker);
}

// Decides whether an imported env value goes to the secret store or into the plain variables, so a
// name missed here leaves its value readable in the definition. The parts match anywhere and in
// any case: "my_token_2" is secret-like.
bool is_secret_like_name(std::string_view name) {
    std::string upper(name);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    static constexpr std::string_view kParts[] = {"WEBHOOK", "TOKEN",  "SECRET", "PASSWORD",
                                                  "PASSWD",  "APIKEY", "API_KEY"};
    for (const std::string_view part : kParts) {
        if (upper.find(part) != std::string::npos) return true;
    }
    // "KEY" is matched more narrowly, as the whole name or as the ending "_KEY", so that
    // "KEYBOARD" stays an ordinary variable.
    return upper.ends_with("_KEY") || upper == "KEY" || upper.starts_with("TWITTER_");
}

JsonAnswer list_v1_projects_route(const AutomationContext& context) {
    // Having no v1 folder is a normal state and gives an empty list, not an error.
    if (!context.v1_dir) return JsonAnswer{200, Json{{"folder", nullptr}, {"projects", Json::array()}}};
    // The answer can be hundreds of megabytes (a description of NUL bytes is
    // six times its size as JSON): it is written a project at a time, each
    // making walking the folder anew with a window of names, as the home's
    // owner, and ending at the host's stop.
    std::string head = R"({"folder":)";
    // The head is put together by hand, so the path has to be escaped here; a quote or backslash
    // in it would otherwise break the JSON.
    append_json_string(head, utf8_lossy(context.v1_dir->string()));
    head += R"(,"projects":[)";
    JsonAnswer answer;
    answer.memory = kV1ListedProjectMemory;
    // Everything is captured by value, because the pieces are made after this function has
    // returned.
    answer.pieces = [projects = *context.v1_dir / "projects", head = std::move(head),
                     shown = shown_files_of(*context.host), stop = context.host->work_stop.get_token()] {
        // Created inside the function, so each making starts again at the first project. The
        // shared pointer lets copies of the inner function move one and the same walk forward.
        auto walk = std::make_shared<V1ProjectWalk>(projects, shown, stop);
        return json_list_pieces(
            head,
            [walk, shown, stop]() -> std::optional<std::string> {
                auto entry = walk->next();
                // The stop is checked again after the walk has given an entry, so no further
                // project is read once the host is ending.
                if (!entry || work_ended(stop)) return std::nullopt;
                std::size_t pending = 0;
                const V1Project project = read_listed_project(entry->id, entry->folder, shown, pending, stop);
                return to_wire_json(project_summary(project, pending));
            },
            "]}");
    };
    return answer;
}

}  // namespace telvoro
