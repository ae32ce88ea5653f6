#pragma once
// The little Unicode the automation code needs: lower-casing names and prompts
// and telling letters and digits of any script apart from the rest.

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace telvoro {

// Every character lower-cased (invalid UTF-8 becomes U+FFFD first).
std::string unicode_lower(std::string_view text);

// The maximal runs of letters and digits of any script, as written.
std::vector<std::string_view> unicode_words(std::string_view text);
template <TemporaryString T>
std::vector<std::string_view> unicode_words(T&&) = delete;

// The text cut into maximal runs of letters and digits of any script and of
// the ASCII characters in `also` (token), and the characters between them.
struct TextPiece {
    std::string_view text;
    bool token = false;
};
std::vector<TextPiece> unicode_token_pieces(std::string_view text, std::string_view also);
template <TemporaryString T>
std::vector<TextPiece> unicode_token_pieces(T&&, std::string_view) = delete;

}  // namespace telvoro
