#pragma once
// JSON in the agent's two written forms and one reader that never throws.
//
// Wire bodies are compact with keys sorted at every level (Json keeps its keys
// sorted); records and state files are pretty-printed with a two-blank indent in
// field order (OrderedJson keeps insertion order).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace telvoro {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact, keys sorted at every level. Invalid UTF-8 in strings is replaced
// by U+FFFD; non-finite numbers are written as null. Never throws.
std::string to_wire_json(const Json& value);
std::string to_wire_json(const OrderedJson& value);

// Appends `text` as a JSON string (quotes included) exactly as to_wire_json
// writes a valid UTF-8 one; invalid UTF-8 is first replaced as utf8_lossy
// does. For answers written as text when a tree of values would cost too much.
void append_json_string(std::string& out, std::string_view text);

// Compact in field order (one-line output such as `monitor --json`).
std::string to_compact_json(const OrderedJson& value);

// Pretty, two-blank indent, ": " after keys, "{}" and "[]" for empty ones,
// no line end after the closing bracket. Never throws.
std::string to_pretty_json(const OrderedJson& value);
std::string to_pretty_json(const Json& value);

// A 32-bit float widened to a double, the way the agent's records carry
// single-precision readings (0.1f is written 0.10000000149011612).
// Non-finite values become null.
OrderedJson json_f32(float value);

// A 32-bit float in the shortest decimal form of the 32-bit value itself, the
// way records from fixed structures write it (12.3f is written 12.3).
// Non-finite values become null.
OrderedJson json_f32_shortest(float value);

struct JsonReadOptions {
    bool reject_duplicate_keys = false;  // {"a":1,"a":2} is an error
    bool allow_trailing_text = false;    // text after the value is ignored
    // Deeper nesting is refused: writing or copying a value recurses per level,
    // so an unbounded depth from outside could exhaust the stack.
    std::size_t max_depth = 128;
};

// The member `key` of `object`; null when there is none or `object` is no object.
const Json* json_member(const Json& object, std::string_view key);
// The member would be gone with a temporary object at the statement's end.
const Json* json_member(Json&&, std::string_view) = delete;
// The member `key` when it is a string.
std::optional<std::string> json_string_member(const Json& object, std::string_view key);
// Whether the member `key` is the boolean true.
bool json_true_member(const Json& object, std::string_view key);

// Parses without throwing. Errors carry a short description of where it failed.
Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});
Result<OrderedJson> parse_ordered_json(std::string_view text, JsonReadOptions options = {});

}  // namespace telvoro
