#pragma once
// A few members taken from a JSON document without building the rest of it.
// The document is read in steps and only the values asked for are kept, so a
// file read for two members costs memory for those two, whatever its size or
// shape (a crafted file of a million empty objects builds none of them).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace telvoro {

// The member names from the root object down to one wanted value; "*"
// stands for each item of an array.
using JsonPath = std::vector<std::string>;

struct JsonPickOptions {
    // Invalid UTF-8 is replaced by U+FFFD as the document is read; otherwise
    // such a document is no JSON.
    bool lossy_utf8 = false;
};

// The wanted values found, each at its path in an object ({"tokens":
// {"id_token": ...}} for the path tokens/id_token). A wanted object or array
// keeps its items that are no object or array, and null in place of each of
// those, so what is kept never holds more than one level. A later member of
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

}  // namespace telvoro
