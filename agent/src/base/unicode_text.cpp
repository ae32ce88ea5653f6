/*
 * Lower-cases UTF-8 text and cuts it into words or pieces, one code point at a time. Each public
 * function walks the text with decode, which returns at least one byte of length, so the loops end
 * on malformed input too. Classification and case mapping share one locale object, and the views
 * returned point into the caller's text.
 */
#include "base/unicode_text.h"

#include <locale.h>
#include <wctype.h>

#include "base/text.h"

namespace telvoro {

namespace {

// The C library's built-in UTF-8 locale, independent of the process's own.
locale_t utf8_locale() {
    // Made once, on first use, and kept for the life of the process; plain "C" stands in when
    // "C.UTF-8" cannot be made.
    static const locale_t locale = [] {
        locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return made != static_cast<locale_t>(nullptr) ? made : ::newlocale(LC_CTYPE_MASK, "C", nullptr);
    }();
    return locale;
}

// The code point at `at` and its length; an invalid sequence is U+FFFD of one byte.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // 0 marks a continuation byte, which cannot start a character.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 1) return {lead, 1};
    // Skipping just one byte lets decoding resume at the next: a three-byte character cut after
    // two bytes gives two U+FFFD.
    if (length == 0 || at + length > text.size() || !is_valid_utf8(text.substr(at, length))) return {0xFFFD, 1};
    // The mask keeps the lead byte's payload bits. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) |
    // 0x29 is 0xE9.
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {cp, length};
}

bool is_letter_or_digit(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    return ::iswalnum_l(static_cast<wint_t>(cp), utf8_locale()) != 0;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto [cp, length] = decode(text, at);
        at += length;
        if (cp == 0x130) {  // capital I with dot lower-cases to two characters
            out += "i\xCC\x87";
            continue;
        }
        const auto lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8_locale()));
        append_utf8(out, lower);
    }
    return out;
}

std::vector<std::string_view> unicode_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        const auto [cp, length] = decode(text, at);
        if (is_letter_or_digit(cp)) {
            if (start == std::string_view::npos) start = at;
        } else if (start != std::string_view::npos) {
            // `at` is still the start of the separator here, so the word ends just before it.
            words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        }
        at += length;
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

std::vector<TextPiece> unicode_token_pieces(std::string_view text, std::string_view also) {
    std::vector<TextPiece> pieces;
    for (std::size_t at = 0; at < text.size();) {
        const auto [cp, length] = decode(text, at);
        // Without the ASCII check the cast would cut larger code points down to a char, and U+012D
        // would match "-".
        const bool token = is_letter_or_digit(cp) || (cp < 0x80 && also.find(static_cast<char>(cp)) != std::string_view::npos);
        const std::string_view piece = text.substr(at, length);
        // Only tokens are merged; other characters get a piece each, so "ab, c" gives "ab", ",", "
        // " and "c".
        if (token && !pieces.empty() && pieces.back().token) {
            pieces.back().text = std::string_view(pieces.back().text.data(), pieces.back().text.size() + length);
        } else {
            pieces.push_back(TextPiece{piece, token});
        }
        at += length;
    }
    return pieces;
}

}  // namespace telvoro
