/*
 * Turns the JSON text of a start request into typed optional fields, checking types and ranges but
 * not meaning: a relative program or a zero width passes here and is left to the holder. After the
 * parse, one reader per member looks at the same object. A missing or null member leaves its field
 * empty, a wrong type gives an error naming the member, and a good value is stored as the last
 * step. The first error in list order is returned instead of the spec.
 */
#include "sessions/hold_spec.h"

#include <fmt/format.h>

#include "base/json.h"

namespace telvoro {

namespace {

std::string member_error(std::string_view key, std::string_view expected) {
    return fmt::format("member \"{}\": expected {}", key, expected);
}

// Each reader leaves the field empty when the member is missing or null.
Status read_text(const Json& hold, std::string_view key, std::optional<std::string>& field) {
    const auto it = hold.find(key);
    if (it == hold.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(member_error(key, "a string"));
    field = it->get<std::string>();
    return {};
}

// An empty list is stored as an empty vector, which stays distinct from a missing member.
Status read_texts(const Json& hold, std::string_view key,
                  std::optional<std::vector<std::string>>& field) {
    const auto it = hold.find(key);
    if (it == hold.end() || it->is_null()) return {};
    if (!it->is_array()) return fail(member_error(key, "a list of strings"));
    // Gathered locally, so a bad element halfway, as in ["a", 1], leaves the field untouched.
    std::vector<std::string> texts;
    for (const Json& element : *it) {
        if (!element.is_string()) return fail(member_error(key, "a list of strings"));
        texts.push_back(element.get<std::string>());
    }
    field = std::move(texts);
    return {};
}

// [[name, value], ...] in the given order; a name may come more than once,
// and the holder keeps them as given.
Status read_env_pairs(const Json& hold, std::string_view key, std::optional<std::vector<EnvPair>>& field) {
    const auto it = hold.find(key);
    if (it == hold.end() || it->is_null()) return {};
    const std::string expected = member_error(key, "a list of [name, value] string pairs");
    if (!it->is_array()) return fail(expected);
    std::vector<EnvPair> pairs;
    for (const Json& pair : *it) {
        // The size is tested before the indexing, because reading a const JSON array past its end
        // is undefined.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return fail(expected);
        }
        pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    field = std::move(pairs);
    return {};
}

Status read_u16(const Json& hold, std::string_view key, std::optional<std::uint16_t>& field) {
    const auto it = hold.find(key);
    if (it == hold.end() || it->is_null()) return {};
    // The parser keeps whole numbers without a minus sign as unsigned, so -1 and 80.0 fail the
    // first test. 65535 passes; 65536 is refused before the cast could wrap it to 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) {
        return fail(member_error(key, "an unsigned 16-bit integer"));
    }
    field = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    return {};
}

Status read_bool(const Json& hold, std::string_view key, std::optional<bool>& field) {
    const auto it = hold.find(key);
    if (it == hold.end() || it->is_null()) return {};
    if (!it->is_boolean()) return fail(member_error(key, "a boolean"));
    field = it->get<bool>();
    return {};
}

template <class Id>
bool read_id(const Json& object, const char* key, Id& id) {
    const auto it = object.find(key);
    // 0xFFFFFFFF is refused because as a uid_t or gid_t it equals -1, which calls such as
    // setresuid take as "leave unchanged". Unlike in the readers above, a missing or null member
    // is a failure here.
    if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() >= 0xFFFFFFFFu) return false;
    id = static_cast<Id>(it->get<std::uint64_t>());
    return true;
}

Status read_owner(const Json& hold, std::string_view key, std::optional<HomeOwner>& field) {
    const auto it = hold.find(key);
    if (it == hold.end() || it->is_null()) return {};
    const std::string expected = member_error(key, "an object of uid, gid, groups, home and user");
    if (!it->is_object()) return fail(expected);
    HomeOwner owner;
    if (!read_id(*it, "uid", owner.uid) || !read_id(*it, "gid", owner.gid)) return fail(expected);
    const auto groups = it->find("groups");
    if (groups == it->end() || !groups->is_array()) return fail(expected);
    for (const Json& group : *groups) {
        gid_t gid = 0;
        // read_id looks a member up by name, so the bare element is wrapped in a one-member object
        // to get the same range check.
        if (!read_id(Json{{"g", group}}, "g", gid)) return fail(expected);
        owner.groups.push_back(gid);
    }
    const auto home = it->find("home");
    const auto user = it->find("user");
    if (home == it->end() || !home->is_string() || user == it->end() || !user->is_string()) return fail(expected);
    owner.home = home->get<std::string>();
    owner.user = user->get<std::string>();
    field = std::move(owner);
    return {};
}

}  // namespace

Result<HoldSpec> parse_hold_spec(std::string_view text) {
    auto parsed = parse_json(text, {.reject_duplicate_keys = true});
    if (!parsed) return std::unexpected(parsed.error());
    const Json& json = *parsed;
    // find() gives end() on anything but an object, so without this test the text [] would pass as
    // a spec with no members set.
    if (!json.is_object()) return fail("not a JSON object");
    HoldSpec hold;
    // The list is built before the loop starts, so all readers have run by then, left to right.
    // With both "args" and "cols" wrong, the error names "args".
    for (Status read : {read_text(json, "program", hold.program), read_texts(json, "args", hold.args),
                        read_text(json, "cwd", hold.cwd), read_env_pairs(json, "env", hold.env),
                        read_u16(json, "cols", hold.cols), read_u16(json, "rows", hold.rows),
                        read_text(json, "sessionId", hold.session_id), read_text(json, "cli", hold.cli),
                        read_text(json, "label", hold.label), read_text(json, "origin", hold.origin),
                        read_text(json, "startedBy", hold.started_by),
                        read_bool(json, "bypass", hold.bypass),
                        read_text(json, "claudeSessionId", hold.claude_session_id),
                        read_text(json, "dir", hold.dir), read_owner(json, "runAs", hold.run_as)}) {
        if (!read) return std::unexpected(read.error());
    }
    return hold;
}

}  // namespace telvoro
