/*
 * Builds the file API's answers and reads its request parameters. A body can be held in three
 * forms, looked for in the order pieces, text, body; file_answer_text and file_answer_json hide
 * that choice from their callers. Failures are shaped by file_api_error, and io_error_answer picks
 * its status and code from an errno.
 */
#include "host/files/file_answer.h"

#include <cerrno>
#include <limits>

#include <fmt/format.h>

namespace telvoro {

std::string file_answer_text(FileAnswer answer) {
    if (answer.pieces) {
        std::string text;
        const BodyPieces pieces = answer.pieces();
        // The condition does the work: the same string is handed to each call, and it is returned
        // once a call gives false.
        while (pieces(text, 65536)) {
        }
        return text;
    }
    if (!answer.text.empty()) return std::move(answer.text);
    return to_wire_json(answer.body);
}

Json file_answer_json(const FileAnswer& answer) {
    // A plain body is returned without a round trip through text. The other forms are written out
    // from a copy of the answer and parsed back; text that does not parse gives a null value.
    if (answer.text.empty() && !answer.pieces) return answer.body;
    auto parsed = parse_json(file_answer_text(answer));
    return parsed ? std::move(*parsed) : Json();
}

FileAnswer file_api_error(std::uint16_t status, std::string_view code, std::string_view detail) {
    return {status, Json{{"detail", detail}, {"error", code}}};
}

FileAnswer bad_path_answer(std::string_view reason) { return file_api_error(400, "bad_path", reason); }

std::optional<FileAnswer> refuse_not_served(const FileSandbox& sandbox, std::string_view admitted) {
    if (!touches_not_served(sandbox, admitted)) return std::nullopt;
    return bad_path_answer("not_served");
}

FileAnswer ok_answer() { return {200, Json{{"ok", true}}}; }

FileAnswer io_error_answer(int err, std::string_view operation) {
    switch (err) {
        case ENOENT: return file_api_error(404, "not_found", operation);
        case EACCES:
        case EPERM: return file_api_error(403, "not_allowed", fmt::format("{}: access denied", operation));
        case EEXIST: return file_api_error(409, "exists", operation);
        // A name the file system takes shorter than admission does is still the caller's bad path.
        case ENAMETOOLONG: return bad_path_answer("too_long");
        default: return file_api_error(500, "io", fmt::format("{}: {}", operation, io_error_words(err)));
    }
}

FileAnswer io_error_answer(const Error& error, std::string_view operation) {
    return io_error_answer(error.sys_errno, operation);
}

Json files_hello_json(std::string_view os_name, bool enabled) {
    return Json{{"chmod", true}, {"enabled", enabled}, {"os", os_name}, {"trash", true}, {"version", 1}};
}

std::string param_text(const Json& body, const QueryMap& query, const std::string& key) {
    // A body value that is not a string does not hide the query: {"path": 5} with path=/a in the
    // query gives "/a".
    if (body.is_object()) {
        const auto found = body.find(key);
        if (found != body.end() && found->is_string()) return found->get<std::string>();
    }
    const auto found = query.find(key);
    return found == query.end() ? std::string() : found->second;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value cannot wrap. At 1844674407370955161 a next digit
        // 5 still passes and gives the maximum, 18446744073709551615; with digit 6 the limit drops
        // to 1844674407370955160 and the number is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace telvoro
