#pragma once
// The agent's in-memory view of the sessions that run inside holders: one
// `HeldSession` record per holder, shared between the mirror thread, the
// hooks watcher, attach connections and automation watchers, and the
// registry of the process that lists them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/thread_set.h"
#include "sessions/holder_places.h"
#include "sessions/own_holders.h"
#include "sessions/records.h"

namespace telvoro {

enum class SessionState : std::uint8_t { Starting = 0, Running = 1, Exited = 2, Killed = 3 };

// "starting", "running", "exited", "killed".
std::string_view session_state_name(SessionState state);

struct OutputChunk {
    std::string data;
    std::uint64_t seq = 0;
};

// Live output for subscribers. It keeps the last 1024 chunks for them; a
// subscriber that falls further behind loses the oldest, so a slow reader
// never holds back the sender. Chunks sent while nobody subscribes are dropped.
class OutputBroadcast {
    struct Shared;

public:
    static constexpr std::size_t kCapacity = 1024;

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) = delete;
        ~Receiver();
        // The next chunk, waiting at most `limit`; none on timeout.
        std::optional<OutputChunk> next(std::chrono::milliseconds limit);
        // Chunks skipped because this receiver fell behind.
        std::uint64_t lost() const { return lost_; }

    private:
        friend class OutputBroadcast;
        Receiver(std::shared_ptr<Shared> shared, std::uint64_t position) : shared_(std::move(shared)), next_(position) {}
        std::shared_ptr<Shared> shared_;
        std::uint64_t next_ = 0;
        std::uint64_t lost_ = 0;
    };

    OutputBroadcast();
    Receiver subscribe();
    void send(const OutputChunk& chunk);

private:
    std::shared_ptr<Shared> shared_;
};

// Holds no value while the session runs, then its exit code once.
class ExitWatch {
public:
    void set(std::int32_t code);
    std::optional<std::int32_t> get() const;
    // The code, waiting at most `limit` for it.
    std::optional<std::int32_t> wait_for(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<std::int32_t> code_;
};

// The output a record keeps, oldest first. Each chunk is shared, so an answer
// made from it later holds the chunks, not a copy of them; read as chunks.
class KeptOutput {
public:
    using Ref = std::shared_ptr<const OutputChunk>;
    using Refs = std::deque<Ref>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = OutputChunk;
        using difference_type = std::ptrdiff_t;
        using pointer = const OutputChunk*;
        using reference = const OutputChunk&;
        const_iterator() = default;
        explicit const_iterator(Refs::const_iterator at) : at_(at) {}
        reference operator*() const { return **at_; }
        pointer operator->() const { return at_->get(); }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        Refs::const_iterator at_;
    };

    [[nodiscard]] const_iterator begin() const { return const_iterator(refs_.begin()); }
    [[nodiscard]] const_iterator end() const { return const_iterator(refs_.end()); }
    [[nodiscard]] std::size_t size() const { return refs_.size(); }
    [[nodiscard]] bool empty() const { return refs_.empty(); }
    [[nodiscard]] const OutputChunk& front() const { return *refs_.front(); }
    [[nodiscard]] const Refs& refs() const { return refs_; }
    void push_back(Ref chunk) { refs_.push_back(std::move(chunk)); }
    void pop_front() { refs_.pop_front(); }

private:
    Refs refs_;
};

// Everything that changes while the session runs, behind the status lock.
struct SessionStatus {
    KeptOutput recent;
    std::optional<std::int32_t> exit_code;
    std::uint64_t seq = 0;
    std::uint64_t recent_bytes = 0;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    bool lost = false;
    SessionState state = SessionState::Running;
};

struct StatusSnapshot {
    std::optional<std::int32_t> exit_code;
    std::uint64_t seq = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    SessionState state = SessionState::Running;
};

// What a record keeps of its recent output.
inline constexpr std::size_t kMaxRecentChunks = 5000;
inline constexpr std::uint64_t kMaxRecentBytes = 8 * 1024 * 1024;
// Running sessions adopted from records at most, and the output each keeps:
// 32 MiB together, well inside the process's memory ceiling.
inline constexpr std::size_t kMaxAdoptedSessions = 32;
inline constexpr std::uint64_t kMaxAdoptedRecentBytes = 1024 * 1024;

struct HeldSession {
    std::string session_id;
    std::string cli;
    std::string label;
    std::string cwd;
    std::string started_by;
    std::string origin;
    std::string hid;
    HolderSocket sock;
    std::optional<std::string> claude_session_id;
    OutputBroadcast output;
    ExitWatch exit_watch;
    std::uint64_t started_at = 0;
    std::atomic<std::uint64_t> last_activity{0};

    mutable std::mutex status_lock;
    SessionStatus status;

    // The writing half of the mirror's connection; held for a whole frame
    // write so frames of different writers never interleave.
    mutable std::mutex link_lock;
    UniqueFd link;

    std::uint32_t holder_pid = 0;
    std::uint32_t child_pid = 0;
    bool bypass = false;
    // Taken from a record of the sessions folder, not started by this
    // process: the home's user's claim, kept to the adopted sessions' bounds.
    bool adopted = false;
    // Its holder is the process this agent started (or one it started
    // before a restart, as its own list says), listening on the socket.
    bool started_here = false;
    // The most output bytes the record keeps (at least its newest chunk).
    std::uint64_t kept_bytes_limit = kMaxRecentBytes;
    // The holder places the agent's attachments for members hold.
    MemberPlaces member_places;
};

using HeldSessionRef = std::shared_ptr<HeldSession>;

// How long one pass over the records may wait on their holders, all of them
// together, however many there are.
inline constexpr std::chrono::milliseconds kReconcilePassLimit{1500};
// A running record whose holder did not take the mirror is looked at again
// only after this, doubled each time up to the most.
inline constexpr std::chrono::seconds kUnansweredRetryFirst{30};
inline constexpr std::chrono::seconds kUnansweredRetryMost{15 * 60};

// A running record passed over until `retry_at`.
struct UnansweredRecord {
    MonoTime retry_at;
    std::chrono::seconds wait{0};
};

// The two locks are never held together; the reconcile pass holds its own
// around them and nobody waits on it but another pass that asks to.
struct SessionRegistry {
    std::mutex reconcile_lock;
    std::mutex seen_lock;
    std::set<std::string> seen_hids;  // every hid registered or passed over whose record is still there
    std::map<std::string, UnansweredRecord> unanswered;  // under seen_lock
    std::mutex list_lock;
    std::vector<HeldSessionRef> sessions;  // registration order
    // What the passes measure their waits and retries by.
    std::shared_ptr<const Clock> clock = shared_real_clock();
    std::chrono::milliseconds pass_limit = kReconcilePassLimit;
    // Ends a pass under way (and every later one) at once; the process binds
    // it to its host's stop.
    std::stop_source pass_stop;
    // The holders this agent started, where only it can change the list.
    OwnHolders own;
    // The mirrors of its sessions; stopped and joined first when the
    // registry goes (the holders and their sessions go on).
    ThreadSet threads;
};

// At most this many records are listed, beyond them only running ones.
inline constexpr std::size_t kMaxListedSessions = 32;

// A caller's level for sessions, as the host's router derives it.
enum class SessionAccess : std::uint8_t { ReadOnly = 0, Drive = 1, Owner = 2 };

HeldSessionRef new_held_session(const Meta& meta, const SessionsFolder& dir, SessionState state);
// A finished record of a holder that no longer runs.
HeldSessionRef adopt_held_session(const Meta& meta, const SessionsFolder& dir);

// The given record, or the listed one with the same hid.
HeldSessionRef register_held_session(SessionRegistry& registry, HeldSessionRef session);
// Marks a hid as examined without listing a record for it.
void note_seen_hid(SessionRegistry& registry, const std::string& hid);
bool hid_seen(SessionRegistry& registry, const std::string& hid);
std::set<std::string> seen_hids_of(SessionRegistry& registry);
// A running record whose holder did not take the mirror: passed over until
// its retry is due, each miss waiting twice as long as the one before.
void note_unanswered_hid(SessionRegistry& registry, const std::string& hid, MonoTime now);
bool unanswered_until_later(SessionRegistry& registry, const std::string& hid, MonoTime now);
std::set<std::string> unanswered_hids_of(SessionRegistry& registry);
// Running sessions adopted from records.
std::size_t count_adopted_running(SessionRegistry& registry);
// Forgets the hids of `gone` (records no longer in the folder) that are not
// listed, so what is remembered stays with what the folder holds.
void forget_seen_hids(SessionRegistry& registry, const std::set<std::string>& gone);
void forget_unanswered_hids(SessionRegistry& registry, const std::set<std::string>& gone);
HeldSessionRef lookup_held_session(SessionRegistry& registry, std::string_view id);
// Newest start first.
std::vector<HeldSessionRef> list_registered_sessions(SessionRegistry& registry);
std::vector<std::string> listed_hids(SessionRegistry& registry);
std::size_t count_running_sessions(SessionRegistry& registry);
// A running record for the discovered session id or claude id.
bool is_held_and_running(SessionRegistry& registry, std::string_view session_id,
                         std::optional<std::string_view> claude_session_id);

// Appends a chunk the mirror received (when its seq is new) and trims the
// kept output; false when the chunk was already there.
bool add_session_output(HeldSession& session, OutputChunk chunk, std::uint64_t now);
void set_session_size(HeldSession& session, std::uint16_t cols, std::uint16_t rows);
void mark_session_ended(HeldSession& session, std::int32_t code, bool lost);

void end_held_session(HeldSession& session);
void send_session_input(HeldSession& session, std::string_view text);
void send_session_interrupt(HeldSession& session);

// The kept chunks after `since`, oldest first; once `max_bytes` of data are
// taken, no more.
std::vector<OutputChunk> session_output_since(const HeldSession& session, std::uint64_t since,
                                              std::size_t max_bytes = SIZE_MAX);
// The kept chunks after `since`, shared with the record (nothing is copied),
// with the status of the same moment.
struct OutputSince {
    std::vector<KeptOutput::Ref> chunks;
    StatusSnapshot status;
};
OutputSince share_session_output_since(const HeldSession& session, std::uint64_t since);
// The bytes of data the record keeps after `since`.
std::uint64_t session_output_bytes_since(const HeldSession& session, std::uint64_t since);
std::uint64_t session_output_seq(const HeldSession& session);
bool session_is_running(const HeldSession& session);
StatusSnapshot snapshot_session_status(const HeldSession& session);
bool session_is_lost(const HeldSession& session);

bool caller_may_drive(const HeldSession& session, std::string_view caller_id, SessionAccess access);

// Deletes the metadata and log files of finished sessions beyond the newest
// 32 or idle for more than a day; running ones are never touched.
void prune_session_records(const SessionsFolder& dir, std::int64_t now);

}  // namespace telvoro
