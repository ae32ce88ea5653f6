/*
 * Cleans tool output in two stages. Stripping copies the text without carriage returns and escape
 * sequences; masking runs on that copy, picks one line, splits it into pieces and swaps the
 * suspicious tokens. Stripping has to come first, because a colour sequence in the middle of a
 * token would break it up before looks_secret sees it.
 */
#include "base/terminal_text.h"

#include <algorithm>
#include <array>

#include "base/unicode_text.h"
#include "base/text.h"

namespace telvoro {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// The position just past the sequence that starts with the ESC at `at`.
std::size_t skip_sequence(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    // An ESC that ends the text is dropped alone.
    if (i >= text.size()) return i;
    const char kind = text[i++];
    if (kind == ']') {
        while (i < text.size()) {
            const char c = text[i++];
            if (c == kBel) break;
            // An ESC ends this kind too and takes the next byte with it, as in the usual
            // terminator of ESC and a backslash.
            if (c == kEsc) {
                if (i < text.size()) ++i;
                break;
            }
        }
    } else if (kind == '[') {
        while (i < text.size()) {
            const auto c = static_cast<unsigned char>(text[i++]);
            // In ESC [31m the digits are passed over and the m ends the sequence; with no final
            // byte, the rest of the text is dropped.
            if (c >= 64 && c <= 126) break;
        }
    }
    return i;
}

constexpr std::size_t kMaxMaskedBytes = 300;

// Beginnings of well-known key and token formats: provider secret keys in both
// spellings, cloud API keys, personal and OAuth access tokens, chat-app tokens,
// OAuth access tokens and the encoded header of a JSON Web Token.
constexpr std::array<std::string_view, 8> kSecretPrefixes = {"sk-", "sk_", "AIza", "ghp_", "gho_", "xox", "ya29.",
                                                             "eyJ"};

// A known prefix needs at least 10 bytes, so sk-abcdefg is hidden. Any other token needs at least
// 24 bytes, a letter and a digit, and no slash or tilde, which leaves file paths and long plain
// words readable.
bool looks_secret(std::string_view token) {
    const bool known_prefix =
        std::ranges::any_of(kSecretPrefixes, [&](std::string_view prefix) { return token.starts_with(prefix); });
    if (known_prefix && token.size() > 9) return true;
    if (token.size() <= 23 || token.find_first_of("/~") != std::string_view::npos) return false;
    const bool digit = std::ranges::any_of(token, [](char c) { return c >= '0' && c <= '9'; });
    const bool letter = std::ranges::any_of(token, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    return digit && letter;
}

}  // namespace

std::string strip_terminal_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\r') {
            ++i;
        } else if (c == kEsc) {
            i = skip_sequence(text, i);
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::optional<std::string> mask_secrets_in_text(std::string_view text) {
    const std::string clean = strip_terminal_escapes(text);
    // A view into clean, which must stay unchanged until out is built.
    std::optional<std::string_view> line;
    for (std::string_view candidate : split(clean, '\n')) {
        if (!trim(candidate).empty()) {
            line = trim(candidate);
            break;
        }
    }
    if (!line) return std::nullopt;
    std::string out;
    for (const TextPiece& piece : unicode_token_pieces(*line, "-_./+=~")) {
        out += piece.token && looks_secret(piece.text) ? std::string_view("[hidden]") : piece.text;
    }
    // Cut after masking: cutting first could leave a piece of a secret too short for looks_secret
    // to notice.
    return std::string(truncate_utf8(out, kMaxMaskedBytes));
}

}  // namespace telvoro
