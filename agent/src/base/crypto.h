#pragma once
// Digests, hex and base64, and the cryptographic random source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace telvoro {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Only where a format fixes it: the WebSocket accept key, version-5 UUIDs.
Sha1Digest sha1(std::string_view bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: padding required, no other characters, unused bits zero.
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding (RFC 4648 section 5).
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Strict: no padding, no other characters, unused bits zero.
Result<std::string> base64url_decode(std::string_view text);

// From the CSPRNG. A failing random source is not survivable (nothing may go
// on with predictable bytes), so these abort the process instead of returning.
std::vector<std::uint8_t> random_bytes(std::size_t count);
// 24 random bytes as URL-safe base64 without padding (32 characters).
std::string random_token();
// A random version-4 UUID in lower case ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string new_uuid_v4();

}  // namespace telvoro
