#pragma once
// The texts of the host's answers: JSON answers with their head, error bodies
// and WebSocket error frames.

#include <string>
#include <string_view>

#include "base/json.h"

namespace telvoro {

// 200 "OK", 403 "Forbidden", ...; every code without its own phrase gets "Status".
std::string_view reason_phrase(int code);

// {"error": code, "message": message}
Json agent_error_json(std::string_view code, std::string_view message);

// {"code":...,"message":...,"type":"error"}, compact with sorted keys.
std::string write_ws_error_frame(std::string_view code, std::string_view message);

// The head of a JSON answer with `body_length` body bytes.
std::string json_response_head(int code, std::size_t body_length);

// Head and compact body of a JSON answer.
std::string json_response_text(int code, const Json& value);

}  // namespace telvoro
