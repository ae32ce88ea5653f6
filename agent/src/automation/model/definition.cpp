/*
 * Turns the JSON a client sends for an automation into a complete record with defaults filled in,
 * or refuses it with the first error met. Small field readers take one member each from the sent
 * object and return either a value or an ApiError. The check functions run them in a fixed order
 * and write into a separate result that began as a copy of what was sent, so members without a
 * check pass through as they came. Further helpers carry settings over from an earlier record,
 * tell whether a record asks for full access, and choose the command line tool to use by default.
 */
#include "automation/model/definition.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "sessions/tools/cli_tools.h"
#include "automation/model/ids.h"
#include "automation/model/schedule.h"
#include "base/json.h"
#include "base/text.h"
#include "host/cli_search_path.h"

namespace telvoro {

namespace {

using Refusal = std::unexpected<ApiError>;

// The order counts: default_cli tries the tools from left to right, so an earlier one wins when
// several qualify.
constexpr std::array<std::string_view, 3> kTools = {"claude", "gemini", "codex"};
// Compared after trimming and with exact case. The empty string is accepted too, but by
// read_permissions, not by this list.
constexpr std::array<std::string_view, 5> kPermissionModes = {"default", "acceptEdits", "plan", "dontAsk",
                                                              "bypassPermissions"};
// Entries in one agentPrompts or variables object; exactly 100 still pass.
constexpr std::size_t kMaxNamedTexts = 100;
// Bytes, not characters, and counted for each entry on its own. The main prompt has the same
// limit.
constexpr std::size_t kMaxTextValue = 65536;

// The std::unexpected it returns converts to an std::expected of whatever value type, so each
// reader can return it directly.
Refusal refuse(std::string message) { return Refusal(bad_request(std::move(message))); }

// Treats an explicit null like an absent member. Where the two must differ, as for maxTurns and
// the models, the caller looks at the pointer itself.
bool missing_or_null(const Json* value) { return value == nullptr || value->is_null(); }

// Missing or null gives empty text, so callers can't tell that from a sent "". The limit counts
// bytes and is inclusive, and nothing is trimmed here.
std::expected<std::string, ApiError> text_field(const Json& object, std::string_view key, std::size_t limit) {
    const Json* value = json_member(object, key);
    if (missing_or_null(value)) return std::string();
    if (!value->is_string()) return refuse(fmt::format("{} must be text", key));
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() > limit) return refuse(fmt::format("{} is too long", key));
    return text;
}

// The prefix only changes the message, so that a nested member is reported as
// "notifications.push"; the lookup uses the bare key. There is no conversion: 0, 1 and "true" are
// refused.
std::expected<bool, ApiError> bool_field(const Json& object, std::string_view key, bool fallback,
                                         std::string_view shown_prefix = "") {
    const Json* value = json_member(object, key);
    if (missing_or_null(value)) return fallback;
    if (!value->is_boolean()) return refuse(fmt::format("{}{} must be true or false", shown_prefix, key));
    return value->get<bool>();
}

// Whole numbers only: 1.0 and 1e2 are refused like text.
std::expected<std::optional<std::int64_t>, ApiError> number_field(const Json& object, std::string_view key,
                                                                  std::int64_t limit) {
    const Json* value = json_member(object, key);
    if (missing_or_null(value)) return std::nullopt;
    // Compared as unsigned before the cast, so a huge value can't wrap into the allowed range.
    // With limit 1440, 1 and 1440 pass while 0 and 1441 fall through to the refusal.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= static_cast<std::uint64_t>(limit) &&
        value->get<std::uint64_t>() >= 1) {
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    }
    // Catches whole numbers stored as signed. Negative ones fail the lower bound, and so does an
    // unsigned value too big for int64, which turns negative in the conversion.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 1 && value->get<std::int64_t>() <= limit) {
        return value->get<std::int64_t>();
    }
    return refuse(fmt::format("{} must be a number 1-{}", key, limit));
}

// Text fields whose empty value stands for a default, checked against a word list.
std::expected<std::string, ApiError> choice_field(const Json& object, std::string_view key, std::string_view empty,
                                                  std::initializer_list<std::string_view> allowed,
                                                  std::string_view message) {
    // A word longer than 20 bytes is refused as too long, before the list is looked at.
    auto text = text_field(object, key, 20);
    if (!text) return std::unexpected(text.error());
    // The default is returned without being checked against the allowed words, so a caller whose
    // default comes from outside must check it itself.
    if (text->empty()) return std::string(empty);
    if (std::ranges::find(allowed, *text) == allowed.end()) return refuse(std::string(message));
    return *text;
}

// ASCII only, 1 to 100 bytes. A leading '-' is refused, so a name can't look like a command line
// option; inside the name it is fine.
bool is_model_name(std::string_view name) {
    static constexpr std::string_view kExtra = "._:/@[]-";
    return !name.empty() && name.size() <= 100 && name.front() != '-' && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kExtra.find(c) != std::string_view::npos;
    });
}

// The extra characters are allowed in all positions, the first included.
bool is_named_text_name(std::string_view name, std::string_view extra) {
    return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               extra.find(c) != std::string_view::npos;
    });
}

// Reads an object of names and texts into a new one whose values are all strings. One bad entry
// refuses the whole object; missing or null gives an empty one.
std::expected<Json, ApiError> named_texts(const Json& object, std::string_view key, std::string_view extra) {
    const Json* value = json_member(object, key);
    Json out = Json::object();
    if (missing_or_null(value)) return out;
    if (!value->is_object()) return refuse(fmt::format("{} must be an object", key));
    if (value->size() > kMaxNamedTexts) return refuse(fmt::format("{}: at most {} entries", key, kMaxNamedTexts));
    for (const auto& [name, item] : value->items()) {
        if (!is_named_text_name(name, extra)) return refuse(fmt::format("{}: \"{}\" is not a valid name", key, name));
        std::string text;
        if (item.is_string()) {
            text = item.get<std::string>();
        } else if (item.is_boolean() || item.is_number()) {
            // A boolean or number is kept as its JSON text, so true becomes "true". Null, arrays
            // and objects are refused below.
            text = to_wire_json(item);
        } else {
            return refuse(fmt::format("{}.{} must be text", key, name));
        }
        if (text.size() > kMaxTextValue) return refuse(fmt::format("{}.{} is too long", key, name));
        out[name] = std::move(text);
    }
    return out;
}

// An absent training or execution model takes the value of model, but one sent as null or "" stays
// null. With model "a" and trainingModel "", the result is "a", null and "a" for executionModel.
std::expected<void, ApiError> read_models(const Json& body, Json& out) {
    for (const char* key : {"model", "trainingModel", "executionModel"}) {
        const Json* value = json_member(body, key);
        if (value == nullptr) {
            // Always set, because the loop at the end copies it. The other two are left out here
            // so that the loop can see they were not sent.
            if (std::string_view(key) == "model") out[key] = nullptr;
            continue;
        }
        if (value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty())) {
            out[key] = nullptr;
        } else if (value->is_string() && is_model_name(value->get_ref<const std::string&>())) {
            out[key] = *value;
        } else {
            return refuse(fmt::format("{} is not a valid model name", key));
        }
    }
    for (const char* key : {"trainingModel", "executionModel"}) {
        // The result started as a copy of the sent object, so a key is lacking here only if it was
        // not sent.
        if (!out.contains(key)) out[key] = out["model"];
    }
    return {};
}

// Needs the tool already checked, since the list of permitted executables depends on it.
std::expected<void, ApiError> read_executable(const Json& body, const std::string& cli, const ToolChoices& tools,
                                              Json& out) {
    const Json* value = json_member(body, "executable");
    if (missing_or_null(value) || (value->is_string() && value->get_ref<const std::string&>().empty())) {
        out["executable"] = nullptr;
        return {};
    }
    if (!value->is_string()) return refuse("executable must be text or null");
    // Without a lookup function the list is empty, so each non-empty executable is refused. The
    // match is on the exact text, with no path normalisation.
    const std::vector<std::string> found = tools.executables ? tools.executables(cli) : std::vector<std::string>{};
    if (std::ranges::find(found, value->get_ref<const std::string&>()) == found.end()) {
        return Refusal(ApiError{400, "executable_not_allowed",
                                fmt::format("executable is not one of the {} executables found on this device", cli)});
    }
    out["executable"] = *value;
    return {};
}

// Settles permissionMode and access together, because the default of access depends on whether a
// mode was sent.
std::expected<void, ApiError> read_permissions(const Json& body, Json& out) {
    const Json* mode = json_member(body, "permissionMode");
    if (missing_or_null(mode)) {
        // Only a missing or null mode gets this default; a sent "" or blank text is stored as "".
        out["permissionMode"] = "acceptEdits";
    } else {
        const std::string_view trimmed = mode->is_string() ? trim(mode->get_ref<const std::string&>()) : "";
        if (!mode->is_string() ||
            (!trimmed.empty() && std::ranges::find(kPermissionModes, trimmed) == kPermissionModes.end())) {
            return refuse("permissionMode must be \"\", default, acceptEdits, plan, dontAsk or bypassPermissions");
        }
        out["permissionMode"] = std::string(trimmed);
    }
    const Json* access = json_member(body, "access");
    if (!missing_or_null(access)) {
        // Anything but the text "full", whatever its type, falls back to the narrower "project"
        // instead of being refused.
        const bool full = access->is_string() && trim(access->get_ref<const std::string&>()) == "full";
        out["access"] = full ? "full" : "project";
    } else if (missing_or_null(mode)) {
        out["access"] = "project";
    } else {
        // The result may still hold an access of null copied from the request, so it is removed
        // rather than just not set.
        out.erase("access");  // the permission mode alone decides
    }
    return {};
}

std::expected<void, ApiError> read_notifications(const Json& body, Json& out) {
    const Json* value = json_member(body, "notifications");
    // Works on a copy, so that members not checked here are kept while push and email are filled
    // in.
    Json notifications = missing_or_null(value) ? Json::object() : *value;
    if (!notifications.is_object()) return refuse("notifications must be an object");
    auto push = bool_field(notifications, "push", true, "notifications.");
    if (!push) return std::unexpected(push.error());
    auto email = bool_field(notifications, "email", false, "notifications.");
    if (!email) return std::unexpected(email.error());
    notifications["push"] = *push;
    notifications["email"] = *email;
    for (const char* key : {"slack", "webhook"}) {
        const Json* channel = json_member(notifications, key);
        // Null and false both mean the channel is off and stay in the record as they were sent.
        if (missing_or_null(channel) || *channel == Json(false)) continue;
        // The record holds only the name of a secret. Text in place of the object, such as a plain
        // URL, leaves this pointer null and is refused.
        const Json* secret = channel->is_object() ? json_member(*channel, "secret") : nullptr;
        if (secret == nullptr || !secret->is_string() || !is_valid_secret_name(secret->get_ref<const std::string&>())) {
            return refuse(fmt::format(
                "notifications.{} must be {{\"secret\": \"<NAME of an automation secret>\"}} or null", key));
        }
    }
    out["notifications"] = std::move(notifications);
    return {};
}

// Steps in the order the refusals must come.
std::expected<void, ApiError> check_definition(const Json& body, const ToolChoices& tools, Json& out) {
    // The 200 byte limit applies before trimming, so surrounding blanks count towards it.
    auto name = text_field(body, "name", 200);
    if (!name) return std::unexpected(name.error());
    if (trim(*name).empty()) return refuse("name is required");
    out["name"] = std::string(trim(*name));
    auto description = text_field(body, "description", 4000);
    if (!description) return std::unexpected(description.error());
    out["description"] = *description;
    auto enabled = bool_field(body, "enabled", true);
    if (!enabled) return std::unexpected(enabled.error());
    out["enabled"] = *enabled;
    auto storage = choice_field(body, "storage", "device", {"device", "backend"}, "storage must be device or backend");
    if (!storage) return std::unexpected(storage.error());
    out["storage"] = *storage;
    auto cli = choice_field(body, "cli", tools.default_cli, {"claude", "gemini", "codex"},
                            "cli must be claude, gemini or codex");
    if (!cli) return std::unexpected(cli.error());
    // Looks superfluous after choice_field, but an empty cli takes tools.default_cli, which was
    // not checked there.
    if (std::ranges::find(kTools, *cli) == kTools.end()) return refuse("cli must be claude, gemini or codex");
    out["cli"] = *cli;
    if (auto done = read_executable(body, *cli, tools, out); !done) return done;
    if (auto done = read_models(body, out); !done) return done;
    if (auto done = read_permissions(body, out); !done) return done;
    auto timeout = number_field(body, "timeoutMin", 1440);
    if (!timeout) return std::unexpected(timeout.error());
    out["timeoutMin"] = timeout->value_or(30);
    const Json* turns_value = json_member(body, "maxTurns");
    auto turns = number_field(body, "maxTurns", 1000);
    if (!turns) return std::unexpected(turns.error());
    // Three cases: a number is kept, an explicit null stays null, and an absent member becomes 40.
    // number_field gives no value for both of the last two, hence the look at the pointer.
    out["maxTurns"] = *turns ? Json(**turns) : turns_value != nullptr ? Json(nullptr) : Json(40);
    auto style = choice_field(body, "runStyle", "replay", {"agentic", "replay"}, "runStyle must be agentic or replay");
    if (!style) return std::unexpected(style.error());
    out["runStyle"] = *style;
    auto type = choice_field(body, "agentType", "single", {"single", "multi", "executor"},
                             "agentType must be single, multi or executor");
    if (!type) return std::unexpected(type.error());
    out["agentType"] = *type;
    auto prompt = text_field(body, "prompt", kMaxTextValue);
    if (!prompt) return std::unexpected(prompt.error());
    out["prompt"] = *prompt;
    // Agent names may contain spaces and dots; variable names below may contain dots but no
    // spaces.
    auto prompts = named_texts(body, "agentPrompts", " .");
    if (!prompts) return std::unexpected(prompts.error());
    out["agentPrompts"] = std::move(*prompts);
    auto variables = named_texts(body, "variables", ".");
    if (!variables) return std::unexpected(variables.error());
    out["variables"] = std::move(*variables);
    // A schedule that parses is stored as it was sent, since the result already holds the copy;
    // the parsed form is used only for the check.
    const Json* schedule = json_member(body, "schedule");
    if (missing_or_null(schedule)) {
        out["schedule"] = Json{{"mode", "never"}};
    } else if (auto parsed = parse_schedule(*schedule); !parsed) {
        return refuse(parsed.error().message);
    }
    if (auto done = read_notifications(body, out); !done) return done;
    auto portal = bool_field(body, "displayInPortal", false);
    if (!portal) return std::unexpected(portal.error());
    out["displayInPortal"] = *portal;
    return {};
}

}  // namespace

// The result is returned only when all checks pass; on a refusal the half-filled one is dropped.
std::expected<Json, ApiError> parse_automation_definition(const Json& body, const ToolChoices& tools) {
    if (!body.is_object()) return refuse("the body must be a JSON object");
    Json sent = body;
    // Dropped without an error, so a client may send back a whole record it has read, but can't
    // set these members itself.
    for (const char* key : {"id", "rev", "createdBy", "createdAt", "updatedAt", "updatedBy", "enc", "encrypted",
                            "execution", "promptHint"}) {
        sent.erase(key);
    }
    // Checked against what was sent while the result fills in: some rules look
    // at whether a member was sent at all.
    Json out = sent;
    if (auto done = check_definition(sent, tools, out); !done) return std::unexpected(done.error());
    return out;
}

// Fills runStyle and access from the earlier record where the new definition leaves them unset. It
// has to come before parse_automation_definition, which always sets runStyle and would leave no
// gap for the old style.
Json carry_over_settings(Json definition, const Json* previous) {
    if (!definition.is_object() || previous == nullptr || !previous->is_object()) return definition;
    const Json* style = json_member(definition, "runStyle");
    const Json* old_style = json_member(*previous, "runStyle");
    // Missing, null, empty and non-text values all count as unset.
    const bool style_unset = style == nullptr || !style->is_string() || style->get_ref<const std::string&>().empty();
    if (style_unset && old_style != nullptr && old_style->is_string() && !old_style->get_ref<const std::string&>().empty()) {
        definition["runStyle"] = *old_style;
    }
    const Json* old_access = json_member(*previous, "access");
    if (missing_or_null(json_member(definition, "access")) && old_access != nullptr && old_access->is_string()) {
        definition["access"] = *old_access;
    }
    return definition;
}

// A non-null access decides alone: "project" gives false even beside bypassPermissions. Only
// without it does the mode count, and then dontAsk and bypassPermissions mean full access.
bool wants_full_access(const Json& record) {
    if (!record.is_object()) return false;
    const Json* access = json_member(record, "access");
    if (!missing_or_null(access)) return access->is_string() && trim(access->get_ref<const std::string&>()) == "full";
    const Json* mode = json_member(record, "permissionMode");
    if (mode == nullptr || !mode->is_string()) return false;
    const std::string_view trimmed = trim(mode->get_ref<const std::string&>());
    return trimmed == "dontAsk" || trimmed == "bypassPermissions";
}

// Empty text means a normal run. The match is exact, so "Train" or " train" gives Invalid.
RunKind parse_run_kind(std::string_view text) {
    if (text.empty() || text == "execute") return RunKind::Execute;
    if (text == "train") return RunKind::Train;
    return RunKind::Invalid;
}

// The fallback applies only when the member is absent, and is returned untrimmed. A member sent as
// null, blank or non-text gives no value: "  x " becomes "x", while "  " becomes none.
std::optional<std::string> trimmed_text_or(const Json* value, std::optional<std::string> fallback) {
    if (value == nullptr) return fallback;
    if (!value->is_string()) return std::nullopt;
    const std::string_view trimmed = trim(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Two passes, so a ready tool beats one that is merely found on the device. If claude is found but
// not ready and gemini is ready, the answer is gemini.
std::string default_cli(const std::function<bool(std::string_view cli)>& ready, const ToolSearchDirs& dirs) {
    for (const std::string_view tool : kTools) {
        // An empty function is allowed and skips this pass in effect.
        if (ready && ready(tool)) return std::string(tool);
    }
    for (const std::string_view tool : kTools) {
        const auto parsed = parse_ai_cli(tool);
        if (parsed && !list_cli_candidates(dirs, *parsed).empty()) return std::string(tool);
    }
    // The result is never empty, even when no tool was found, so it doesn't prove that claude is
    // installed.
    return "claude";
}

}  // namespace telvoro
