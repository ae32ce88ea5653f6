#pragma once
// A claude session's conversation as the apps read it (the transcript, in
// windows that never re-read what the app holds) and what the session is
// doing right now (its activity), both from the session's own file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/files/shown_files.h"

namespace telvoro {

// The entries one line of a session file gives, one at a time: a line of a
// hundred thousand items holds one item's members at a time. The line must
// outlive it.
class TranscriptLine {
public:
    explicit TranscriptLine(std::string_view line);
    ~TranscriptLine();
    TranscriptLine(TranscriptLine&&) noexcept;
    TranscriptLine& operator=(TranscriptLine&&) noexcept;

    // The next entry, or none once the line has given all of them.
    std::optional<Json> next();
    // The same appended to `out` as compact JSON text; false once none is left.
    bool next_text(std::string& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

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

// A transcript request's window of a session file, read a piece at a time as
// its entries are asked for, in order: an answer can be written as they come,
// holding the line being read and one entry, never the window's entries.
class TranscriptReader {
public:
    // None when the file cannot be sized or read. `size`, when given, stands
    // for the file's size: a second reading of the same window (an answer
    // sized first, then sent) reads the same bytes even if the file grew.
    static std::optional<TranscriptReader> open(const std::filesystem::path& file, std::int64_t since,
                                                const ShownFiles& shown, std::optional<std::uint64_t> size = {});
    ~TranscriptReader();
    TranscriptReader(TranscriptReader&&) noexcept;
    TranscriptReader& operator=(TranscriptReader&&) noexcept;

    // The next entry of the window's complete lines; none at their end (or
    // where the file stops giving bytes, as far as the read got).
    std::optional<Json> next();
    // The same appended to `out` as compact JSON text; false at the end.
    bool next_text(std::string& out);
    // Once next() gave none: where the caller's next request starts (`next`).
    std::uint64_t next_offset() const;
    bool truncated_before() const;
    // The size the window was taken from.
    std::uint64_t size() const;

private:
    struct State;
    explicit TranscriptReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The complete lines of the window as entries, all at once; none when the
// file cannot be sized or read.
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
