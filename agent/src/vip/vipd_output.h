#pragma once
// What the daemon's output and status file say: its clients, its bridge
// connection and whether the service refused its session; and the thread that
// tails its log.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"

namespace telvoro {

enum class VipdRefusal { None, SessionRefused, AuthRefused };

struct VipdWatch {
    std::string last_line;
    std::optional<MonoTime> not_connected_since;
    std::optional<MonoTime> last_client_activity;
    std::set<std::uint64_t> clients;
    std::set<std::uint64_t> link_clients;
    bool connected = false;
    bool ever_connected = false;
    bool status_file_seen = false;
    VipdRefusal refusal = VipdRefusal::None;

    // Clients that are not Lumo Link connections.
    [[nodiscard]] std::uint64_t lumo_in_clients() const;
};

void apply_vipd_output_line(VipdWatch& watch, std::string_view line, MonoTime now);

// Every line of the text (split at line feeds, a carriage return before one
// dropped, a last line without one included).
void replay_vipd_log(VipdWatch& watch, std::string_view text, MonoTime now);

struct VipdStatus {
    std::string state;
    std::uint64_t updated = 0;
    std::optional<std::uint32_t> pid;
    std::optional<std::int32_t> exit_code;
};

std::optional<VipdStatus> parse_vipd_status_file(std::string_view text);

// The longest line the tail hands on; the rest of a longer line is skipped.
inline constexpr std::size_t kMaxVipdLineBytes = 1024 * 1024;

// One running "vipd-log" thread. Dropping it sets the stop flag and joins.
class VipdLogTail {
public:
    VipdLogTail() = default;
    VipdLogTail(VipdLogTail&&) noexcept = default;
    VipdLogTail& operator=(VipdLogTail&&) noexcept;
    ~VipdLogTail();

    // Sets the flag and waits for the thread (it notices within about 100 ms).
    void stop();

    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::jthread thread;
};

// Starts "vipd-log" on `path` from `offset`; every complete line goes to `lines`.
Result<VipdLogTail> spawn_vipd_log_thread(const std::filesystem::path& path, std::uint64_t offset,
                                          Sender<std::string> lines);

}  // namespace telvoro
