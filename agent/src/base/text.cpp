/*
 * Handles text byte by byte, with ASCII rules for case and white space and its own UTF-8 checks,
 * so the locale plays no part. Functions that return a string_view point into the caller's buffer,
 * which must outlive the result; those that return a string build a new one. utf8_lossy and
 * is_valid_utf8 both step through the text with valid_sequence_at, and the two control-character
 * functions share map_control_chars.
 */
#include "base/text.h"

namespace telvoro {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes of the UTF-8 sequence a lead byte starts (0 for a byte that cannot start one).
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    // Continuation bytes 80 to BF end up here, as do C0 and C1, which could only start overlong
    // forms, and F5 upward, which would pass U+10FFFF.
    return 0;
}

// The allowed range of the second byte after `lead`; the later ones are 80..BF.
std::pair<unsigned char, unsigned char> second_byte_range(unsigned char lead) {
    switch (lead) {
        case 0xE0: return {0xA0, 0xBF};  // no overlong forms
        case 0xED: return {0x80, 0x9F};  // no surrogates
        case 0xF0: return {0x90, 0xBF};  // no overlong forms
        case 0xF4: return {0x80, 0x8F};  // nothing above U+10FFFF
        default: return {0x80, 0xBF};
    }
}

// Length of the valid sequence at `pos`, or 0 with `bad` set to the bytes
// to replace by one U+FFFD (the maximal invalid subpart).
std::size_t valid_sequence_at(std::string_view text, std::size_t pos, std::size_t& bad) {
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = sequence_length(lead);
    if (length == 0) {
        bad = 1;
        return 0;
    }
    auto [low, high] = second_byte_range(lead);
    for (std::size_t k = 1; k < length; ++k) {
        if (pos + k >= text.size()) {
            // The text ends inside the sequence, and the k bytes seen so far become one
            // replacement: E2 82 at the end gives bad = 2.
            bad = k;
            return 0;
        }
        auto b = static_cast<unsigned char>(text[pos + k]);
        if (b < low || b > high) {
            // The byte that does not fit is left out of the count, since it may start a character
            // itself: for E2 41, bad is 1 and 41 is read next as A.
            bad = k;
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// Copies the text, calling on_control in place of each control character; the callback may append
// something to out or leave it alone. A C2 that starts any other character is copied like a normal
// byte.
template <class OnControl>
std::string map_control_chars(std::string_view text, OnControl on_control) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            on_control(out);
        } else if (b == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, two bytes in UTF-8
            on_control(out);
            // Passes the second byte too, so the pair counts as one control character.
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A run of separators counts as one, and those at either end give no empty word, unlike in split.
// Text made of separators alone gives an empty list.
std::vector<std::string_view> split_words(std::string_view text, bool (*is_separator)(char)) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_separator(text[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && !is_separator(text[pos])) ++pos;
        if (pos > start) words.push_back(text.substr(start, pos - start));
    }
    return words;
}

std::vector<std::string_view> split_ascii_white_space(std::string_view text) {
    return split_words(text, is_ascii_space);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Bytes of non-ASCII characters are left as they are, so the length stays the same and valid UTF-8
// stays valid.
std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Without a newline, find returns npos and substr then takes the whole text. A carriage return
// before the newline stays in the result.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// Keeps empty pieces: "a,,b" split at the comma gives three, and an empty text gives one empty
// piece, so the result always has at least one element.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string replace_control_chars(std::string_view text, char replacement) {
    return map_control_chars(text, [replacement](std::string& out) { out.push_back(replacement); });
}

std::string remove_control_chars(std::string_view text) {
    return map_control_chars(text, [](std::string&) {});
}

std::string_view first_utf8_chars(std::string_view text, std::size_t count, bool* cut) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // The cut falls where the character after the last wanted one starts, so continuation
        // bytes stay with their lead. For "aéb" and a count of 2, the b at byte 3 finds seen at 2,
        // and the first three bytes are returned.
        if (starts_char && seen++ == count) {
            if (cut != nullptr) *cut = true;
            return text.substr(0, i);
        }
    }
    if (cut != nullptr) *cut = false;
    return text;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    // Step back over at most three continuation bytes to the character's lead;
    // cut before it only when that character really runs past the limit.
    std::size_t start = max_bytes;
    // Reading text[max_bytes] is in range, because the text is longer than the limit here. For
    // "aé" (three bytes) and a limit of 2, start moves from 2 to 1, where the lead needs bytes 1
    // and 2, so only "a" is returned.
    while (start > 0 && max_bytes - start < 3 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
        --start;
    }
    std::size_t length = sequence_length(static_cast<unsigned char>(text[start]));
    // When start never moved, the limit already falls between two characters and the plain cut
    // below is right.
    if (start < max_bytes && length > 1 && start + length > max_bytes) {
        return text.substr(0, start);
    }
    return text.substr(0, max_bytes);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t bad = 0;
        std::size_t length = valid_sequence_at(bytes, pos, bad);
        if (length > 0) {
            out.append(bytes.substr(pos, length));
            pos += length;
        } else {
            // U+FFFD takes three bytes, so the result can outgrow the reserved size.
            out.append("\xEF\xBF\xBD");
            // bad is at least 1 whenever the length is 0, so the loop always moves forward.
            pos += bad;
        }
    }
    return out;
}

// Stops at the first invalid sequence; an empty text is valid.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t length = valid_sequence_at(bytes, pos, bad);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

// Splits the code point into groups of six bits behind a lead byte that tells the length: U+20AC
// becomes E2 82 AC. The value is not checked, so for valid output the caller must pass no
// surrogate and nothing above U+10FFFF.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::optional<std::uint64_t> parse_u64_saturating(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    bool saturated = false;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product could wrap around. After 1844674407370955161 a
        // digit 5 still fits and gives exactly kMax, while a 6 saturates.
        if (!saturated && value > (kMax - digit) / 10) {
            // The loop goes on after this, so a later character that is no digit still makes the
            // result empty.
            saturated = true;
        }
        if (!saturated) {
            value = value * 10 + digit;
        }
    }
    return saturated ? kMax : value;
}

// Works on bytes, not characters: é becomes %C3%A9. Slashes and percent signs are encoded too, so
// a whole path loses its separators and a second pass would encode the first one's output again.
std::string percent_encode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            // Where char is signed, a byte from 80 upward is negative, and shifting it would give
            // an index before the start of kHex.
            auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

}  // namespace telvoro
