#pragma once
// What a holder keeps about its session: the tool, the output history, the
// attached clients and the record kept in "<hid>.json". One thread (the
// holder's loop) owns it, so nothing here takes a lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/pty_child.h"
#include "sessions/records.h"

namespace telvoro {

// The history keeps at most this many chunks, or about this many bytes.
inline constexpr std::size_t kMaxHistoryChunks = 5000;
inline constexpr std::uint64_t kMaxHistoryBytes = 8'388'608;
inline constexpr std::size_t kMaxHolderClients = 16;

enum class ClientRole : std::uint8_t { Console = 0, App = 1, Watch = 2 };
std::string_view role_name(ClientRole role);

struct HistoryChunk {
    std::string text;
    std::uint64_t seq = 0;
};

// One entry of the client list; its connection is the loop's.
struct HolderClient {
    std::uint64_t number = 0;
    std::uint64_t active_stamp = 0;
    bool has_size = false;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    ClientRole role = ClientRole::App;
};

struct HolderState {
    HolderState(std::filesystem::path dir, Meta record, PtyChild tool, std::filesystem::path socket);

    // Fixed for the holder's life.
    const std::filesystem::path dir;
    const std::filesystem::path log_path;
    const std::filesystem::path socket_path;
    const PtyChild pty;
    const Meta meta_template;  // the members that never change while it runs

    bool final_written = false;
    std::deque<HistoryChunk> history;  // consecutive sequence numbers, oldest first
    std::vector<HolderClient> clients;
    std::optional<std::int32_t> exit_code;
    std::optional<std::chrono::steady_clock::time_point> exit_time;
    std::uint64_t seq = 0;
    std::uint64_t history_bytes = 0;
    std::uint64_t client_counter = 0;
    std::uint64_t activity_counter = 0;
    std::uint64_t last_activity = 0;
    std::uint64_t size_generation = 0;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    bool running = true;
    bool dirty = false;
    bool closing = false;
    bool ever_attached = false;
};

// Attached clients whose role is not "watch".
std::uint32_t counted_clients(const HolderState& state);
// The record as it stands now.
Meta snapshot_holder_state(const HolderState& state);
// Writes the record now, unless the final one is written.
void write_meta_now(HolderState& state);
// Writes the last record; later writes do nothing.
void finish_meta(HolderState& state);
void log_holder_line(const HolderState& state, std::string_view message);

// Adds one chunk of output, dropping the oldest beyond the history's bounds.
void append_output_chunk(HolderState& state, std::string text);
// The first kept chunk with a sequence number above `seq`, as an index into
// the history (its size when there is none).
std::size_t first_chunk_after(const HolderState& state, std::uint64_t seq);
// Takes the longest valid UTF-8 text from `pending` (bad sequences in the
// middle become U+FFFD) and leaves an incomplete sequence at its end there.
std::string split_utf8_tail(std::string& pending);

// The size policy: marks the client active and gives the terminal the size of
// the console or app client active last; true when the size changed.
bool fit_pty_size(HolderState& state, std::uint64_t number);
bool apply_size_policy(HolderState& state);
// Removes the client and applies the size policy again.
void remove_holder_client(HolderState& state, std::uint64_t number);

}  // namespace telvoro
