/*
 * Holds the shared state behind each held session and the calls that read and change it from
 * several threads. Output enters through add_session_output, which drops repeats by seq, stores
 * the chunk in the trimmed history and then broadcasts it to live receivers. An ending passes
 * through mark_session_ended, which settles the status and the link before it releases those
 * waiting on the exit code. Registry calls guard the list and the remembered hids with separate
 * locks, and a session's status lock may be taken under the list lock, so code holding a status
 * lock must not call into the registry list. Pruning works on the record files alone and does not
 * touch the registry.
 */
#include "sessions/registry.h"

#include <algorithm>
#include <system_error>

#include "base/kept_first.h"
#include "base/text.h"
#include "sessions/frames.h"

#include <nlohmann/json.hpp>

namespace telvoro {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- broadcast

struct OutputBroadcast::Shared {
    // Guards the fields below. Positions count chunks sent since the broadcast was made, and first
    // + kept.size() is the position the next chunk will get.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<OutputChunk> kept;
    std::uint64_t first = 0;  // position of kept.front()
    std::size_t receivers = 0;
};

OutputBroadcast::OutputBroadcast() : shared_(std::make_shared<Shared>()) {}

// Starts at the position after the newest kept chunk, so a receiver sees just what is sent from
// here on. Counting it and reading the position under one lock leaves no gap in which a send could
// slip by.
OutputBroadcast::Receiver OutputBroadcast::subscribe() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    return Receiver(shared_, shared_->first + shared_->kept.size());
}

OutputBroadcast::Receiver::~Receiver() {
    // A moved-from receiver has an empty pointer and must not lower the count a second time.
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
}

void OutputBroadcast::send(const OutputChunk& chunk) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers == 0) {
            // With nobody listening, the position still advances past the leftovers and this
            // chunk. With first at 10 and 3 chunks kept, first becomes 13, then 14, and the next
            // subscriber starts at 14 instead of reading old output.
            shared_->first += shared_->kept.size();
            shared_->kept.clear();
            ++shared_->first;
            return;
        }
        shared_->kept.push_back(chunk);
        while (shared_->kept.size() > kCapacity) {
            shared_->kept.pop_front();
            ++shared_->first;
        }
    }
    // Wakes every receiver, since each reads at its own position and one chunk is news to all of
    // them.
    shared_->arrived.notify_all();
}

std::optional<OutputChunk> OutputBroadcast::Receiver::next(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    Shared& s = *shared_;
    // The predicate is checked under the lock before any waiting, so a chunk already kept is
    // returned at once, even with a limit of zero.
    if (!s.arrived.wait_for(lock, limit, [&] { return next_ < s.first + s.kept.size(); })) return std::nullopt;
    // The chunks this receiver wanted were trimmed away. With next_ at 5 and first at 8, it counts
    // 3 as lost and resumes at 8; without the jump the index below would wrap around.
    if (next_ < s.first) {
        lost_ += s.first - next_;
        next_ = s.first;
    }
    // Hands out a copy, because the kept chunk stays for the other receivers and may be trimmed as
    // soon as the lock is released.
    return s.kept[static_cast<std::size_t>(next_++ - s.first)];
}

// ---------------------------------------------------------------- exit watch

void ExitWatch::set(std::int32_t code) {
    {
        std::lock_guard lock(mutex_);
        // The first code wins; later calls change nothing and wake nobody.
        if (code_) return;
        code_ = code;
    }
    changed_.notify_all();
}

std::optional<std::int32_t> ExitWatch::get() const {
    std::lock_guard lock(mutex_);
    return code_;
}

std::optional<std::int32_t> ExitWatch::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The result of the wait is not needed: after a timeout code_ is still empty, and that is what
    // the caller gets.
    changed_.wait_for(lock, limit, [this] { return code_.has_value(); });
    return code_;
}

// ---------------------------------------------------------------- records

std::string_view session_state_name(SessionState state) {
    switch (state) {
        case SessionState::Starting: return "starting";
        case SessionState::Running: return "running";
        case SessionState::Exited: return "exited";
        case SessionState::Killed: return "killed";
    }
    // Reached only for a value outside the enumerators.
    return "exited";
}

// Copies the record's fields into a fresh session. It leaves adopted, started_here and
// kept_bytes_limit at their defaults; register_held_session reads started_here, so a caller that
// wants it set must do so before registering.
HeldSessionRef new_held_session(const Meta& meta, const SessionsFolder& dir, SessionState state) {
    auto session = std::make_shared<HeldSession>();
    session->session_id = meta.session_id;
    session->cli = meta.cli;
    session->label = meta.label;
    session->cwd = meta.cwd;
    session->started_by = meta.started_by;
    session->origin = meta.origin;
    session->hid = meta.hid;
    session->sock = holder_socket_of(meta, dir);
    session->claude_session_id = meta.claude_session_id;
    session->started_at = meta.started_at;
    session->last_activity = meta.last_activity;
    session->holder_pid = meta.holder_pid;
    session->child_pid = meta.child_pid;
    session->bypass = meta.bypass;
    // A size of 0 in the record becomes 1, so a new session starts with at least one column and
    // one row.
    session->status.cols = std::max<std::uint16_t>(meta.cols, 1);
    session->status.rows = std::max<std::uint16_t>(meta.rows, 1);
    session->status.state = state;
    return session;
}

HeldSessionRef adopt_held_session(const Meta& meta, const SessionsFolder& dir) {
    auto session = new_held_session(meta, dir, SessionState::Exited);
    // A record without an exit code gets -1, so the status and the exit watch both hold a value
    // and a waiter on this session returns immediately.
    const std::int32_t code = meta.exit_code.value_or(-1);
    session->status.exit_code = code;
    session->status.lost = meta.state == "lost";
    session->exit_watch.set(code);
    return session;
}

// ---------------------------------------------------------------- the registry

void note_seen_hid(SessionRegistry& registry, const std::string& hid) {
    std::lock_guard lock(registry.seen_lock);
    registry.seen_hids.insert(hid);
}

bool hid_seen(SessionRegistry& registry, const std::string& hid) {
    std::lock_guard lock(registry.seen_lock);
    return registry.seen_hids.contains(hid);
}

std::set<std::string> seen_hids_of(SessionRegistry& registry) {
    std::lock_guard lock(registry.seen_lock);
    return registry.seen_hids;
}

void note_unanswered_hid(SessionRegistry& registry, const std::string& hid, MonoTime now) {
    std::lock_guard lock(registry.seen_lock);
    UnansweredRecord& record = registry.unanswered[hid];
    // A new entry starts with a wait of zero and gets 30 seconds. Further misses give 60, 120, 240
    // and 480, then 900, where the cap replaces 960.
    record.wait = record.wait.count() == 0 ? kUnansweredRetryFirst : std::min(record.wait * 2, kUnansweredRetryMost);
    record.retry_at = now + record.wait;
}

bool unanswered_until_later(SessionRegistry& registry, const std::string& hid, MonoTime now) {
    std::lock_guard lock(registry.seen_lock);
    const auto it = registry.unanswered.find(hid);
    // A hid with no entry is not held back, and one whose retry_at equals now is already due.
    return it != registry.unanswered.end() && now < it->second.retry_at;
}

std::set<std::string> unanswered_hids_of(SessionRegistry& registry) {
    std::lock_guard lock(registry.seen_lock);
    std::set<std::string> hids;
    for (const auto& [hid, record] : registry.unanswered) hids.insert(hid);
    return hids;
}

void forget_unanswered_hids(SessionRegistry& registry, const std::set<std::string>& gone) {
    std::lock_guard lock(registry.seen_lock);
    for (const std::string& hid : gone) registry.unanswered.erase(hid);
}

std::size_t count_adopted_running(SessionRegistry& registry) {
    std::size_t adopted = 0;
    // Walks a copy of the list, so the status locks are taken without holding the list lock.
    for (const auto& session : list_registered_sessions(registry)) {
        adopted += session->adopted && session_is_running(*session) ? 1 : 0;
    }
    return adopted;
}

void forget_seen_hids(SessionRegistry& registry, const std::set<std::string>& gone) {
    if (gone.empty()) return;
    // Taken before seen_lock, since listed_hids locks the list and the two locks must not be held
    // together.
    const std::vector<std::string> listed = listed_hids(registry);
    std::lock_guard lock(registry.seen_lock);
    for (const std::string& hid : gone) {
        if (std::ranges::find(listed, hid) == listed.end()) registry.seen_hids.erase(hid);
    }
}

// Callers must go on with the returned session: when the hid is already listed, that is the
// earlier object and the one passed in is not added. The hid notes come first because they take
// seen_lock, which has to be released before list_lock is taken.
HeldSessionRef register_held_session(SessionRegistry& registry, HeldSessionRef session) {
    if (session->started_here) note_own_holder(registry.own, session->hid, static_cast<pid_t>(session->holder_pid));
    note_seen_hid(registry, session->hid);
    forget_unanswered_hids(registry, {session->hid});
    std::lock_guard lock(registry.list_lock);
    auto& list = registry.sessions;
    for (const auto& listed : list) {
        if (listed->hid == session->hid) return listed;
    }
    // A new start replaces a finished record of the same session.
    std::erase_if(list, [&](const HeldSessionRef& listed) {
        // Anything not in the Running state counts as finished here, Starting and Killed included.
        return listed->session_id == session->session_id && !session_is_running(*listed);
    });
    list.push_back(session);
    // Each round drops the non-running record with the earliest start, the first registered on a
    // tie. That can be the session just added, which is still returned to the caller. When all the
    // listed ones are running, the list stays above the limit.
    while (list.size() > kMaxListedSessions) {
        auto oldest = list.end();
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (session_is_running(**it)) continue;
            if (oldest == list.end() || (*it)->started_at < (*oldest)->started_at) oldest = it;
        }
        if (oldest == list.end()) break;
        list.erase(oldest);
    }
    return session;
}

// The id may be a session id, which several records can share, or a hid. A running record beats
// one that is not, then the later start wins. Returns null when nothing matches.
HeldSessionRef lookup_held_session(SessionRegistry& registry, std::string_view id) {
    std::lock_guard lock(registry.list_lock);
    HeldSessionRef best;
    bool best_running = false;
    for (const auto& listed : registry.sessions) {
        if (listed->session_id != id && listed->hid != id) continue;
        const bool running = session_is_running(*listed);
        // Later records win a full tie.
        if (!best || running > best_running || (running == best_running && listed->started_at >= best->started_at)) {
            best = listed;
            best_running = running;
        }
    }
    return best;
}

std::vector<HeldSessionRef> list_registered_sessions(SessionRegistry& registry) {
    std::vector<HeldSessionRef> copy;
    {
        std::lock_guard lock(registry.list_lock);
        copy = registry.sessions;
    }
    // Sorting happens on the copy, outside the lock. Being stable, it leaves sessions with equal
    // start times in registration order.
    std::ranges::stable_sort(copy, std::greater<>{}, [](const HeldSessionRef& s) { return s->started_at; });
    return copy;
}

std::vector<std::string> listed_hids(SessionRegistry& registry) {
    std::lock_guard lock(registry.list_lock);
    std::vector<std::string> hids;
    for (const auto& listed : registry.sessions) hids.push_back(listed->hid);
    return hids;
}

std::size_t count_running_sessions(SessionRegistry& registry) {
    std::size_t running = 0;
    for (const auto& session : list_registered_sessions(registry)) running += session_is_running(*session) ? 1 : 0;
    return running;
}

bool is_held_and_running(SessionRegistry& registry, std::string_view session_id,
                         std::optional<std::string_view> claude_session_id) {
    for (const auto& session : list_registered_sessions(registry)) {
        if (!session_is_running(*session)) continue;
        if (session->session_id == session_id) return true;
        // A session without a claude id never equals a given one, so an empty optional cannot
        // match.
        if (claude_session_id && session->claude_session_id == *claude_session_id) return true;
    }
    return false;
}

// ---------------------------------------------------------------- status

bool add_session_output(HeldSession& session, OutputChunk chunk, std::uint64_t now) {
    KeptOutput::Ref kept;
    {
        std::lock_guard lock(session.status_lock);
        SessionStatus& s = session.status;
        // Accepted seqs strictly rise, which makes a replay after a reconnect harmless and keeps
        // the history sorted for first_after. Since seq starts at 0, a chunk numbered 0 is never
        // accepted.
        if (chunk.seq <= s.seq) return false;
        s.seq = chunk.seq;
        // Must be read before the chunk is moved from below.
        s.recent_bytes += chunk.data.size();
        kept = std::make_shared<const OutputChunk>(std::move(chunk));
        s.recent.push_back(kept);
        // The byte limit never removes the newest chunk: with a limit of 1 MiB, a single 2 MiB
        // chunk stays until the next one arrives.
        while (s.recent.size() > kMaxRecentChunks ||
               (s.recent_bytes > session.kept_bytes_limit && s.recent.size() > 1)) {
            s.recent_bytes -= s.recent.front().data.size();
            s.recent.pop_front();
        }
        session.last_activity = now;
    }
    session.output.send(*kept);
    return true;
}

void set_session_size(HeldSession& session, std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lock(session.status_lock);
    session.status.cols = cols;
    session.status.rows = rows;
}

void mark_session_ended(HeldSession& session, std::int32_t code, bool lost) {
    {
        std::lock_guard lock(session.status_lock);
        // A session ended on request keeps Killed when its exit arrives.
        if (session.status.state != SessionState::Killed) session.status.state = SessionState::Exited;
        session.status.exit_code = code;
        session.status.lost = lost;
    }
    {
        std::lock_guard lock(session.link_lock);
        session.link.reset();
    }
    // Comes last, so whoever wakes on the exit code already finds the final status and no link.
    session.exit_watch.set(code);
}

namespace {

// The first kept chunk after `since`; the chunks are kept in the order of their seq.
KeptOutput::Refs::const_iterator first_after(const KeptOutput& recent, std::uint64_t since) {
    // A binary search that relies on rising seqs. With 3, 5 and 9 kept, since 5 gives the chunk 9.
    // If since is older than the whole history, it gives the oldest kept chunk, and the caller can
    // notice the gap only from the seqs.
    return std::ranges::partition_point(recent.refs(),
                                        [since](const KeptOutput::Ref& chunk) { return chunk->seq <= since; });
}

}  // namespace

std::vector<OutputChunk> session_output_since(const HeldSession& session, std::uint64_t since,
                                              std::size_t max_bytes) {
    std::lock_guard lock(session.status_lock);
    const auto& recent = session.status.recent;
    std::vector<OutputChunk> chunks;
    std::size_t taken = 0;
    // The budget is checked before each chunk, so the last one may exceed it: with max_bytes 10
    // and chunks of 6 bytes, two are returned, 12 bytes in all. A budget of 0 returns none.
    for (auto it = first_after(recent, since); it != recent.refs().end() && taken < max_bytes; ++it) {
        chunks.push_back(**it);
        taken += (*it)->data.size();
    }
    return chunks;
}

OutputSince share_session_output_since(const HeldSession& session, std::uint64_t since) {
    std::lock_guard lock(session.status_lock);
    const SessionStatus& s = session.status;
    OutputSince out;
    // Only the pointers are copied under the lock; the chunks are const, so the caller can read
    // them afterwards even if the record has trimmed them. As the status is taken under the same
    // lock, its seq can serve as since in the next call.
    out.chunks.assign(first_after(s.recent, since), s.recent.refs().end());
    out.status = {.exit_code = s.exit_code, .seq = s.seq, .cols = s.cols, .rows = s.rows, .state = s.state};
    return out;
}

std::uint64_t session_output_bytes_since(const HeldSession& session, std::uint64_t since) {
    std::lock_guard lock(session.status_lock);
    const auto& recent = session.status.recent;
    std::uint64_t bytes = 0;
    for (auto it = first_after(recent, since); it != recent.refs().end(); ++it) bytes += (*it)->data.size();
    return bytes;
}

std::uint64_t session_output_seq(const HeldSession& session) {
    std::lock_guard lock(session.status_lock);
    return session.status.seq;
}

bool session_is_running(const HeldSession& session) {
    std::lock_guard lock(session.status_lock);
    return session.status.state == SessionState::Running;
}

bool session_is_lost(const HeldSession& session) {
    std::lock_guard lock(session.status_lock);
    return session.status.lost;
}

StatusSnapshot snapshot_session_status(const HeldSession& session) {
    std::lock_guard lock(session.status_lock);
    const SessionStatus& s = session.status;
    return {.exit_code = s.exit_code, .seq = s.seq, .cols = s.cols, .rows = s.rows, .state = s.state};
}

// ---------------------------------------------------------------- driving the holder

namespace {

// Over the link; false when there is none or the write failed.
bool write_over_link(HeldSession& session, const FrameJson& frame) {
    // Separate from the status lock, so a slow write does not block those reading the status.
    std::lock_guard lock(session.link_lock);
    if (!session.link) return false;
    return send_frame(session.link.get(), frame).has_value();
}

}  // namespace

void end_held_session(HeldSession& session) {
    {
        std::lock_guard lock(session.status_lock);
        // A known exit code means the session is over, and its state must not turn into Killed
        // afterwards.
        if (session.status.exit_code) return;
        // Set before the frame goes out, so that an exit arriving right away is still recorded as
        // Killed. From here on session_is_running is false and further input is dropped.
        session.status.state = SessionState::Killed;
    }
    const FrameJson frame{{"type", "end"}};
    if (write_over_link(session, frame)) return;
    // The exit itself comes back through the mirror.
    if (auto connection = connect_session_socket(session.sock)) (void)write_session_frame(*connection, frame);
}

void send_session_input(HeldSession& session, std::string_view text) {
    // The session may still end between this check and the write; write_over_link then finds no
    // link and the text is dropped silently.
    if (text.empty() || !session_is_running(session)) return;
    (void)write_over_link(session, FrameJson{{"type", "input"}, {"data", text}});
}

void send_session_interrupt(HeldSession& session) {
    if (!session_is_running(session)) return;
    (void)write_over_link(session, FrameJson{{"type", "signal"}, {"signal", "SIGINT"}});
}

// Owner may drive any session and ReadOnly none. Drive is limited to sessions without bypass that
// the same caller started, compared without regard to ASCII case, so " OPS " matches a started_by
// of "ops".
bool caller_may_drive(const HeldSession& session, std::string_view caller_id, SessionAccess access) {
    switch (access) {
        case SessionAccess::ReadOnly: return false;
        case SessionAccess::Owner: return true;
        case SessionAccess::Drive: break;
    }
    if (session.bypass) return false;
    const std::string_view caller = trim(caller_id);
    // Without this, a blank caller would match a session whose started_by is empty.
    if (caller.empty()) return false;
    return to_lower_ascii(session.started_by) == to_lower_ascii(caller);
}

// ---------------------------------------------------------------- pruning

void prune_session_records(const SessionsFolder& dir, std::int64_t now) {
    constexpr std::int64_t kMaxIdle = 86400;
    const auto folder = dir.open();
    if (!folder) return;
    const auto remove = [&folder](const std::string& hid) {
        (void)folder->unlink(hid + ".json");
        (void)folder->unlink(hid + ".log");
    };
    // One walk keeps the newest finished records and removes, as it meets
    // them, those idle too long or with that many newer ones met already.
    KeptFirst<RecordOutline, NewerRecordFirst> newest(kMaxListedSessions);
    std::size_t kept = 0;
    (void)walk_held_sessions(dir, {}, [&](Meta&& meta) {
        if (is_running_state(meta.state)) return;
        RecordOutline outline = outline_of(std::move(meta));
        // The later of start and last activity counts, so a session that began long ago but was
        // active recently is not idle. With now at 200000 and latest at 100000, the gap of 100000
        // exceeds 86400 and the record goes.
        const auto latest = static_cast<std::int64_t>(std::max(outline.started_at, outline.last_activity));
        const bool wanted = newest.wants(outline);
        if (!wanted || now - latest > kMaxIdle) remove(outline.hid);
        if (!wanted) return;
        // Counts every record offered, including those just removed for idleness, so it tells
        // whether more were offered than newest has room for.
        ++kept;
        newest.offer(std::move(outline));
    });
    // Up to the limit, no offered record was pushed out by a newer one, and the second walk has
    // nothing to do.
    if (kept <= kMaxListedSessions) return;
    // Some kept for a while gave way to newer ones: a second walk removes
    // every finished record after the last of those kept at the end.
    const RecordOutline last = newest.take().back();
    (void)walk_held_sessions(dir, {}, [&](Meta&& meta) {
        if (is_running_state(meta.state)) return;
        const RecordOutline outline = outline_of(std::move(meta));
        // Records that sort before the last kept one stay, including any that finished between the
        // two walks.
        if (NewerRecordFirst{}(last, outline)) remove(outline.hid);
    });
}

}  // namespace telvoro
