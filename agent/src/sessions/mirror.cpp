#include "sessions/mirror.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/stop_flag.h"
#include "base/text.h"
#include "base/thread.h"
#include "platform/process.h"
#include "platform/run_as_owner.h"
#include "platform/socket_owner.h"
#include "sessions/holder.h"
#include "sessions/own_holders.h"
#include "sessions/output_line.h"
#include "sessions/records.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

// A size member as the holder sends it: a whole number from 0 to 65535.
std::optional<std::uint16_t> size_member(const FrameJson& frame, std::string_view key) {
    const auto it = frame.find(key);
    if (it == frame.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value < 65536) return static_cast<std::uint16_t>(value);
    } else if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        if (value >= 0 && value < 65536) return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

// An exit code kept to its low 32 bits; -1 when missing or not whole.
std::int32_t exit_code_member(const FrameJson& frame) {
    const auto it = frame.find("code");
    if (it == frame.end() || !it->is_number_integer()) return -1;
    const std::uint64_t bits =
        it->is_number_unsigned() ? it->get<std::uint64_t>() : static_cast<std::uint64_t>(it->get<std::int64_t>());
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

// The holder as its own process: run `session-hold`, which answers once the
// session is ready and then exits while the holder goes on detached.
Result<std::string> run_holder_process(const fs::path& executable, const std::string& hold_request,
                                       const std::optional<HomeOwner>& owner, std::chrono::milliseconds limit,
                                       const std::stop_token& stop) {
    SpawnOptions options;
    options.program = executable.string();
    options.args = {"session-hold"};
    // Every act of the holder (its folder, record, log and socket, the tool's
    // start) is then the owner's for its whole life.
    options.run_as = owner;
    set_holder_environment(options, owner);
    auto ran = run_piped(std::move(options), hold_request, limit, stop);
    if (!ran) return std::unexpected(ran.error().with_context("session-hold"));
    if (ran->timed_out) return fail("the holder did not start");
    return std::move(ran->out);
}

// Holders on threads of this process stand in for holder processes, which
// outlive the context that started them: the process owns them, and at its
// end stops them (each ends its tool) and joins them.
ThreadSet& in_process_holders() {
    static ThreadSet holders;
    return holders;
}

// The holder on a thread of this process; its answer within the limit.
Result<std::string> run_holder_thread(const std::string& spec_text, std::chrono::milliseconds limit) {
    auto hold_request = parse_hold_spec(spec_text);
    if (!hold_request) return std::unexpected(hold_request.error().with_context("session-hold"));
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = std::make_shared<std::once_flag>();
    std::future<std::string> result = answer->get_future();
    auto started = in_process_holders().spawn("holder", [hold_request = std::move(*hold_request), answer,
                                            answered](std::stop_token stop) {
        const auto& owner = hold_request.run_as;
        const HolderSettings settings{.home = {},
                                      .fallback_socket_dir = owner ? fallback_socket_dir(owner->uid) : fallback_socket_dir(),
                                      .stop = stop};
        auto reply = [&](std::string_view line) {
            std::call_once(*answered, [&] { answer->set_value(std::string(line)); });
        };
        // The holder thread acts as the owner all its life, as a holder process would be the owner.
        const auto acting = RunAsOwner::enter(owner);
        if (!acting) {
            reply(to_wire_json(Json{{"error", acting.error().message}}));
            return;
        }
        hold_session(hold_request, settings, reply);
        reply("");  // a holder that ended without answering
    });
    if (!started) return std::unexpected(started.error().with_context("session-hold"));
    if (result.wait_for(limit) != std::future_status::ready) return fail("the holder did not start");
    return result.get();
}

}  // namespace

std::string hold_spec_text(const HoldRequest& request) {
    Json env = Json::array();
    for (const auto& [name, value] : request.env) env.push_back(Json::array({name, value}));
    Json hold_request = {{"program", request.program},
                 {"args", request.args},
                 {"cwd", request.cwd},
                 {"env", std::move(env)},
                 {"cols", 80},
                 {"rows", 24},
                 {"sessionId", request.session_id},
                 {"cli", request.cli},
                 {"label", request.label},
                 {"origin", request.origin},
                 {"startedBy", request.started_by},
                 {"bypass", request.bypass},
                 {"claudeSessionId", request.claude_session_id ? Json(*request.claude_session_id) : Json(nullptr)},
                 {"dir", request.dir.string()}};
    if (const auto& owner = request.run_as) {
        hold_request["runAs"] = {{"uid", owner->uid},
                                 {"gid", owner->gid},
                                 {"groups", owner->groups},
                                 {"home", owner->home},
                                 {"user", owner->user}};
    }
    return to_wire_json(hold_request);
}

Result<std::string> read_holder_answer(std::string_view output) {
    const std::string_view line = trim(output.substr(0, output.find('\n')));
    const Json answer = Json::parse(line, nullptr, false);
    if (answer.is_discarded()) return fail("session-hold gave no answer");
    if (answer.is_object()) {
        const auto error = answer.find("error");
        if (error != answer.end() && error->is_string()) return fail(error->get<std::string>());
        const auto hid = answer.find("hid");
        if (hid != answer.end() && hid->is_string()) return hid->get<std::string>();
    }
    return std::string();
}

namespace {

// The holder's process id as its start answer gives it; 0 when it gives none.
pid_t answered_holder_pid(std::string_view output) {
    const auto answer = parse_json(trim(output.substr(0, output.find('\n'))));
    if (!answer || !answer->is_object()) return 0;
    const Json* pid = json_member(*answer, "holderPid");
    if (!pid || !pid->is_number_unsigned() || pid->get<std::uint64_t>() > INT32_MAX) return 0;
    return static_cast<pid_t>(pid->get<std::uint64_t>());
}

}  // namespace

Result<HeldSessionRef> start_held_session(const HoldRequest& request, ThreadSet& threads) {
    const std::string hold_request = hold_spec_text(request);
    auto output = request.holder_executable
                      ? run_holder_process(*request.holder_executable, hold_request, request.run_as,
                                           request.start_limit, request.stop)
                      : run_holder_thread(hold_request, request.start_limit);
    if (!output) return std::unexpected(output.error());
    auto hid = read_holder_answer(*output);
    if (!hid) return std::unexpected(hid.error());
    // The hid names files of the sessions folder: only one of the usual shape.
    if (!is_record_hid(*hid)) return fail("the holder wrote no metadata");
    const SessionsFolder dir =
        request.run_as ? sessions_folder_in(request.dir, request.run_as->home, request.run_as) : request.dir;
    const auto meta = read_held_session(dir, *hid);
    if (!meta || meta->hid != *hid) return fail("the holder wrote no metadata");
    // The session is this agent's own only when the kernel says the socket's
    // listener is the holder that answered the start.
    pid_t listener = 0;
    auto mirrored = std::move(mirror_held_sessions(std::span<const Meta>(&*meta, 1), dir, threads,
                                                   MirrorWait{.limit = kMirrorAnswerLimit,
                                                              .stop = request.stop,
                                                              .keep = [&listener](std::size_t, pid_t peer) {
                                                                  listener = peer;
                                                                  return std::optional(MirrorKeep{});
                                                              }})
                                  .front());
    if (mirrored && listener > 0 && answered_holder_pid(*output) == listener) {
        (*mirrored)->started_here = true;
        (*mirrored)->holder_pid = static_cast<std::uint32_t>(listener);
    }
    return mirrored;
}

namespace {

// How long a connect may wait on a holder whose queue is full; the next
// holder's turn comes after it, so it is kept short.
constexpr auto kProbeConnectLimit = std::chrono::milliseconds(100);
// How often a probe looks at the stop while it waits on the holders.
constexpr auto kProbeStopStep = std::chrono::milliseconds(50);
// What is read of a holder's answer at once.
constexpr std::size_t kAnswerReadBytes = 4096;

// One holder asked to take the mirror: its connection until it answered.
struct MirrorProbe {
    std::optional<SessionConnection> connection;
    std::string line;  // the answer read so far
    std::optional<Error> failed;
    bool answered = false;
};

// Reads what has come of the answer line without blocking and without taking
// anything after it: the holder's replay follows at once and is the mirror's.
void read_answer_line(MirrorProbe& probe) {
    const int fd = probe.connection->fd.get();
    for (;;) {
        char buffer[kAnswerReadBytes];
        ssize_t n;
        do n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) {
            probe.failed = Error::from_errno(errno);
            return;
        }
        if (n == 0) {
            probe.failed = Error{"the holder closed"};
            return;
        }
        const auto* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
        const std::size_t take = end ? static_cast<std::size_t>(end - buffer) + 1 : static_cast<std::size_t>(n);
        ssize_t taken;
        do taken = ::recv(fd, buffer, take, MSG_DONTWAIT);
        while (taken < 0 && errno == EINTR);
        if (taken != static_cast<ssize_t>(take)) {
            probe.failed = Error{"the holder's answer broke off"};
            return;
        }
        probe.line.append(buffer, end ? take - 1 : take);
        if (end) {
            probe.answered = true;
            return;
        }
        if (probe.line.size() >= kMaxFrameLineBytes) {
            probe.failed = Error{std::string(kFrameTooLong)};
            return;
        }
    }
}

// Waits until every asked holder has answered, failed, or the deadline or the
// stop has come; those left then fail.
void wait_for_answers(std::vector<MirrorProbe>& probes, const Clock& clock, MonoTime deadline,
                      const std::stop_token& stop) {
    std::vector<pollfd> fds;
    std::vector<MirrorProbe*> polled;
    for (;;) {
        fds.clear();
        polled.clear();
        for (MirrorProbe& probe : probes) {
            if (probe.failed || probe.answered) continue;
            fds.push_back(pollfd{.fd = probe.connection->fd.get(), .events = POLLIN, .revents = 0});
            polled.push_back(&probe);
        }
        if (fds.empty()) return;
        // The process's stop rings this at once; a stop token is looked at each step.
        if (const int wake = stop_wake_fd(); wake >= 0) fds.push_back(pollfd{.fd = wake, .events = POLLIN, .revents = 0});
        const MonoTime now = clock.now();
        const bool stopping = work_ended(stop) || stop_requested();
        if (stopping || now >= deadline) {
            for (MirrorProbe* probe : polled) {
                probe->failed = stopping ? Error{"the agent is stopping"} : Error{"the holder did not answer", ETIMEDOUT};
            }
            return;
        }
        const auto wait = std::min<std::chrono::milliseconds>(
            kProbeStopStep, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
            for (MirrorProbe* probe : polled) probe->failed = Error::from_errno(errno);
            return;
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_answer_line(*polled[i]);
        }
    }
}

// The mirror of a holder that answered `answer` to its attach.
Result<HeldSessionRef> start_mirror(SessionConnection&& connection, std::string_view answer, const Meta& meta,
                                    const SessionsFolder& dir, ThreadSet& threads, const MirrorKeep& keep) {
    auto frame = parse_frame_line(answer);
    if (!frame) return std::unexpected(frame.error());
    if (frame_text(*frame, "type") != "attached") return fail("the holder refused the mirror");

    auto session = new_held_session(meta, dir, SessionState::Running);
    session->kept_bytes_limit = keep.kept_bytes;
    session->adopted = keep.adopted;
    set_session_size(*session, size_member(*frame, "cols").value_or(80), size_member(*frame, "rows").value_or(24));
    const int link = ::fcntl(connection.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (link < 0) return std::unexpected(Error::from_errno(errno));
    {
        std::lock_guard lock(session->link_lock);
        session->link.reset(link);
    }
    auto shared = std::make_shared<SessionConnection>(std::move(connection));
    auto started = threads.spawn("agent-mirror", [shared, session](std::stop_token stop) {
        {
            // A stop ends the read at once; the descriptor stays open until
            // the callback is gone.
            std::stop_callback wake(stop, [&] { ::shutdown(shared->fd.get(), SHUT_RDWR); });
            pump_held_session_frames(*shared, *session, stop);
        }
        shared->fd.reset();
    });
    if (!started) {
        std::lock_guard lock(session->link_lock);
        session->link.reset();
        return std::unexpected(started.error());
    }
    return session;
}

}  // namespace

std::vector<Result<HeldSessionRef>> mirror_held_sessions(std::span<const Meta> metas, const SessionsFolder& dir,
                                                         ThreadSet& threads, const MirrorWait& wait) {
    const MonoTime deadline = wait.clock.now() + wait.limit;
    std::vector<MirrorProbe> probes(metas.size());
    const FrameJson attach{{"type", "attach"}, {"role", "watch"}, {"since", 0}};
    for (std::size_t i = 0; i < metas.size(); ++i) {
        MirrorProbe& probe = probes[i];
        const MonoTime now = wait.clock.now();
        if (work_ended(wait.stop) || stop_requested()) {
            probe.failed = Error{"the agent is stopping"};
            continue;
        }
        if (now >= deadline) {
            probe.failed = Error{"the holder did not answer", ETIMEDOUT};
            continue;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        auto connection = connect_session_socket(holder_socket_of(metas[i], dir), std::min(left, kProbeConnectLimit));
        if (!connection) {
            probe.failed = connection.error();
            continue;
        }
        // A frame this small goes into an empty socket's buffer at once.
        if (auto sent = write_session_frame(*connection, attach); !sent) {
            probe.failed = sent.error();
            continue;
        }
        probe.connection = std::move(*connection);
    }
    wait_for_answers(probes, wait.clock, deadline, wait.stop);

    std::vector<Result<HeldSessionRef>> results;
    results.reserve(probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        MirrorProbe& probe = probes[i];
        if (probe.failed) {
            results.emplace_back(std::unexpected(std::move(*probe.failed)));
            continue;
        }
        if (auto limited = set_write_limit(probe.connection->fd.get(), kMirrorAnswerLimit); !limited) {
            // What is written to the holder later waits as long as its answer may.
            results.emplace_back(std::unexpected(limited.error()));
            continue;
        }
        MirrorKeep keep;
        if (wait.keep) {
            const auto listener = local_socket_peer(probe.connection->fd.get());
            const auto decided = wait.keep(i, listener ? listener->pid : 0);
            if (!decided) {
                results.emplace_back(std::unexpected(Error{"no room for the session", ENOSPC}));
                continue;
            }
            keep = *decided;
        }
        results.push_back(start_mirror(std::move(*probe.connection), probe.line, metas[i], dir, threads, keep));
    }
    return results;
}

Result<HeldSessionRef> mirror_held_session(const Meta& meta, const SessionsFolder& dir, ThreadSet& threads,
                                           const std::stop_token& stop) {
    return std::move(mirror_held_sessions(std::span<const Meta>(&meta, 1), dir, threads,
                                          MirrorWait{.limit = kMirrorAnswerLimit, .stop = stop})
                         .front());
}

namespace {

// An output frame of the usual shape, taken without building a JSON value;
// false when its text is not valid, so the line is parsed whole instead.
bool take_output_line(HeldSession& session, const OutputLine& output) {
    // Older chunks (the replay overlapping what the record has) are only checked.
    const bool newer = output.seq > 0 && output.seq > session_output_seq(session);
    std::string text;
    if (!decode_json_text(output.data, newer ? &text : nullptr)) return false;
    if (newer) add_session_output(session, {std::move(text), output.seq}, unix_now_unsigned());
    return true;
}

}  // namespace

void pump_held_session_frames(SessionConnection& connection, HeldSession& session, std::stop_token stop) {
    std::int32_t code = -1;
    bool lost = true;
    for (;;) {
        auto line = connection.reader.next_line();
        if (stop.stop_requested()) return;
        if (!line || !*line) break;
        if (const auto output = match_output_line(**line); output && take_output_line(session, *output)) continue;
        auto frame = parse_frame_line(**line);
        if (!frame) break;
        const FrameJson& f = *frame;
        const std::string type = frame_text(f, "type");
        if (type == "output") {
            const std::int64_t seq = frame_whole_number(f, "seq");
            if (seq > 0) add_session_output(session, {frame_text(f, "data"), static_cast<std::uint64_t>(seq)}, unix_now_unsigned());
        } else if (type == "size") {
            const auto cols = size_member(f, "cols");
            const auto rows = size_member(f, "rows");
            if (cols && rows) set_session_size(session, *cols, *rows);
        } else if (type == "exit") {
            code = exit_code_member(f);
            lost = false;
            break;
        }
    }
    mark_session_ended(session, code, lost);
}

}  // namespace telvoro
