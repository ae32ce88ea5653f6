/*
 * Recognizes one exact spelling of an output message and decodes its text without building a JSON
 * tree. match_output_line cuts the fixed head and tail off the line and reads the sequence number
 * backwards from the end; what remains is the data string, still escaped, as a view into the
 * caller's line. decode_json_text then goes through such a string once, checking it and, if given
 * a destination, appending the plain UTF-8. A match alone doesn't prove the data is valid JSON
 * text; only the decoding pass does.
 */
#include "sessions/output_line.h"

#include <cstddef>
#include <limits>

#include "base/text.h"

namespace telvoro {

namespace {

// These fix the key order and allow no spaces, so the same JSON value spelled differently doesn't
// match. The head ends with the quote that opens the data and kSeq starts with the one that closes
// it.
constexpr std::string_view kHead = R"({"data":")";
constexpr std::string_view kTail = R"(,"type":"output"})";
constexpr std::string_view kSeq = R"(","seq":)";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits after "\u" at `at`; -1 when they are not.
long hex4(std::string_view body, std::size_t at) {
    // `at` must not exceed the size, or the unsigned subtraction wraps.
    if (body.size() - at < 4) return -1;
    long value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int digit = hex_digit(body[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The length of the well-formed UTF-8 sequence at `at` (a byte of 0x80 or
// more), or 0 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_length(std::string_view body, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[at + i]); };
    const std::size_t left = body.size() - at;
    const unsigned char lead = byte(0);
    // Tests the bounds before reading, so a sequence cut off by the end of the body counts as
    // malformed.
    const auto follows = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < left && byte(i) >= low && byte(i) <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) return follows(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return follows(1, low, high) && follows(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return follows(1, low, high) && follows(2, 0x80, 0xBF) && follows(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::optional<OutputLine> match_output_line(std::string_view line) {
    if (!line.starts_with(kHead) || !line.ends_with(kTail)) return std::nullopt;
    line.remove_suffix(kTail.size());
    // The number, read back from the end: digits only, no leading zero.
    std::size_t digits = 0;
    while (digits < line.size() && line[line.size() - 1 - digits] >= '0' && line[line.size() - 1 - digits] <= '9') {
        ++digits;
    }
    // Nineteen digits stay below 2^64, so the sum below can't wrap; the signed 64-bit limit is
    // checked afterwards.
    if (digits == 0 || digits > 19) return std::nullopt;
    const std::string_view number = line.substr(line.size() - digits);
    if (number.size() > 1 && number[0] == '0') return std::nullopt;
    std::uint64_t seq = 0;
    for (const char c : number) seq = seq * 10 + static_cast<std::uint64_t>(c - '0');
    if (seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    line.remove_suffix(digits);
    // The size test stops head and kSeq from sharing one quote: {"data":","seq":5 passes both text
    // tests, yet has 16 characters before the number where 9 + 8 are needed.
    if (!line.ends_with(kSeq) || line.size() < kHead.size() + kSeq.size()) return std::nullopt;
    line.remove_suffix(kSeq.size());
    // The slice may still hold a bare quote, which decode_json_text refuses.
    return OutputLine{seq, line.substr(kHead.size())};
}

// With a null `out` this only validates. On false, `out` keeps whatever was appended before the
// bad spot.
bool decode_json_text(std::string_view body, std::string* out) {
    // Enough for everything, as no escape decodes to more bytes than it takes up.
    if (out) out->reserve(out->size() + body.size());
    std::size_t i = 0;
    while (i < body.size()) {
        // A run of plain ASCII goes in one piece.
        std::size_t run = i;
        while (run < body.size()) {
            const auto c = static_cast<unsigned char>(body[run]);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
            ++run;
        }
        if (out && run > i) out->append(body.data() + i, run - i);
        i = run;
        if (i == body.size()) break;
        const auto c = static_cast<unsigned char>(body[i]);
        if (c < 0x20 || c == '"') return false;
        if (c >= 0x80) {
            const std::size_t length = utf8_length(body, i);
            if (length == 0) return false;
            if (out) out->append(body.data() + i, length);
            i += length;
            continue;
        }
        // An escape.
        if (i + 1 >= body.size()) return false;
        const char kind = body[i + 1];
        char plain = 0;
        switch (kind) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return false;
        }
        if (kind != 'u') {
            if (out) *out += plain;
            i += 2;
            continue;
        }
        const long unit = hex4(body, i + 2);
        // A low surrogate can't come first.
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        i += 6;
        unsigned long cp = static_cast<unsigned long>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate stands only before a low one.
            if (body.size() - i < 6 || body[i] != '\\' || body[i + 1] != 'u') return false;
            const long low = hex4(body, i + 2);
            // Also catches the -1 for bad hex digits.
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<unsigned long>(low - 0xDC00);
            i += 6;
        }
        if (out) append_utf8(*out, static_cast<char32_t>(cp));
    }
    return true;
}

}  // namespace telvoro
