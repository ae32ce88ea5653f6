#include "base/json_tree_cost.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/json.h"

namespace telvoro {

namespace {

// What one value of the tree holds: a node (16, twice over for a growing
// array), a text's own bytes beside its node, an object's or array's
// container, an object's member (node, key and its place in the map).
constexpr std::size_t kNode = 32;
constexpr std::size_t kText = 32;
constexpr std::size_t kContainer = 48;
constexpr std::size_t kMember = 80;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the text as the reader does (RFC 8259 with its depth rule, a leading
// byte-order mark skipped, strings of valid UTF-8, numbers that fit a double)
// and adds up the tree each value would become, in the reader's order, so
// counting stops where it would have built past `most`. It keeps nothing of
// the text: the library's own pass keeps every bracket and comma it reads
// between two tokens, and quotes them all in its error.
class TreeCost {
public:
    TreeCost(std::string_view text, std::size_t most) : text_(text), most_(most) {}

    JsonTreeCost run() {
        if (text_.starts_with("\xEF")) {
            if (!text_.starts_with("\xEF\xBB\xBF")) return {};
            at_ = 3;
        }
        skip_blanks();
        const bool valid = value(0) && (skip_blanks(), at_ == text_.size());
        return {valid, over_, cost_};
    }

private:
    bool add(std::size_t bytes) {
        cost_ += bytes;
        over_ = cost_ > most_;
        return !over_;
    }

    bool step() {
        ++at_;
        return true;
    }

    [[nodiscard]] bool at(char c) const { return at_ < text_.size() && text_[at_] == c; }
    [[nodiscard]] bool at_digit() const { return at_ < text_.size() && is_digit(text_[at_]); }

    void skip_blanks() {
        while (at(' ') || at('\t') || at('\n') || at('\r')) ++at_;
    }

    bool value(std::size_t depth) {
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': {
                std::size_t bytes = 0;
                return string(bytes) && add(kNode + kText + bytes);
            }
            case 't': return word("true") && add(kNode);
            case 'f': return word("false") && add(kNode);
            case 'n': return word("null") && add(kNode);
            default: return number() && add(kNode);
        }
    }

    // The reader's own depth rule (JsonReadOptions::max_depth).
    bool open(std::size_t depth) {
        if (depth >= JsonReadOptions{}.max_depth) return false;
        ++at_;
        if (!add(kNode + kContainer)) return false;
        skip_blanks();
        return true;
    }

    bool array(std::size_t depth) {
        if (!open(depth)) return false;
        if (at(']')) return step();
        while (true) {
            if (!value(depth + 1)) return false;
            skip_blanks();
            if (at(']')) return step();
            if (!at(',')) return false;
            ++at_;
            skip_blanks();
        }
    }

    bool object(std::size_t depth) {
        if (!open(depth)) return false;
        if (at('}')) return step();
        while (true) {
            std::size_t key = 0;
            if (!at('"') || !string(key) || !add(kMember + key)) return false;
            skip_blanks();
            if (!at(':')) return false;
            ++at_;
            skip_blanks();
            if (!value(depth + 1)) return false;
            skip_blanks();
            if (at('}')) return step();
            if (!at(',')) return false;
            ++at_;
            skip_blanks();
        }
    }

    bool word(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }

    bool digits() {
        if (!at_digit()) return false;
        while (at_digit()) ++at_;
        return true;
    }

    bool number() {
        const std::size_t start = at_;
        if (at('-')) ++at_;
        if (at('0')) {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        bool whole = true;
        if (at('.')) {
            ++at_;
            whole = false;
            if (!digits()) return false;
        }
        if (at('e') || at('E')) {
            ++at_;
            whole = false;
            if (at('+') || at('-')) ++at_;
            if (!digits()) return false;
        }
        const std::string_view token = text_.substr(start, at_ - start);
        // Any whole number of 18 digits fits 64 bits; others the reader
        // takes as a double, refusing one too large for it.
        return (whole && token.size() <= 18) || fits_double(token);
    }

    static bool fits_double(std::string_view token) {
        double value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (error != std::errc::result_out_of_range) return error == std::errc();
        // Out of range either way: too small reads as zero, too large as none.
        return magnitude(token) <= 0;
    }

    // Where the first significant digit stands against the decimal point,
    // with the exponent: past 0 for a number of at least 1.
    static std::int64_t magnitude(std::string_view token) {
        std::size_t i = token.starts_with('-') ? 1 : 0;
        std::int64_t place = 0;
        bool significant = false;
        for (; i < token.size() && is_digit(token[i]); ++i) {
            significant = significant || token[i] != '0';
            if (significant) ++place;
        }
        if (i < token.size() && token[i] == '.') {
            for (++i; i < token.size() && is_digit(token[i]); ++i) {
                if (significant) break;
                if (token[i] != '0') significant = true;
                else --place;
            }
            while (i < token.size() && is_digit(token[i])) ++i;
        }
        if (!significant) return std::numeric_limits<std::int64_t>::min();
        std::int64_t exponent = 0;
        bool negative = false;
        if (i < token.size()) {
            ++i;  // e or E
            negative = token[i] == '-';
            if (token[i] == '+' || token[i] == '-') ++i;
            for (; i < token.size(); ++i) exponent = std::min<std::int64_t>(exponent * 10 + (token[i] - '0'), 1 << 30);
        }
        return place + (negative ? -exponent : exponent);
    }

    // A string from its opening quote; `bytes`: what it holds once read.
    bool string(std::size_t& bytes) {
        ++at_;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') return step();
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escape(bytes)) return false;
            } else if (c < 0x80) {
                ++at_;
                ++bytes;
            } else {
                const std::size_t length = utf8_length();
                if (length == 0) return false;
                at_ += length;
                bytes += length;
            }
        }
        return false;
    }

    // The four hex digits at `from`, or -1.
    [[nodiscard]] int code_unit(std::size_t from) const {
        if (from + 4 > text_.size()) return -1;
        int unit = 0;
        for (std::size_t i = from; i < from + 4; ++i) {
            const int digit = hex_value(text_[i]);
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    }

    bool escape(std::size_t& bytes) {
        if (at_ + 1 >= text_.size()) return false;
        switch (text_[at_ + 1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                at_ += 2;
                ++bytes;
                return true;
            case 'u': break;
            default: return false;
        }
        const int unit = code_unit(at_ + 2);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Only as the first of a pair.
            if (text_.substr(at_ + 6, 2) != "\\u") return false;
            const int low = code_unit(at_ + 8);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            at_ += 12;
            bytes += 4;
            return true;
        }
        at_ += 6;
        bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        return true;
    }

    // The length of the well-formed UTF-8 sequence at `at_` (none shorter
    // than it must be, no surrogate, nothing past U+10FFFF), or 0.
    [[nodiscard]] std::size_t utf8_length() const {
        const auto byte = [this](std::size_t i) {
            return at_ + i < text_.size() ? static_cast<unsigned>(static_cast<unsigned char>(text_[at_ + i])) : 0u;
        };
        const auto within = [&](std::size_t i, unsigned low, unsigned high) {
            return byte(i) >= low && byte(i) <= high;
        };
        const unsigned lead = byte(0);
        if (lead >= 0xC2 && lead <= 0xDF) return within(1, 0x80, 0xBF) ? 2 : 0;
        if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned high = lead == 0xED ? 0x9F : 0xBF;
            return within(1, low, high) && within(2, 0x80, 0xBF) ? 3 : 0;
        }
        if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
            return within(1, low, high) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
        }
        return 0;
    }

    std::string_view text_;
    std::size_t most_;
    std::size_t at_ = 0;
    std::size_t cost_ = 0;
    bool over_ = false;
};

}  // namespace

JsonTreeCost json_tree_cost(std::string_view text, std::size_t most) { return TreeCost(text, most).run(); }

}  // namespace telvoro
