/*
 * Hashes bytes through OpenSSL, writes them as hex or base64, reads base64 back, and draws random
 * bytes for tokens and UUIDs. The public functions pick a digest, or an alphabet and padding, and
 * leave the work to shared helpers; their text overloads view the same bytes without copying.
 * Malformed base64 comes back as an error, while a failed digest or random source ends the
 * process.
 */
#include "base/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace telvoro {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// N must be the digest size of md: EVP_Digest writes that many bytes into out before the length is
// compared.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1 ||
        length != N) {
        // Only a broken library build gets here; a wrong digest must never go out.
        std::fputs("crypto: digest failed\n", stderr);
        std::abort();
    }
    return out;
}

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8,
    // exact with padding and at most two too many without.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        out.push_back(alphabet[group & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing low bytes count as zero: a lone 0x4D gives indexes 19 and 16, so "TQ", then
        // "==" if padded.
        std::uint32_t group = bytes[i] << 16;
        if (rest == 2) group |= bytes[i + 1] << 8;
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(group >> 6) & 63]);
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

Result<std::string> decode(std::string_view text, std::string_view alphabet, bool padded) {
    // -1 marks a byte outside the alphabet; the index is cast to unsigned char so that bytes from
    // 0x80 up don't become negative.
    std::array<int, 256> value{};
    value.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k) {
        value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
    }
    if (padded) {
        if (text.size() % 4 != 0) {
            return fail("invalid base64: length is not a multiple of 4");
        }
        std::size_t padding = 0;
        // Strips two at most; a third '=' stays in the text and is refused below as an unexpected
        // character.
        while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
            ++padding;
        }
        text.remove_suffix(padding);
    }
    // A single leftover character carries six bits, too few for a byte.
    if (text.size() % 4 == 1) {
        return fail("invalid base64: bad length");
    }
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    int bits = 0;
    for (char c : text) {
        int v = value[static_cast<unsigned char>(c)];
        if (v < 0) {
            return fail("invalid base64: unexpected character");
        }
        // Bytes already written are not cleared from group: they shift out at the top, and only
        // the low bits counted by bits, at most 12, are read.
        group = (group << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
    // The bits left over from the last character must be zero, so that each
    // byte string has exactly one encoding.
    if ((group & ((1u << bits) - 1)) != 0) {
        // "TR==" ends here: it would decode to the same byte as "TQ==", but its last four bits are
        // 0001.
        return fail("invalid base64: trailing bits are not zero");
    }
    return out;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return digest<32>(EVP_sha256(), bytes); }

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

Sha1Digest sha1(std::string_view bytes) { return digest<20>(EVP_sha1(), as_bytes(bytes)); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first, so 0x0A becomes "0a" and each byte takes exactly two digits.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

std::string hex_lower(std::string_view bytes) { return hex_lower(as_bytes(bytes)); }

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, kStandardAlphabet, true);
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<std::string> base64_decode(std::string_view text) {
    return decode(text, kStandardAlphabet, true);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, kUrlSafeAlphabet, false);
}

std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Result<std::string> base64url_decode(std::string_view text) {
    // Padding is not accepted in this form: '=' is not in the alphabet, so it fails as an
    // unexpected character.
    return decode(text, kUrlSafeAlphabet, false);
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    // A count of zero returns an empty vector without asking the random source.
    std::vector<std::uint8_t> out(count);
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes takes an int count.
        int chunk = static_cast<int>(std::min<std::size_t>(count - done, 1 << 20));
        if (RAND_bytes(out.data() + done, chunk) != 1) {
            std::fputs("crypto: random source failed\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

// 24 bytes divide evenly by three, giving 32 characters that are safe in a URL.
std::string random_token() { return base64url_encode(random_bytes(24)); }

std::string new_uuid_v4() {
    std::vector<std::uint8_t> b = random_bytes(16);
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 16 bytes make 32 digits, cut at 8, 12, 16 and 20 into groups of 8-4-4-4-12.
    std::string hex = hex_lower(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace telvoro
