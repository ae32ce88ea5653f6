/*
 * Reads a claude session's file of JSON lines in two separate ways: as entries to show, and as a
 * summary of what the session is doing. For entries, TranscriptReader::open picks a window of the
 * file and reads it in pieces; complete lines are cut from these and TranscriptLine gives the
 * entries of one line at a time. The reader's next and next_text share one position, so an entry
 * handed out by one is not given by the other. The offset after the last line taken can serve as
 * `since` of a later read. For the summary, session_activity runs the lines of the file's tail
 * through Activity in order.
 */
#include "sessions/discovered/transcript.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "sessions/discovered/discovery.h"
#include "base/json_pick.h"
#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEntryChars = 4000;
// The furthest a reader may lag behind the file's end and still read on from its own offset;
// beyond it the reader starts afresh from the last part of the file.
constexpr std::uint64_t kKeepUpBytes = 4194304;
constexpr std::uint64_t kFirstWindowBytes = 307200;
constexpr std::uint64_t kActivityBytes = 262144;
// A prompt counts as the agent's own when its time lies from 2 seconds before to 30 seconds after
// the time given as `own`.
constexpr std::int64_t kOwnSlackMs = 2000;
constexpr std::int64_t kOwnTurnMs = 30000;
// Fifteen minutes without an entry and an open turn no longer counts as working.
constexpr std::int64_t kIdleTurnMs = 900000;
// A background task with no end seen is dropped from the answer after three hours.
constexpr std::int64_t kBackgroundMs = 10800000;

// Points into `object`, so the object has to outlive the result. Null stands for a missing member
// and for one that is not a string.
const std::string* text_at(const Json& object, const char* name) {
    const Json* value = json_member(object, name);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The limit counts characters after trimming, not bytes, so no character is cut in half.
std::string entry_text(std::string_view text) {
    bool cut = false;
    std::string out(first_utf8_chars(trim(text), kEntryChars, &cut));
    if (cut) out += " …";
    return out;
}

std::string tool_call_text(const Json& item) {
    const std::string* name = text_at(item, "name");
    std::string text = name != nullptr ? *name : "tool";
    const Json* input = json_member(item, "input");
    for (const char* key : {"command", "file_path", "pattern", "description"}) {
        const std::string* detail = input != nullptr ? text_at(*input, key) : nullptr;
        if (detail == nullptr) continue;
        if (!detail->empty()) text += ": " + *detail;
        // The first key that holds a string decides, even when that string is empty: a "Bash" call
        // with the command "ls" gives "Bash: ls", one with an empty command gives "Bash".
        break;
    }
    return text;
}

std::string tool_result_text(const Json& item) {
    const Json* content = json_member(item, "content");
    if (content == nullptr) return "";
    if (content->is_string()) return std::string(trim(content->get_ref<const std::string&>()));
    std::string joined;
    if (content->is_array()) {
        // Tells the first text part apart by a flag rather than by `joined` being empty, so an
        // empty part still gets its line break.
        bool first = true;
        for (const Json& part : *content) {
            const std::string* text = text_at(part, "text");
            if (text == nullptr) continue;
            if (!first) joined += "\n";
            joined += *text;
            first = false;
        }
    }
    return std::string(trim(joined));
}

struct BackgroundTask {
    std::string id;
    std::string label;
    std::optional<std::int64_t> started;
};

// The running state of a session as its lines are read in order.
struct Activity {
    bool open = false;
    // Whether the current turn was started by someone other than the agent. It starts true, so a
    // turn whose prompt lies before the part read counts as foreign.
    bool foreign = true;
    std::optional<std::string> tool;
    std::optional<std::int64_t> turn_start;
    std::optional<std::int64_t> last_entry;
    std::optional<std::int64_t> last_foreign;
    // Output tokens of the current turn by message id, as one message may be spread over several
    // lines.
    std::map<std::string, std::uint64_t> tokens;
    std::vector<BackgroundTask> background;
};

// The first text of a user line's content, or none when the line only keeps the turn open.
std::optional<std::string> user_prompt(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) return std::nullopt;
    const Json* first_text = nullptr;
    for (const Json& item : content) {
        const std::string* type = text_at(item, "type");
        if (type == nullptr) continue;
        // A tool result is part of the running turn, even when a text stands beside it in the same
        // line.
        if (*type == "tool_result") return std::nullopt;
        if (*type == "text" && first_text == nullptr) first_text = &item;
    }
    if (first_text == nullptr) return std::nullopt;
    const std::string* text = text_at(*first_text, "text");
    // A text item without its text still counts as a prompt, an empty one.
    return text != nullptr ? *text : std::string();
}

// False when the line is to be skipped entirely.
bool read_user_line(const Json& message, std::optional<std::int64_t> time, std::optional<std::int64_t> own,
                    Activity& state) {
    const Json* content = json_member(message, "content");
    const auto prompt = content != nullptr ? user_prompt(*content) : std::nullopt;
    if (!prompt) {
        state.open = true;
        return true;
    }
    std::string_view lead(*prompt);
    // For a prompt of white space alone the search finds nothing; the minimum then takes off the
    // whole text instead of running past its end.
    lead.remove_prefix(std::min(lead.size(), lead.find_first_not_of(" \t\r\n\f\v")));
    // Lines of commands typed into the tool leave the state untouched, the time of the last entry
    // included.
    if (lead.starts_with("<command-") || lead.starts_with("<local-command")) return false;
    if (lead.starts_with("[Request interrupted")) {
        state.open = false;
        return true;
    }
    // A real prompt begins a new turn, so the tool and token counts of the turn before are
    // dropped. Background tasks stay, as they can outlast a turn.
    state.tool.reset();
    state.tokens.clear();
    // With `own` at 100000, prompts timed 98000 to 130000 are the agent's and those at 97999 or
    // 130001 are foreign. Without a time or without `own` the turn is foreign.
    if (own && time && *time >= *own - kOwnSlackMs) state.foreign = *time > *own + kOwnTurnMs;
    else state.foreign = true;
    state.turn_start = time;
    state.open = true;
    return true;
}

// Unlike tool_call_text, this passes over a blank value and tries the next key. The result is one
// short line for a status display.
std::string tool_detail(const Json& input) {
    for (const char* key : {"description", "command", "file_path", "pattern", "url", "prompt"}) {
        const std::string* text = text_at(input, key);
        if (text != nullptr && !trim(*text).empty()) return shorten_label(first_line(trim(*text)));
    }
    return "";
}

std::string background_label(const Json& item, const Json& input) {
    // The command is looked at only when there is no description at all; a description that is not
    // a string leads to the tool's name.
    const Json* taken = json_member(input, "description");
    if (taken == nullptr) taken = json_member(input, "command");
    std::string text;
    if (taken != nullptr && taken->is_string()) text = taken->get<std::string>();
    else if (const std::string* name = text_at(item, "name")) text = *name;
    return shorten_label(first_line(text));
}

void read_assistant_line(const Json& line, const Json& message, std::optional<std::int64_t> time,
                         Activity& state) {
    // A missing count comes back as null and fails the check below, as a negative or fractional
    // one does.
    const Json tokens = message.value(Json::json_pointer("/usage/output_tokens"), Json());
    if (tokens.is_number_unsigned()) {
        std::string id;
        if (const std::string* msg = text_at(message, "id")) id = *msg;
        else if (const std::string* uuid = text_at(line, "uuid")) id = *uuid;
        auto& count = state.tokens[id];
        // Lines of one message repeat its count as it grows, so the largest is kept: 5 and then
        // 120 make 120, not 125.
        count = std::max(count, tokens.get<std::uint64_t>());
    }
    if (const Json* content = json_member(message, "content"); content != nullptr && content->is_array()) {
        for (const Json& item : *content) {
            if (const std::string* type = text_at(item, "type"); type == nullptr || *type != "tool_use") continue;
            state.open = true;
            const Json* input_ptr = json_member(item, "input");
            const Json input = input_ptr != nullptr ? *input_ptr : Json::object();
            const std::string* name = text_at(item, "name");
            std::string tool = name != nullptr ? *name : "";
            if (std::string detail = tool_detail(input); !detail.empty()) tool += ": " + detail;
            // A later call replaces the earlier one, so the last tool call read is the one
            // reported.
            state.tool = std::move(tool);
            const Json* background = json_member(input, "run_in_background");
            const bool in_background = background != nullptr && ((background->is_boolean() && background->get<bool>()) ||
                                                                  (background->is_string() && *background == "true"));
            if (!in_background) continue;
            const std::string* id_text = text_at(item, "id");
            BackgroundTask task{.id = id_text != nullptr ? *id_text : "", .label = background_label(item, input),
                                .started = time};
            // A call met again under the same id replaces its earlier record instead of being
            // listed twice.
            std::erase_if(state.background, [&](const BackgroundTask& other) { return other.id == task.id; });
            state.background.push_back(std::move(task));
        }
    }
    // Checked after the content, since a tool call in the same message opens the turn and this
    // stop reason has to win.
    if (const std::string* stop = text_at(message, "stop_reason"); stop != nullptr && *stop == "end_turn") {
        state.tool.reset();
        state.open = false;
    }
}

void read_activity_line(const Json& line, std::optional<std::int64_t> own, Activity& state) {
    const std::string* type = text_at(line, "type");
    if (type == nullptr) return;
    if (*type == "system") {
        // This line marks the end of a turn. It returns before the times are set, so it does not
        // count as an entry.
        if (const std::string* subtype = text_at(line, "subtype"); subtype != nullptr && *subtype == "turn_duration") {
            state.open = false;
        }
        return;
    }
    if ((*type != "user" && *type != "assistant") || json_true_member(line, "isMeta") ||
        json_true_member(line, "isSidechain")) {
        return;
    }
    const Json* message = json_member(line, "message");
    if (message == nullptr) return;
    std::optional<std::int64_t> time;
    if (const std::string* stamp = text_at(line, "timestamp")) time = parse_entry_time(*stamp);
    if (*type == "user") {
        if (!read_user_line(*message, time, own, state)) return;
    } else {
        read_assistant_line(line, *message, time, state);
    }
    if (time) {
        state.last_entry = time;
        // Runs after the line was handled, so a prompt that starts a foreign turn is itself
        // counted as foreign.
        if (state.foreign) state.last_foreign = time;
    }
}

Json optional_ms(std::optional<std::int64_t> value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

namespace {

// The members of a line an entry is made of, but for the items of its
// content, which are read one at a time.
const std::vector<JsonPath>& line_members() {
    static const std::vector<JsonPath> paths = {{"isSidechain"}, {"type"}, {"timestamp"}, {"message", "id"},
                                                {"message", "usage", "output_tokens"}, {"message", "content"}};
    return paths;
}

// The members of a content item an entry is made of.
const std::vector<JsonPath>& item_members() {
    static const std::vector<JsonPath> paths = [] {
        std::vector<JsonPath> wanted = {{"type"}, {"text"}, {"name"}, {"content"}, {"content", "*", "text"}};
        // These are the keys tool_call_text looks for. One added there has to be added here too,
        // or its value is not picked from the line and the detail stays out of the entry.
        for (const char* detail : {"command", "file_path", "pattern", "description"}) wanted.push_back({"input", detail});
        return wanted;
    }();
    return paths;
}

// An entry's own members; the line gives the rest.
struct EntryFacts {
    // A view without its own text: it is set from string literals, which last as long as the
    // program.
    std::string_view kind;
    std::string text;  // as the entry shows it
};

// `kind` is who wrote the line and applies to text items; tool calls and results carry kinds of
// their own. Blank texts and empty results give no entry, while a tool call gives one even without
// a name.
std::optional<EntryFacts> item_facts(const Json& item, std::string_view kind) {
    const std::string* item_type = text_at(item, "type");
    if (item_type == nullptr) return std::nullopt;
    if (*item_type == "text") {
        const std::string* text = text_at(item, "text");
        if (text != nullptr && !trim(*text).empty()) return EntryFacts{kind, entry_text(*text)};
    } else if (*item_type == "tool_use") {
        return EntryFacts{"tool", entry_text(tool_call_text(item))};
    } else if (*item_type == "tool_result") {
        const std::string text = tool_result_text(item);
        if (!text.empty()) return EntryFacts{"result", entry_text(text)};
    }
    return std::nullopt;
}

constexpr std::uint64_t kReadStep = 65536;

}  // namespace

struct TranscriptLine::State {
    std::string_view line;
    std::string_view kind;
    // The members every entry of the line shares: empty, or none, when absent.
    std::string at;
    std::string msg;
    std::optional<std::uint64_t> out;
    // At most one of this and `items` is set: a message's content is either one string or an array
    // of items.
    std::optional<EntryFacts> text_entry;
    std::optional<JsonItemPicker> items;

    std::optional<EntryFacts> next_facts() {
        // The exchange empties the member, so the single text is given once and the next call
        // reaches the end.
        if (text_entry) return std::exchange(text_entry, std::nullopt);
        // Items that make no entry are passed over here, so none means the line is used up. The
        // picker is dropped at its end and later calls return at once.
        while (items) {
            const auto item = items->next();
            if (!item) {
                items.reset();
                break;
            }
            if (auto made = item_facts(*item, kind)) return made;
        }
        return std::nullopt;
    }

    Json entry_json(EntryFacts facts) const {
        Json object = Json::object();
        if (!at.empty()) object["at"] = at;
        object["kind"] = facts.kind;
        if (!msg.empty()) object["msg"] = msg;
        if (out) object["out"] = *out;
        object["text"] = std::move(facts.text);
        return object;
    }

    // The same as compact JSON text, written directly: a line may give a
    // hundred thousand entries.
    void append_entry_text(std::string& text, const EntryFacts& facts) const {
        // Writes the members in the order at, kind, msg, out, text and leaves out the same absent
        // ones as entry_json; a change to one has to be made in both. As "kind" is present in
        // every entry, "at" brings its comma behind it and the later members bring theirs in
        // front.
        text += '{';
        if (!at.empty()) {
            text += R"("at":)";
            append_json_string(text, at);
            text += ',';
        }
        text += R"("kind":)";
        append_json_string(text, facts.kind);
        if (!msg.empty()) {
            text += R"(,"msg":)";
            append_json_string(text, msg);
        }
        if (out) {
            text += R"(,"out":)";
            text += std::to_string(*out);
        }
        text += R"(,"text":)";
        append_json_string(text, facts.text);
        text += '}';
    }
};

// Keeps a view of the line, so the text has to outlive this object. A line that cannot be parsed,
// belongs to a side chain or is from neither the user nor the assistant is no error: it gives no
// entries.
TranscriptLine::TranscriptLine(std::string_view line) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.line = line;
    // What the line is, read first with its content's items passed over: a
    // line may be megabytes of items that give nothing.
    std::size_t dropped = 0;
    const auto picked = pick_json_members(line, line_members(), {.dropped = &dropped});
    if (!picked) return;
    const Json& object = *picked;
    if (json_true_member(object, "isSidechain")) return;
    const std::string* type = text_at(object, "type");
    if (type == nullptr || (*type != "user" && *type != "assistant")) return;
    s.kind = *type == "user" ? "you" : "claude";
    if (const std::string* at = text_at(object, "timestamp"); at != nullptr) s.at = *at;
    // A message that holds only items has nothing kept yet.
    const Json no_message = Json::object();
    const Json* message = json_member(object, "message");
    if (message == nullptr) message = &no_message;
    if (const std::string* msg = text_at(*message, "id")) s.msg = *msg;
    const Json out = message->value(Json::json_pointer("/usage/output_tokens"), Json());
    if (out.is_number_unsigned()) s.out = out.get<std::uint64_t>();
    if (const std::string* content = text_at(*message, "content")) {
        if (!trim(*content).empty()) s.text_entry = EntryFacts{s.kind, entry_text(*content)};
        return;
    }
    // Content that is an array was dropped above, as anything else not kept.
    if (dropped > 0) s.items.emplace(line, std::vector<std::string>{"message", "content"}, item_members());
}

// The destructor and the moves are defined here because unique_ptr needs the complete State to
// delete it.
TranscriptLine::~TranscriptLine() = default;
TranscriptLine::TranscriptLine(TranscriptLine&&) noexcept = default;
TranscriptLine& TranscriptLine::operator=(TranscriptLine&&) noexcept = default;

std::optional<Json> TranscriptLine::next() {
    auto facts = state_->next_facts();
    if (!facts) return std::nullopt;
    return state_->entry_json(std::move(*facts));
}

// Appends to `out`, so a caller can gather many entries in one string, and leaves it unchanged
// when it returns false.
bool TranscriptLine::next_text(std::string& out) {
    const auto facts = state_->next_facts();
    if (!facts) return false;
    state_->append_entry_text(out, *facts);
    return true;
}

void build_claude_transcript(std::string_view line, Json& entries) {
    TranscriptLine entry_of(line);
    while (auto made = entry_of.next()) entries.push_back(std::move(*made));
}

// For a file of 5000000 bytes, a `since` of 4900000 starts there uncut, as 100000 bytes are within
// reach. A negative `since`, one past the file's end, or one of 100000, which lags by 4900000,
// starts at 4692800 and is cut. A file up to 307200 bytes is then read from its start.
TranscriptWindow transcript_window(std::uint64_t size, std::int64_t since) {
    if (since >= 0 && static_cast<std::uint64_t>(since) <= size && size - static_cast<std::uint64_t>(since) <= kKeepUpBytes) {
        return {.start = static_cast<std::uint64_t>(since), .cut = false};
    }
    if (size <= kFirstWindowBytes) return {.start = 0, .cut = false};
    return {.start = size - kFirstWindowBytes, .cut = true};
}

struct TranscriptReader::State {
    ShownFiles shown;
    fs::path file;
    std::uint64_t read_at = 0;   // the next byte to read
    std::uint64_t size = 0;      // the file's size the window was taken from
    std::uint64_t end = 0;       // the window's end: that size, or where the file gave out
    bool cut = false;
    bool dropping = false;       // still in the partial first line of a cut window
    std::string bytes;           // read and not yet used, from `used`
    std::size_t used = 0;
    std::size_t searched = 0;    // of `bytes`: no "\n" before this
    std::uint64_t next = 0;      // just after the last complete line used
    std::string line;            // the line being made into entries
    std::optional<TranscriptLine> entries;

    // The next piece of the window into `bytes`; false at its end or when the
    // file gives no more.
    bool read_more() {
        if (read_at >= end) return false;
        // Stops at the window's end, so lines added to the file while it is being read are left
        // for the next read.
        const std::uint64_t asked = std::min(kReadStep, end - read_at);
        auto piece = read_file_range(shown, file, read_at, asked);
        if (!piece) {
            // Makes the failure final: later calls stop at the check above instead of trying the
            // file again.
            end = read_at;
            return false;
        }
        take(*piece, asked);
        return true;
    }

    // A piece read at `read_at`: a short one ends the window where the file ended.
    void take(std::string_view fresh, std::uint64_t asked) {
        if (fresh.size() < asked) end = read_at + fresh.size();
        read_at += fresh.size();
        // Bytes already used are removed before new ones are added, so the buffer holds an
        // unfinished line and one piece, not the whole window. `searched` is an index into the
        // same buffer and moves along.
        if (used > 0) {
            bytes.erase(0, used);
            searched -= used;
            used = 0;
        }
        if (dropping) {
            const auto newline = fresh.find('\n');
            // The partial line fills the whole piece, so nothing of it is kept and the next piece
            // is searched.
            if (newline == std::string_view::npos) return;
            dropping = false;
            // `read_at` is already past this piece: 100 bytes read at 1000 with the line break at
            // index 9 give 1100 - 100 + 9 + 1 = 1010, the first byte of the next line.
            next = read_at - fresh.size() + newline + 1;
            fresh.remove_prefix(newline + 1);
        }
        bytes.append(fresh);
    }

    // The next complete line that is not empty, into `line`.
    bool next_line() {
        for (;;) {
            const auto newline = bytes.find('\n', searched);
            if (newline == std::string::npos) {
                // A long line that spans many pieces is searched once, not from its start after
                // every piece.
                searched = bytes.size();
                // A last line without its line break is not used and not counted in `next`, so a
                // read from that offset gets it whole once it is finished.
                if (!read_more()) return false;
                continue;
            }
            const std::string_view raw = std::string_view(bytes).substr(used, newline - used);
            // Counts the bytes as they stand in the file, before utf8_lossy can change their
            // number. Empty lines are counted too, or the offset would fall behind.
            next += raw.size() + 1;
            used = searched = newline + 1;
            if (raw.empty()) continue;
            line = utf8_lossy(raw);
            return true;
        }
    }
};

TranscriptReader::TranscriptReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
TranscriptReader::~TranscriptReader() = default;
// A move hands over the pointer and leaves State where it is, so the view that `entries` holds of
// `line` stays valid.
TranscriptReader::TranscriptReader(TranscriptReader&&) noexcept = default;
TranscriptReader& TranscriptReader::operator=(TranscriptReader&&) noexcept = default;

std::optional<TranscriptReader> TranscriptReader::open(const fs::path& file, std::int64_t since, const ShownFiles& shown,
                                                       std::optional<std::uint64_t> size) {
    const auto stamp = shown_file_stamp(within_claude_projects(shown, file), file);
    if (!stamp) return std::nullopt;
    // A size from the caller fixes the window's end in place of the file's present size. Should
    // the file be shorter, the first short piece ends the window.
    const std::uint64_t file_size = size.value_or(stamp->size);
    const TranscriptWindow window = transcript_window(file_size, since);
    auto state = std::make_unique<State>();
    state->shown = within_claude_projects(shown, file);
    state->file = file;
    state->read_at = state->next = window.start;
    state->end = state->size = file_size;
    state->cut = state->dropping = window.cut;
    // The first piece is read now: a file that cannot be read has no transcript.
    const std::uint64_t first = std::min(kReadStep, state->end - state->read_at);
    const auto piece = read_file_range(state->shown, file, state->read_at, first);
    if (!piece) return std::nullopt;
    // The first piece goes through the same step as later ones, so the partial line of a cut
    // window is dropped here as well.
    state->take(*piece, first);
    return TranscriptReader(std::move(state));
}

std::optional<Json> TranscriptReader::next() {
    State& s = *state_;
    for (;;) {
        if (s.entries) {
            if (auto made = s.entries->next()) return made;
            // The line's entries have to go before next_line overwrites the text they view.
            s.entries.reset();
        }
        if (!s.next_line()) return std::nullopt;
        s.entries.emplace(s.line);
    }
}

bool TranscriptReader::next_text(std::string& out) {
    State& s = *state_;
    for (;;) {
        if (s.entries) {
            if (s.entries->next_text(out)) return true;
            s.entries.reset();
        }
        if (!s.next_line()) return false;
        s.entries.emplace(s.line);
    }
}

// Moves on when a line is taken, before its entries are handed out. A caller that stops in the
// middle of a line and reads on from here would miss the rest of it, so ask once the entries have
// run out.
std::uint64_t TranscriptReader::next_offset() const { return state_->next; }
bool TranscriptReader::truncated_before() const { return state_->cut; }
std::uint64_t TranscriptReader::size() const { return state_->size; }

std::optional<TranscriptPage> read_transcript(const fs::path& file, std::int64_t since, const ShownFiles& shown) {
    auto reader = TranscriptReader::open(file, since, shown);
    if (!reader) return std::nullopt;
    TranscriptPage page;
    while (auto made = reader->next()) page.entries.push_back(std::move(*made));
    page.next = reader->next_offset();
    page.truncatedBefore = reader->truncated_before();
    return page;
}

// Sixty characters stay as they are; sixty-one become the first 59 and the ellipsis, again 60.
std::string shorten_label(std::string_view text) {
    bool cut = false;
    first_utf8_chars(text, 60, &cut);
    if (!cut) return std::string(text);
    return std::string(first_utf8_chars(text, 59)) + "…";
}

std::vector<std::string> tool_use_ids(std::string_view text) {
    static constexpr std::string_view kOpen = "<tool-use-id>";
    static constexpr std::string_view kClose = "</tool-use-id>";
    std::vector<std::string> ids;
    std::size_t pos = 0;
    while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
        const std::size_t start = pos + kOpen.size();
        const std::size_t end = text.find(kClose, start);
        // A tag without its end stops the search, and the ids found before it are returned.
        if (end == std::string_view::npos) break;
        ids.emplace_back(text.substr(start, end - start));
        pos = end + kClose.size();
    }
    return ids;
}

// Gives milliseconds. What follows the fraction is not read, so the time is taken as UTC.
std::optional<std::int64_t> parse_entry_time(std::string_view text) {
    if (text.size() < 19 || text[4] != '-' || text[10] != 'T') return std::nullopt;
    const auto seconds = fixed_utc_seconds(text);
    if (!seconds) return std::nullopt;
    std::int64_t ms = *seconds * 1000;
    if (text.size() > 19 && text[19] == '.') {
        std::string_view fraction = text.substr(20);
        fraction = fraction.substr(0, std::min(fraction.size(), fraction.find_first_not_of("0123456789")));
        if (fraction.empty()) return std::nullopt;
        // Cut or filled to three digits: ".5" becomes 500 and ".123456" becomes 123. That also
        // keeps the number within what stoi can hold.
        std::string digits(fraction.substr(0, 3));
        digits.resize(3, '0');
        ms += std::stoi(digits);
    }
    return ms;
}

std::optional<Json> session_activity(const fs::path& file, std::optional<std::int64_t> own, std::int64_t now_ms,
                                     const ShownFiles& shown) {
    const auto stamp = shown_file_stamp(within_claude_projects(shown, file), file);
    if (!stamp) return std::nullopt;
    // Looks at the last 262144 bytes at most, so a turn that began earlier is known just by its
    // later lines.
    const std::uint64_t from = stamp->size > kActivityBytes ? stamp->size - kActivityBytes : 0;
    const auto bytes = read_file_range(within_claude_projects(shown, file), file, from, kActivityBytes);
    if (!bytes) return std::nullopt;
    const std::string text = utf8_lossy(*bytes);
    Activity state;
    for (const std::string_view line : split(text, '\n')) {
        // The tail can begin inside a line and the file can end in one half written. Such a piece
        // is passed over here or, when it does not parse, two lines below.
        if (!line.starts_with("{")) continue;
        const Json object = Json::parse(line, nullptr, false);
        if (!object.is_discarded() && object.is_object()) read_activity_line(object, own, state);
    }
    // Searches the raw text rather than the parsed lines, so an end notice counts in whatever kind
    // of line it stands.
    const auto finished = tool_use_ids(text);
    Json background = Json::array();
    std::optional<std::int64_t> background_since;
    for (const auto& task : state.background) {
        if (std::find(finished.begin(), finished.end(), task.id) != finished.end()) continue;
        if (task.started && now_ms - *task.started > kBackgroundMs) continue;
        background.push_back(task.label);
        // Keeps the earliest start among the tasks still listed; the first one is compared with
        // itself.
        if (task.started) background_since = std::min(background_since.value_or(*task.started), *task.started);
    }
    // Needs an open turn, a foreign one, and an entry within the last 15 minutes: one 960000 ms
    // old gives false. When no entry carried a time, the age is not held against it.
    const bool working = state.open && state.foreign && (!state.last_entry || now_ms - *state.last_entry <= kIdleTurnMs);
    std::uint64_t tokens = 0;
    for (const auto& [id, count] : state.tokens) tokens += count;
    Json answer = Json::object();
    answer["working"] = working;
    // Start, tool and tokens describe a running turn and are null or 0 without one. The background
    // tasks and the last foreign entry are reported either way.
    answer["since"] = working ? optional_ms(state.turn_start) : Json(nullptr);
    answer["tool"] = working && state.tool ? Json(*state.tool) : Json(nullptr);
    answer["tokens"] = working ? tokens : 0;
    answer["background"] = std::move(background);
    answer["backgroundSince"] = optional_ms(background_since);
    answer["lastForeignEntryAt"] = optional_ms(state.last_foreign);
    return answer;
}

}  // namespace telvoro
