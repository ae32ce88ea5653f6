/*
 * Signs requests with the device's RSA key and returns the headers that carry the signature. Both
 * sign functions follow the same path: build the line-joined text, sign it with rsa_sign_sha256,
 * then let signed_headers list the signature with its timestamp and device id. The receiver has to
 * rebuild the same text, so a change to the lines or their order breaks verification. A signing
 * failure shows up as an empty header list.
 */
#include "service/signing.h"

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"

namespace telvoro {

namespace {

// The scheme name is the first signed line, so a signature made under one scheme does not verify
// for the other's text.
constexpr std::string_view kSchemeV2 = "telvoro-device-v2";
constexpr std::string_view kSchemeV1 = "telvoro-device-v1";

// Frees the digest context on each early return of rsa_sign_sha256.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The headers of a signed request in their order; `between` are the scheme's
// own, sent after the signature.
HeaderList signed_headers(const DeviceContext& context, std::uint64_t timestamp, std::string signature,
                          HeaderList between) {
    HeaderList headers{
        {"X-Telvoro-Device-Id", context.signer.device_id},
        {"X-Telvoro-Device-Ts", std::to_string(timestamp)},
        {"X-Telvoro-Device-Sig", std::move(signature)},
    };
    for (auto& header : between) headers.push_back(std::move(header));
    headers.emplace_back("X-Telvoro-Device-Caps", "devcred1");
    // An unknown agent version leaves the header out instead of sending it empty.
    if (!context.signer.agent_version.empty()) {
        headers.emplace_back("X-Telvoro-Client-Version", context.signer.agent_version);
    }
    return headers;
}

}  // namespace

Result<std::string> rsa_sign_sha256(const DeviceContext& context, std::string_view text) {
    // Borrowed from the context, which keeps ownership; it is not freed here.
    EVP_PKEY* key = context.signer.private_key.get();
    if (key == nullptr) return fail("no signing key");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) return fail("signing: out of memory");
    // An RSA key signs with PKCS#1 v1.5 padding unless told otherwise.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
        return fail("signing: key refused");
    }
    // With a null buffer the first call only reports the largest size the signature can take, and
    // the second call signs. For a 2048-bit key that is 256 bytes, or 344 characters in base64.
    size_t size = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    if (EVP_DigestSign(ctx.get(), nullptr, &size, data, text.size()) != 1) {
        return fail("signing failed");
    }
    std::vector<unsigned char> signature(size);
    if (EVP_DigestSign(ctx.get(), signature.data(), &size, data, text.size()) != 1) {
        return fail("signing failed");
    }
    // The second call sets size to the length really written, which may be below the reported
    // maximum.
    signature.resize(size);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(signature.data()), size));
}

std::string device_request_signed_text(std::string_view call_name, std::string_view user_text,
                                       std::string_view device_id, std::uint64_t timestamp,
                                       std::string_view nonce, std::string_view body_digest) {
    // No line feed follows the digest. Only the user text and the device id are trimmed, so " ann
    // " is signed as "ann"; the other lines go in as given.
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", kSchemeV2, call_name, trim(user_text),
                       trim(device_id), timestamp, nonce, body_digest);
}

std::string bridge_request_signed_text(std::string_view user_text, std::string_view device_id,
                                       std::uint64_t timestamp) {
    // The call name is fixed and there is no nonce or digest line, which is why
    // sign_bridge_request takes neither a call name nor a body.
    return fmt::format("{}\n{}\n{}\n{}\n{}", kSchemeV1, "user_getsession", trim(user_text),
                       trim(device_id), timestamp);
}

HeaderList sign_device_request(const DeviceContext& context, std::string_view call_name,
                               std::string_view user_text, std::uint64_t timestamp,
                               std::string_view body) {
    // Sixteen bytes become 32 hex characters. The same string must go into the signed text and the
    // nonce header.
    const std::string nonce = hex_lower(random_bytes(16));
    // The digest covers the body as passed in, so the body must be sent byte for byte as it was
    // signed.
    const std::string text = device_request_signed_text(
        call_name, user_text, context.signer.device_id, timestamp, nonce, sha256_hex(body));
    auto signature = rsa_sign_sha256(context, text);
    if (!signature) return {};
    return signed_headers(context, timestamp, std::move(*signature),
                          {{"X-Telvoro-Device-Sig-V", "2"}, {"X-Telvoro-Device-Nonce", nonce}});
}

HeaderList sign_bridge_request(const DeviceContext& context, std::string_view user_text,
                               std::uint64_t timestamp) {
    const std::string text =
        bridge_request_signed_text(user_text, context.signer.device_id, timestamp);
    auto signature = rsa_sign_sha256(context, text);
    if (!signature) return {};
    return signed_headers(context, timestamp, std::move(*signature), {});
}

}  // namespace telvoro
