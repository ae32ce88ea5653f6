/*
 * Keeps one session's state in step as output arrives and clients come and go. split_utf8_tail
 * cuts raw bytes into valid text, and append_output_chunk numbers a text and stores it in a
 * bounded history that first_chunk_after searches by number. A client's activity and its removal
 * both end in apply_size_policy, which may resize the terminal. Changes set `dirty` and
 * write_meta_now clears it; finish_meta comes last, since no record is written after it.
 */
#include "sessions/holder_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// How many bytes a sequence starting with `lead` has; 0 for a byte that
// cannot start one.
std::size_t sequence_length(unsigned char lead) {
    // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so they get 0.
    // ASCII gets 0 too, being complete by itself.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `byte` may follow `lead` as the second byte of a sequence.
bool valid_second(unsigned char lead, unsigned char byte) {
    // After E0 and F0 a lower second byte would make an overlong form, after ED a higher one a
    // surrogate, and after F4 a higher one a value past U+10FFFF.
    if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
    if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
    if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
    if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
    return byte >= 0x80 && byte <= 0xBF;
}

// The length of an incomplete but so far valid sequence at the end, or 0.
std::size_t incomplete_tail(std::string_view bytes) {
    // Three bytes are enough: a sequence has at most four, so an incomplete one has at most three.
    const std::size_t look = std::min<std::size_t>(3, bytes.size());
    for (std::size_t back = 1; back <= look; ++back) {
        const std::size_t start = bytes.size() - back;
        const auto lead = static_cast<unsigned char>(bytes[start]);
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t need = sequence_length(lead);
        // E2 82 at the end gives need 3 and back 2, so both bytes wait for the third; with E2 82
        // AC back is 3 and nothing waits.
        if (need <= back) return 0;
        for (std::size_t i = 1; i < back; ++i) {
            const auto byte = static_cast<unsigned char>(bytes[start + i]);
            if (i == 1 ? !valid_second(lead, byte) : (byte & 0xC0) != 0x80) return 0;
        }
        return back;
    }
    return 0;
}

}  // namespace

std::string_view role_name(ClientRole role) {
    switch (role) {
        case ClientRole::Console: return "console";
        case ClientRole::Watch: return "watch";
        case ClientRole::App: break;
    }
    return "app";
}

// Members are initialised in the order of their declaration: `log_path` reads `record.hid` before
// `record` is moved, and the later ones read `meta_template` instead.
HolderState::HolderState(fs::path folder, Meta record, PtyChild tool, fs::path socket)
    : dir(std::move(folder)),
      log_path(dir / fmt::format("{}.log", record.hid)),
      socket_path(std::move(socket)),
      pty(std::move(tool)),
      meta_template(std::move(record)),
      last_activity(meta_template.started_at),
      cols(meta_template.cols),
      rows(meta_template.rows) {}

std::uint32_t counted_clients(const HolderState& state) {
    return static_cast<std::uint32_t>(
        std::ranges::count_if(state.clients, [](const HolderClient& c) { return c.role != ClientRole::Watch; }));
}

Meta snapshot_holder_state(const HolderState& state) {
    Meta meta = state.meta_template;
    meta.state = state.running ? "running" : "exited";
    meta.exit_code = state.exit_code;
    meta.clients = counted_clients(state);
    meta.cols = state.cols;
    meta.rows = state.rows;
    meta.last_activity = state.last_activity;
    return meta;
}

void write_meta_now(HolderState& state) {
    if (state.final_written) return;
    (void)write_meta(state.dir, state.meta_template.hid, snapshot_holder_state(state));
    state.dirty = false;
}

void finish_meta(HolderState& state) {
    // The flag is set second, because write_meta_now does nothing once it is.
    write_meta_now(state);
    state.final_written = true;
}

void log_holder_line(const HolderState& state, std::string_view message) {
    append_holder_log_line(state.log_path, message);
}

void append_output_chunk(HolderState& state, std::string text) {
    state.seq += 1;
    state.history_bytes += text.size();
    state.history.push_back(HistoryChunk{std::move(text), state.seq});
    // The newest chunk stays even when it alone exceeds the byte limit. Dropping only from the
    // front keeps the numbers consecutive, which first_chunk_after relies on.
    while (state.history.size() > kMaxHistoryChunks ||
           (state.history_bytes > kMaxHistoryBytes && state.history.size() > 1)) {
        state.history_bytes -= state.history.front().text.size();
        state.history.pop_front();
    }
    state.last_activity = unix_now_unsigned();
    state.dirty = true;
}

std::size_t first_chunk_after(const HolderState& state, std::uint64_t seq) {
    if (state.history.empty()) return 0;
    const std::uint64_t oldest = state.history.front().seq;
    if (seq < oldest) return 0;
    // With chunks 10 to 14 kept, `seq` 12 gives 12 - 10 + 1 = 3, the index of chunk 13; 14 or more
    // gives 5, the end.
    return static_cast<std::size_t>(std::min<std::uint64_t>(seq - oldest + 1, state.history.size()));
}

std::string split_utf8_tail(std::string& pending) {
    const std::size_t keep = incomplete_tail(pending);
    const std::string_view whole = std::string_view(pending).substr(0, pending.size() - keep);
    std::string text = is_valid_utf8(whole) ? std::string(whole) : utf8_lossy(whole);
    // `whole` is a view into `pending`, so the erase has to wait until `text` is its own copy.
    pending.erase(0, pending.size() - keep);
    return text;
}

bool apply_size_policy(HolderState& state) {
    const HolderClient* picked = nullptr;
    for (const HolderClient& client : state.clients) {
        if (client.role == ClientRole::Watch || !client.has_size) continue;
        // On equal stamps the client later in the list wins.
        if (picked == nullptr || client.active_stamp >= picked->active_stamp) picked = &client;
    }
    if (picked == nullptr || !state.running || (picked->cols == state.cols && picked->rows == state.rows)) {
        return false;
    }
    state.cols = picked->cols;
    state.rows = picked->rows;
    state.dirty = true;
    state.size_generation += 1;
    (void)state.pty.resize(state.cols, state.rows);
    return true;
}

bool fit_pty_size(HolderState& state, std::uint64_t number) {
    state.activity_counter += 1;
    const auto it = std::ranges::find(state.clients, number, &HolderClient::number);
    if (it == state.clients.end() || it->role == ClientRole::Watch) return false;
    it->active_stamp = state.activity_counter;
    return apply_size_policy(state);
}

void remove_holder_client(HolderState& state, std::uint64_t number) {
    std::erase_if(state.clients, [number](const HolderClient& c) { return c.number == number; });
    apply_size_policy(state);
    // Set even when the size stayed the same, as the record also holds the client count.
    state.dirty = true;
}

}  // namespace telvoro
