#pragma once
// The request of the older apps' API on the compatibility port, read by its
// own rules: a 15-second head of at most 16384 bytes, a query where "+" is a
// blank, and a body read only once the caller's rights allow the operation.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace telvoro {

inline constexpr std::size_t kCompatHeadReadSize = 4096;
inline constexpr std::size_t kCompatMaxHeadBytes = 16384;
inline constexpr std::size_t kCompatMaxHeaderLines = 64;
inline constexpr std::size_t kCompatBodyReadSize = 65536;
inline constexpr std::size_t kCompatMaxUploadBytes = 8388608;  // PUT "/files/v1/content"
inline constexpr std::size_t kCompatMaxBodyBytes = 65536;      // every other file operation

struct CompatRequest {
    std::string method;                          // as sent
    std::string path;                            // the target before its first "?", not decoded
    std::map<std::string, std::string> query;    // decoded, "+" read as a blank
    std::map<std::string, std::string> headers;  // lower-case names, trimmed lossy UTF-8 values
    std::string body;                            // only once read

    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// The head up to and including its blank line; any fault is "bad head".
std::expected<CompatRequest, std::string_view> parse_compat_head(std::string_view head);

// Pieces split at "&" (empty ones skipped), each at its first "="; in key and
// value every "+" becomes a blank before percent-decoding; later keys win.
std::map<std::string, std::string> compat_parse_query(std::string_view query);

}  // namespace telvoro
