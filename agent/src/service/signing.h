#pragma once
// Signatures that let the service recognise this device: RSA PKCS#1 v1.5 with
// SHA-256 over a fixed list of lines, sent with their inputs as headers.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/identity.h"
#include "service/curl.h"

namespace telvoro {

// The signature of the text's bytes in standard base64 with padding.
Result<std::string> rsa_sign_sha256(const DeviceContext& context, std::string_view text);

// The seven lines of a body-carrying device request, joined by line feeds.
std::string device_request_signed_text(std::string_view call_name, std::string_view user_text,
                                       std::string_view device_id, std::uint64_t timestamp,
                                       std::string_view nonce, std::string_view body_digest);
// The five lines of a bridge session request, joined by line feeds.
std::string bridge_request_signed_text(std::string_view user_text, std::string_view device_id,
                                       std::uint64_t timestamp);

// The headers to append to a device request with a body; empty when the key
// cannot sign.
HeaderList sign_device_request(const DeviceContext& context, std::string_view call_name,
                               std::string_view user_text, std::uint64_t timestamp,
                               std::string_view body);

// The headers to append to a bridge session request; empty when the key cannot sign.
HeaderList sign_bridge_request(const DeviceContext& context, std::string_view user_text,
                               std::uint64_t timestamp);

}  // namespace telvoro
