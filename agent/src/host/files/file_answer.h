#pragma once
// The answers of the file API and the reading of its parameters.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "host/answer_body.h"
#include "host/files/path_admission.h"

namespace telvoro {

// Decoded query parameters of a request.
using QueryMap = std::map<std::string, std::string>;

// A status and a JSON body; Json keeps its keys in ascending byte order, so
// errors are written {"detail":…,"error":…}.
struct FileAnswer {
    FileAnswer() = default;
    FileAnswer(std::uint16_t status_in, Json body_in) : status(status_in), body(std::move(body_in)) {}

    std::uint16_t status = 200;
    Json body;
    // When not empty, the body already written as compact JSON text (a large
    // listing) and `body` is unused; write it with file_answer_text.
    std::string text;
    // When set, the body made a window at a time (a listing of a large
    // folder) and `body` and `text` are unused.
    BodyMaker pieces;
    // The length of what `pieces` makes, when it is known already: they make
    // it from memory alone, the same each time, without blocking.
    std::optional<std::size_t> pieces_length;
};

// The answer's body as the compact JSON text that goes on the wire.
std::string file_answer_text(FileAnswer answer);
// The answer's body as a value (parsed back from `text` when that is set).
Json file_answer_json(const FileAnswer& answer);

FileAnswer file_api_error(std::uint16_t status, std::string_view code, std::string_view detail);
// 400 "bad_path" with a reason word of path admission.
FileAnswer bad_path_answer(std::string_view reason);
// 400 "bad_path" "not_served" when a changing operation's path is, holds or
// lies inside a path never served; none when it may go ahead.
std::optional<FileAnswer> refuse_not_served(const FileSandbox& sandbox, std::string_view admitted);
// 200 {"ok":true}.
FileAnswer ok_answer();
// An operating-system error by its kind: not found 404, permission denied 403,
// already exists 409, a name too long 400 "bad_path" "too_long", anything
// else 500 with the kind in words.
FileAnswer io_error_answer(int err, std::string_view operation);
FileAnswer io_error_answer(const Error& error, std::string_view operation);

Json files_hello_json(std::string_view os_name, bool enabled);

// The body's string for the key, else the query's value, else "". Numbers and
// booleans in the body are not parameters.
std::string param_text(const Json& body, const QueryMap& query, const std::string& key);

// An unsigned 64-bit decimal number with an optional leading "+"; none for
// anything else, a value beyond the range included.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace telvoro
