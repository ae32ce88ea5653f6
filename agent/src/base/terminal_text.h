#pragma once
// Cleaning a tool's terminal output for display and logs.

#include <optional>
#include <string>
#include <string_view>

namespace telvoro {

// Drops carriage returns and terminal control sequences (ESC with the next
// character; "ESC ]" up to BEL or "ESC" + one character; "ESC [" up to a final
// character "@" to "~"). Other control characters stay.
std::string strip_terminal_escapes(std::string_view text);

// The first non-blank line of a tool's output, trimmed, with every token that
// looks like a key or token replaced by "[hidden]", cut to 300 bytes; none
// when there is no such line.
std::optional<std::string> mask_secrets_in_text(std::string_view text);

}  // namespace telvoro
