#pragma once
// A refused automation operation: an HTTP status with the body
// {"error": code, "message": text}.

#include <string>

namespace telvoro {

struct ApiError {
    int status = 400;
    std::string code;
    std::string message;
    bool operator==(const ApiError&) const = default;
};

inline ApiError bad_request(std::string message) { return ApiError{400, "AGENT-BAD-REQUEST", std::move(message)}; }
inline ApiError internal_error(std::string message) { return ApiError{500, "AGENT-INTERNAL", std::move(message)}; }

}  // namespace telvoro
