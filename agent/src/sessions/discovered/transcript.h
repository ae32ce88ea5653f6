#pragma once
// A claude session's conversation as the apps read it (the transcript, in
// windows that never re-read what the app holds) and what the session is
// doing right now (its activity), both from the session's own file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/files/shown_files.h"

namespace telvoro {

// The entries one line of a session file gives, appended to `entries`.
void build_claude_transcript(std::string_view line, Json& entries);

struct TranscriptPage {
    Json entries = Json::array();
    std::uint64_t next = 0;
    bool truncatedBefore = false;
};

// The window after `since` (-1: none) of a file of `size` bytes: where
// reading starts and whether the start cuts into the file.
struct TranscriptWindow {
    std::uint64_t start = 0;
    bool cut = false;
};
TranscriptWindow transcript_window(std::uint64_t size, std::int64_t since);

// The complete lines of the window as entries; none when the file cannot be
// sized or read.
std::optional<TranscriptPage> read_transcript(const std::filesystem::path& file, std::int64_t since,
                                             const ShownFiles& shown);

// More than 60 characters: the first 59 and "…".
std::string shorten_label(std::string_view text);
// The texts between "<tool-use-id>" and the next "</tool-use-id>".
std::vector<std::string> tool_use_ids(std::string_view text);

// A line's "timestamp" as Unix milliseconds, when it has one.
std::optional<std::int64_t> parse_entry_time(std::string_view text);

// The activity answer; none when the file cannot be read. `own`: the caller's
// own input time, Unix milliseconds.
std::optional<Json> session_activity(const std::filesystem::path& file, std::optional<std::int64_t> own,
                                     std::int64_t now_ms, const ShownFiles& shown);

}  // namespace telvoro
