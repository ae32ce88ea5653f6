/*
 * Writes JSON through one dump helper and reads it through a builder fed by the library's parser
 * events. Compact wire output is sorted, so an ordered value is first rebuilt as a sorted one; the
 * other writers keep the order of the value they get. While reading, the builder keeps a stack of
 * open containers, and a callback that returns false stops the parse and leaves its reason in the
 * builder. Both public parsers are the same template with a different value type.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace telvoro {
namespace {

// The library's default handler throws on invalid UTF-8 in a string; this one substitutes and goes
// on.
constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;

// An indent of -1 selects the one-line form; 0 or more puts each member on its own line.
template <class J>
std::string dump(const J& value, int indent) {
    // ensure_ascii off: text goes out as UTF-8, bad bytes become U+FFFD.
    return value.dump(indent, ' ', false, kReplaceInvalid);
}

// Rebuilds an insertion-ordered value as a sorted one, keeping number kinds.
Json to_sorted(const OrderedJson& value) {
    // Recurses once per nesting level. Parsed values are bounded by max_depth, but a value built
    // in code has only the depth its builder gave it.
    switch (value.type()) {
        case OrderedJson::value_t::object: {
            Json out = Json::object();
            for (const auto& [key, member] : value.items()) {
                out[key] = to_sorted(member);
            }
            return out;
        }
        case OrderedJson::value_t::array: {
            Json out = Json::array();
            for (const auto& element : value) {
                out.push_back(to_sorted(element));
            }
            return out;
        }
        case OrderedJson::value_t::string: return value.get_ref<const std::string&>();
        case OrderedJson::value_t::boolean: return value.get<bool>();
        case OrderedJson::value_t::number_integer: return value.get<std::int64_t>();
        // Kept apart from the signed case because values above 9223372036854775807 do not fit in
        // int64_t.
        case OrderedJson::value_t::number_unsigned: return value.get<std::uint64_t>();
        case OrderedJson::value_t::number_float: return value.get<double>();
        case OrderedJson::value_t::binary: return Json::binary(value.get_binary());
        case OrderedJson::value_t::null:
        case OrderedJson::value_t::discarded: break;
    }
    return nullptr;
}

// Builds the value from parser events, checking member names and depth on
// the way; the library's own builder can do neither without exceptions.
template <class J>
class ValueBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit ValueBuilder(const JsonReadOptions& options) : options_(options) {}

    // The callbacks that take plain values return true, which tells the parser to go on.
    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t& /*text*/) { return put(J(v)); }
    bool string(string_t& v) { return put(J(std::move(v))); }
    bool binary(binary_t& v) { return put(J::binary(std::move(v))); }

    bool start_object(std::size_t /*size*/) { return open(J::object()); }
    bool start_array(std::size_t /*size*/) { return open(J::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // The parser reports a name before its value, so the name waits in key_ until place uses it.
    // Inner objects may overwrite key_ freely: their container was already stored under the outer
    // name when it opened.
    bool key(string_t& name) {
        J* object = stack_.back();
        if (options_.reject_duplicate_keys && object->contains(name)) {
            // Quoted and cut short: the name is outside text.
            error_ = fmt::format("duplicate key {}", dump(J(string_t(truncate_utf8(name, 64))), -1));
            return false;
        }
        key_ = std::move(name);
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::json::exception& ex) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view what = ex.what();
        // Looks for the closing bracket rather than a fixed tag, so it works for other exception
        // kinds and numbers too. A message without a leading bracket is kept whole.
        if (auto tag_end = what.find("] "); !what.empty() && what.front() == '[' &&
                                             tag_end != std::string_view::npos) {
            what.remove_prefix(tag_end + 2);
        }
        // The token read so far is outside text of any length: left out.
        if (auto token = what.find("; last read: "); token != std::string_view::npos) {
            what = what.substr(0, token);
        }
        error_ = std::string(what);
        return false;
    }

    [[nodiscard]] const std::string& error() const { return error_; }
    J take() { return std::move(root_); }

private:
    // Places a value in the open container (or as the root); returns where it went.
    J* place(J&& value) {
        // No open container means this is the outermost value.
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        J* parent = stack_.back();
        if (parent->is_array()) {
            parent->push_back(std::move(value));
            return &parent->back();
        }
        // When duplicates are allowed, the last value wins: {"a":1,"a":2} gives a = 2. An ordered
        // object keeps the member at its first position.
        J& slot = (*parent)[key_];
        slot = std::move(value);
        return &slot;
    }

    bool put(J&& value) {
        place(std::move(value));
        return true;
    }

    bool open(J&& container) {
        // Counts open containers only. With max_depth 128 the 128th nested one opens and the 129th
        // is refused; with 0 only a plain value can be read.
        if (stack_.size() >= options_.max_depth) {
            error_ = fmt::format("nesting deeper than {} levels", options_.max_depth);
            return false;
        }
        // The stack needs the address of the stored value; the argument itself has been moved
        // from.
        stack_.push_back(place(std::move(container)));
        return true;
    }

    // The stack cannot be empty here, since the parser reports an end only after its matching
    // start.
    bool close() {
        stack_.pop_back();
        return true;
    }

    // A reference, so the options must outlive the builder; parse_as keeps both within one call.
    const JsonReadOptions& options_;
    J root_;
    // Points into root_, outermost container first. Adding to a parent may move its earlier
    // children, but a child is popped before its parent gets another value, so the pointers on the
    // stack stay valid.
    std::vector<J*> stack_;
    string_t key_;
    std::string error_;
};

template <class J>
Result<J> parse_as(std::string_view text, const JsonReadOptions& options) {
    ValueBuilder<J> builder(options);
    // The last argument is the library's strict flag: when true, anything but blanks after the
    // value is an error.
    bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                           !options.allow_trailing_text);
    if (!ok) {
        // The fallback text covers a parse that stopped without leaving a reason.
        return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
    }
    return builder.take();
}

}  // namespace

// The pointer borrows from the object and is good only until that member is removed or the object
// goes away.
const Json* json_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing member, one of another type and a non-object all give nullopt, so callers cannot tell
// them apart. The string is a copy.
std::optional<std::string> json_string_member(const Json& object, std::string_view key) {
    const Json* value = json_member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Strict about type: the string "true" and the number 1 both give false.
bool json_true_member(const Json& object, std::string_view key) {
    const Json* value = json_member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string to_wire_json(const Json& value) { return dump(value, -1); }

// Sorting makes a full copy of the value first, so the cost grows with its size.
std::string to_wire_json(const OrderedJson& value) { return dump(to_sorted(value), -1); }

void append_json_string(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) {
        // Goes one call deep, provided utf8_lossy returns valid UTF-8.
        append_json_string(out, utf8_lossy(text));
        return;
    }
    constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
                    out += kHex[static_cast<unsigned char>(c) & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string to_compact_json(const OrderedJson& value) { return dump(value, -1); }

std::string to_pretty_json(const OrderedJson& value) { return dump(value, 2); }

std::string to_pretty_json(const Json& value) { return dump(value, 2); }

OrderedJson json_f32(float value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    // Widening is exact, so the extra decimals of the float's true value show up in the output.
    return static_cast<double>(value);
}

OrderedJson json_f32_shortest(float value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    // The shortest text that reads back as this float, read as a double, is
    // written back by the JSON writer with those same digits.
    std::string text = fmt::format("{}", value);
    // For 12.3f the text is "12.3", which reads back as the double 12.3; a plain cast would give
    // 12.300000190734863.
    double widened = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), widened);
    // Unless the whole text was read as a number, the plain widened value is used instead.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return static_cast<double>(value);
    }
    return widened;
}

Result<Json> parse_json(std::string_view text, JsonReadOptions options) {
    return parse_as<Json>(text, options);
}

Result<OrderedJson> parse_ordered_json(std::string_view text, JsonReadOptions options) {
    return parse_as<OrderedJson>(text, options);
}

}  // namespace telvoro
