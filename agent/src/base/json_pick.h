#pragma once
// A few members taken from a JSON document without building the rest of it.
// The document is read in steps and only the values asked for are kept, so a
// file read for two members costs memory for those two, whatever its size or
// shape (a crafted file of a million empty objects builds none of them).

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace telvoro {

// What a reader keeps where a wanted path ends.
enum class JsonKeep {
    // A text, number, boolean or null. An object or array in its place is
    // dropped (and counted) as it is read, never built.
    Scalar,
    // Also an object or array, one level deep (see pick_json_members).
    Items,
};

inline constexpr std::size_t kJsonPickUnbounded = static_cast<std::size_t>(-1);

// The member names from the root object down to one wanted value ("*" stands
// for each item of an array), what is kept there, and the most bytes it may
// keep: a longer text, or a container whose items pass the bound, is dropped
// and counted as a container in a scalar's place is.
struct JsonPath {
    JsonPath(std::initializer_list<std::string> names) : steps(names) {}
    explicit JsonPath(std::vector<std::string> names, JsonKeep kept = JsonKeep::Scalar,
                      std::size_t most = kJsonPickUnbounded)
        : steps(std::move(names)), keep(kept), max_bytes(most) {}

    std::vector<std::string> steps;
    JsonKeep keep = JsonKeep::Scalar;
    std::size_t max_bytes = kJsonPickUnbounded;
};

struct JsonPickOptions {
    // Invalid UTF-8 is replaced by U+FFFD as the document is read; otherwise
    // such a document is no JSON.
    bool lossy_utf8 = false;
    // When given, told how many values at wanted paths were dropped (a
    // container where a scalar is wanted, or a value past its bound).
    std::size_t* dropped = nullptr;
};

// The wanted values found, each at its path in an object ({"tokens":
// {"id_token": ...}} for the path tokens/id_token). A wanted value is kept
// only as its path's JsonKeep allows: where items are kept, an object or
// array keeps its items that are no object or array, and null in place of
// each of those, so what is kept never holds more than one level; a dropped
// value is left out as if it were absent. A later member of
// the same name replaces an earlier one, as a parser building the whole tree
// would. Below a "*", the picked items stand in an array in their order; an
// item of which nothing is kept is left out. None when the document is no
// JSON or its root is no object.
std::optional<nlohmann::json> pick_json_members(std::string_view text, const std::vector<JsonPath>& paths,
                                      JsonPickOptions options = {});

// The same, read from the open file `fd` where it stands, in steps of 64 KiB.
// None also when it cannot be read or holds more than `max_bytes` bytes.
std::optional<nlohmann::json> pick_json_members(int fd, std::size_t max_bytes, const std::vector<JsonPath>& paths,
                                      JsonPickOptions options = {});

// The items of the array at `array` (member names from the root object) one
// at a time as the document is read, each with its members at `paths` (below
// the item) kept as pick_json_members keeps them: a document of a million
// items holds one of them at a time. Items of which nothing is kept are
// passed over; so is anything not at `array`. Where a document names the
// array twice, the items of both are given.
class JsonItemPicker {
public:
    JsonItemPicker(std::string_view text, std::vector<std::string> array, const std::vector<JsonPath>& paths,
                   JsonPickOptions options = {});
    ~JsonItemPicker();
    JsonItemPicker(const JsonItemPicker&) = delete;
    JsonItemPicker& operator=(const JsonItemPicker&) = delete;

    // The next item's kept members; none at the end, and once the document
    // proves no JSON (then failed() says so).
    std::optional<nlohmann::json> next();
    bool failed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace telvoro
