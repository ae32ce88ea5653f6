#pragma once
// The Varnet client helper (telvoro-vip): where its binary is found, which
// features it offers, how it is started with its secrets, what it reports over
// its loopback report connection, and how it is stopped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/process.h"

namespace telvoro::vip {

namespace fs = std::filesystem;

// The bridge context of a Lumo-out or join request; defined with those owners.
struct LumoRequestContext;

// Checks the staged helper file; the error's message is the refusal text.
using HelperVerify = std::function<Status(const fs::path&)>;

struct VarnetHelperOptions {
    fs::path state_dir;
    fs::path log_dir;
    std::string label;  // "join", "devicelumo", or the Lumo-out manager's own
    std::string client_id;
    std::optional<std::string> interface_name;
    bool full_tunnel = false;
    HelperVerify verify;
};

struct VarnetAssignment {
    std::string address;
    std::map<std::string, std::string> remap;
    std::optional<std::string> device_address;
    std::optional<std::string> gateway;
};

// Most unread "inbound" events kept; older ones are dropped and counted.
inline constexpr std::size_t kMaxQueuedInbound = 2048;

// What the helper reported. The reader thread is its only writer; `changed`
// is notified after every event and when the report connection ends.
struct VarnetHelperReport {
    mutable std::mutex mutex;
    std::condition_variable changed;

    std::optional<std::uint64_t> rtt_ms;
    std::deque<Json> inbound;
    std::uint64_t dropped_inbound = 0;
    std::optional<VarnetAssignment> assignment;
    std::optional<Json> assignment_json;
    std::optional<std::string> failure;
    std::optional<std::chrono::steady_clock::time_point> last_receive;
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    bool direct = false;
    bool stopped = false;
};

struct VarnetHelperStartError {
    std::string code;  // "host_not_supported" or "start_failed"
    std::string message;
};

// The thread "<label>-helper" that reads the report connection. Ending it
// shuts the connection down, which wakes the reader, and joins it.
class HelperReportReader {
public:
    HelperReportReader() = default;
    HelperReportReader(std::shared_ptr<UniqueFd> connection, std::jthread thread)
        : connection_(std::move(connection)), thread_(std::move(thread)) {}
    HelperReportReader(HelperReportReader&&) noexcept = default;
    HelperReportReader& operator=(HelperReportReader&& other) noexcept;
    ~HelperReportReader() { stop(); }

    void stop();

private:
    std::shared_ptr<UniqueFd> connection_;  // the reader's own descriptor of it
    std::jthread thread_;
};

// One running helper process.
struct VarnetHelperRunning {
    std::vector<std::string> features;
    Child child;
    std::shared_ptr<VarnetHelperReport> report;
    UniqueFd connection;  // the agent's end of the report connection
    HelperReportReader reader;  // last: it ends first
};

// One owner's helper; shared by the owner and its threads.
struct VarnetHelper {
    explicit VarnetHelper(VarnetHelperOptions o) : options(std::move(o)) {}
    const VarnetHelperOptions options;

    std::mutex context_mutex;
    std::shared_ptr<const LumoRequestContext> request_context;

    std::mutex running_mutex;
    std::optional<VarnetHelperRunning> running;
};

void set_request_context(VarnetHelper& helper, std::shared_ptr<const LumoRequestContext> context);

// The file "telvoro-vip" in the folder of `file` ("." when it has none).
fs::path build_varnet_helper_path(const fs::path& file);

// The folders searched after the override and the staged copy.
inline constexpr std::string_view kInstalledHelperDir = "/usr/local/lib/telvoro";

// The helper binary, or the refusal text of the last candidate refused.
// `installed_dir` is kInstalledHelperDir outside tests.
std::expected<fs::path, std::string> locate_varnet_helper(const std::optional<std::string>& override_path,
                                                          const fs::path& state_dir, const HelperVerify& verify,
                                                          const fs::path& installed_dir = kInstalledHelperDir);

// A TCP listener bound to 127.0.0.1 on a port the system chose.
struct LocalListener {
    UniqueFd fd;
    std::uint16_t port = 0;
};
Result<LocalListener> probe_free_local_port();

// One IPv4 address of an interface, as the system lists it.
struct InterfaceAddress {
    std::string interface;
    std::uint32_t address = 0;  // host byte order
    std::uint32_t netmask = 0;
};
// The local networks the helper must leave alone, "a.b.c.d/n", each once.
std::vector<std::string> local_prefixes(const std::vector<InterfaceAddress>& addresses);
std::vector<InterfaceAddress> system_interface_addresses();

// The features a helper binary offers ("--features"), cached per file version.
std::vector<std::string> query_helper_features(const fs::path& helper,
                                               std::chrono::milliseconds limit = std::chrono::seconds(5));

// The helper's log file name in its log folder.
std::string helper_log_file_name(const VarnetHelperOptions& options);

std::expected<void, VarnetHelperStartError> start_varnet_helper(const std::shared_ptr<VarnetHelper>& helper,
                                                                const std::string& worker_url);
void stop_varnet_helper(VarnetHelper& helper);
bool is_varnet_helper_running(VarnetHelper& helper);
bool read_varnet_helper_flag(VarnetHelper& helper);
std::shared_ptr<VarnetHelperReport> clone_varnet_helper_state(VarnetHelper& helper);
// The queued inbound events, oldest first, and how many were dropped since the last drain.
std::pair<std::vector<Json>, std::uint64_t> drain_inbound_reports(VarnetHelper& helper);
std::vector<std::string> helper_features(VarnetHelper& helper);

// Applies one report line to the report (the caller holds its lock).
void apply_helper_event(VarnetHelperReport& report, std::string_view line,
                        std::chrono::steady_clock::time_point now);

// Byte comparison whose time does not depend on where the texts differ.
bool secret_equals(std::string_view a, std::string_view b);

}  // namespace telvoro::vip
