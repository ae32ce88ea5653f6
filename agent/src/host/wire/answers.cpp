/*
 * Makes the texts the host sends from codes, messages and JSON values. The head is made apart from
 * the body, so a streamed answer can send it when just the length is known, while
 * json_response_text joins the two.
 */
#include "host/wire/answers.h"

#include <fmt/format.h>

namespace telvoro {

std::string_view reason_phrase(int code) {
    switch (code) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

Json agent_error_json(std::string_view code, std::string_view message) {
    return Json{{"error", code}, {"message", message}};
}

std::string write_ws_error_frame(std::string_view code, std::string_view message) {
    return to_wire_json(Json{{"code", code}, {"message", message}, {"type", "error"}});
}

// `body_length` must be the exact count of body bytes: the peer reads that many and takes them for
// the whole answer.
std::string json_response_head(int code, std::size_t body_length) {
    return fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
        code, reason_phrase(code), body_length);
}

std::string json_response_text(int code, const Json& value) {
    // Made before the head, which needs its size; size() counts bytes, not characters, as
    // Content-Length does.
    const std::string body = to_wire_json(value);
    return json_response_head(code, body.size()) + body;
}

}  // namespace telvoro
