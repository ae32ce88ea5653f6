#pragma once
// Signed requests to the service's device_self endpoint, one curl run each.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "core/identity.h"
#include "service/curl.h"

namespace telvoro {

// The headers of one device_self request: the API key twice, then the device
// signature over the exact body bytes.
HeaderList device_self_headers(const DeviceContext& context, std::string_view body_text,
                               std::uint64_t timestamp);

// POSTs `body` (written compact with sorted keys) and returns the answer's JSON;
// fails on a failed run, a status outside 2xx, or a body that is not JSON.
Result<Json> post_device_self(const DeviceContext& context, const Json& body,
                              const CurlRunner& run = system_curl_runner());

}  // namespace telvoro
