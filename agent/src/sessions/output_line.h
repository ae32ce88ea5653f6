#pragma once
// A holder's output frame read only as far as a reader needs: output is most
// of what a holder sends, and building a JSON value of each frame costs more
// than everything else a reader does with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvoro {

struct OutputLine {
    std::uint64_t seq = 0;
    std::string_view data;  // the "data" text as written: still escaped
};

// The line of an output frame of the shape holders write,
// {"data":"...","seq":N,"type":"output"} with N a plain whole number; none
// for any other line, which the reader then parses whole. The text is not
// checked here.
std::optional<OutputLine> match_output_line(std::string_view line);

// The text of a JSON string's body (what stands between its quotes),
// appended to `out`, or only checked when `out` is null. False when the body
// is no valid JSON text; a full parser may then still be asked, so the check
// is never more lenient than one.
bool decode_json_text(std::string_view body, std::string* out);

}  // namespace telvoro
