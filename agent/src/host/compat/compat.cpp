// The compatibility API's server: one request per connection, read by its own
// reader, admitted through the device gate, answered and closed. Blocking work
// (the gate, the account, the snapshot, file operations and download chunks)
// runs on the host's blocking pool while the connection waits.

#include "host/compat/compat.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/write.hpp>

#include "base/clock_timer.h"
#include "base/json_tree_cost.h"
#include "base/text.h"
#include "core/log.h"
#include "host/admission/device_gate.h"
#include "host/compat/compat_request.h"
#include "host/files/file_answer.h"
#include "host/files/transfers.h"
#include "host/memory/memory_turns.h"
#include "host/monitor/snapshot.h"
#include "host/wire/answer_progress.h"
#include "host/wire/answer_stream.h"
#include "host/wire/connection_socket.h"
#include "host/wire/request.h"

namespace telvoro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using SettingsPtr = std::shared_ptr<const CompatApiSettings>;

// One request on its way through the server.
struct Exchange {
    std::shared_ptr<HostConnection> connection;
    SettingsPtr settings;
    CompatRequest request;
    std::string early_body;  // bytes that came with the head
    std::optional<std::string> caller_user_id;
    // Holds only defaults until admit fills it in, so it may be read from route onwards and not
    // before.
    CompatRights rights;
};
using ExchangePtr = std::shared_ptr<Exchange>;

void answer(const ExchangePtr& exchange, int status, const Json& value) {
    write_compat_answer(exchange->connection, status, value);
}

void answer_error(const ExchangePtr& exchange, int status, std::string_view code, std::string_view detail) {
    answer(exchange, status, file_api_error(static_cast<std::uint16_t>(status), code, detail).body);
}

void answer_file(const ExchangePtr& exchange, FileAnswer file_answer) {
    const int status = file_answer.status;
    auto head_of = [status](std::size_t length) { return compat_answer_head(status, length); };
    // The head must state the body's length, so it is handed over as a function of it: with
    // pieces_length the length is known here, without it the writer has to find it out.
    if (file_answer.pieces && file_answer.pieces_length) {
        return write_answer_from_memory(exchange->connection, head_of, *file_answer.pieces_length,
                                        std::move(file_answer.pieces));
    }
    if (file_answer.pieces) return write_answer_pieces(exchange->connection, head_of, std::move(file_answer.pieces));
    std::string body = file_answer_text(std::move(file_answer));
    std::string head = compat_answer_head(status, body.size());
    write_answer_parts(exchange->connection, std::move(head), std::move(body));
}

// --- reading under a deadline ---------------------------------------------

enum class ReadEnd { Enough, Closed, Failed, TimedOut };

// One read under a deadline. The pending socket read and the pending timer each hold a shared
// pointer to it, so it lives until both handlers have run, whichever ends first.
struct TimedRead {
    TimedRead(std::shared_ptr<HostConnection> conn, std::size_t read_size)
        : connection(std::move(conn)),
          timer(connection->socket.get_executor(), connection->context->clock),
          buffer(read_size) {}

    // Must stay declared before `timer`: members are built in this order, and the timer takes its
    // executor and clock from it.
    std::shared_ptr<HostConnection> connection;
    ClockTimer timer;
    std::vector<char> buffer;
    std::function<bool(std::string_view)> take;  // true once enough has arrived
    std::function<void(ReadEnd)> done;
    bool finished = false;
    bool timed_out = false;
};

// Ends the task once: the first caller sets `finished`, and a handler that runs later sees it and
// does nothing. The timer is cancelled before `done`, which may start further work on the same
// connection.
void finish_read(const std::shared_ptr<TimedRead>& task, ReadEnd end) {
    if (task->finished) return;
    task->finished = true;
    task->timer.cancel();
    // Both callbacks hold the exchange or its buffers; letting go of them here frees those without
    // waiting for the cancelled timer's handler, which still holds the task.
    task->take = nullptr;
    auto done = std::move(task->done);
    done(end);
}

void read_more(const std::shared_ptr<TimedRead>& task) {
    task->connection->socket.async_read_some(
        asio::buffer(task->buffer), [task](const error_code& ec, std::size_t count) {
            if (task->finished) return;
            // Comes before the look at `ec`: the cancelled read ends with an error that would
            // otherwise count as Failed. Bytes that arrived just as time ran out are not taken
            // either.
            if (task->timed_out) return finish_read(task, ReadEnd::TimedOut);
            if (ec == asio::error::eof || (!ec && count == 0)) return finish_read(task, ReadEnd::Closed);
            if (ec) return finish_read(task, ReadEnd::Failed);
            if (task->take(std::string_view(task->buffer.data(), count))) return finish_read(task, ReadEnd::Enough);
            read_more(task);
        });
}

// Hands every read's bytes to `take` until it says enough; the deadline is
// not extended by progress.
void read_within(const std::shared_ptr<HostConnection>& connection, std::chrono::milliseconds deadline,
                 std::size_t read_size, std::function<bool(std::string_view)> take,
                 std::function<void(ReadEnd)> done) {
    auto task = std::make_shared<TimedRead>(connection, read_size);
    task->take = std::move(take);
    task->done = std::move(done);
    task->timer.expires_after(deadline);
    task->timer.async_wait([task](const error_code& ec) {
        // finish_read's cancel also ends this wait, with an error; the socket must then be left
        // alone, since the next step may be using it.
        if (ec || task->finished) return;
        task->timed_out = true;
        error_code ignored;
        // Ends the pending read without closing the socket, so an answer can still be written, as
        // read_body does with its 400.
        task->connection->socket.cancel(ignored);
    });
    read_more(task);
}

// Exactly `length` body bytes into the request, then `then`; a failure is
// answered here.
void read_body(const ExchangePtr& exchange, std::size_t length, std::function<void()> then) {
    std::string& body = exchange->request.body;
    body = std::move(exchange->early_body);
    // Bytes that came with the head count first: for a length of 10, 12 early bytes are cut to 10
    // and nothing is read, while 4 leave 6 to read. A length of 0 always ends here.
    if (body.size() >= length) {
        body.resize(length);
        return then();
    }
    body.reserve(length);
    read_within(
        exchange->connection, exchange->settings->body_deadline, kCompatBodyReadSize,
        [exchange, length](std::string_view bytes) {
            exchange->request.body.append(bytes);
            return exchange->request.body.size() >= length;
        },
        [exchange, length, then = std::move(then)](ReadEnd end) {
            switch (end) {
                // The last read can bring more than was asked for; the surplus is cut off, so the
                // body is exactly `length` bytes.
                case ReadEnd::Enough: exchange->request.body.resize(length); return then();
                case ReadEnd::Closed: return answer_error(exchange, 400, "bad_request", "closed");
                case ReadEnd::Failed: return answer_error(exchange, 400, "bad_request", "read");
                case ReadEnd::TimedOut: return answer_error(exchange, 400, "bad_request", "body timeout");
            }
        });
}

// --- downloads --------------------------------------------------------------

struct Download {
    DownloadState state;
    std::shared_ptr<AnswerProgress> watch;  // ends a download the peer stopped taking
};
using DownloadPtr = std::shared_ptr<Download>;

// Finished and broken downloads both end here. The send side is shut down so the peer sees the end
// of the stream; a failure of that is ignored, as the peer may be gone already.
void end_download(const std::shared_ptr<HostConnection>& connection, const DownloadPtr& download) {
    download->watch->stop();
    if (download->watch->stalled()) return;  // reset at close instead
    error_code ignored;
    connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// One chunk at a time: read on the pool, write, then the next. A read that
// fails or finds the file ended early closes the answer short; the caller can
// resume with a range.
void send_download_chunks(const std::shared_ptr<HostConnection>& connection, const DownloadPtr& download) {
    if (download->state.remaining == 0) return end_download(connection, download);
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadChunkBytes, download->state.remaining));
    // The pool task holds the file itself, so the file outlives the read and the task never
    // touches `download`.
    std::shared_ptr<DownloadFile> file = download->state.file;
    run_blocking<Result<std::string>>(
        *connection, [file, count] { return read_download_chunk(*file, count); },
        [connection, download](Result<Result<std::string>> read) {
            // Three cases: the pool task failed, the read itself failed, or it gave no bytes
            // though some were still due. The head is already out, so no error answer can follow.
            if (!read || !*read || (*read)->empty()) return end_download(connection, download);
            // The write only borrows its buffer; the handler's copy of the pointer keeps the bytes
            // alive until it is done.
            auto bytes = std::make_shared<std::string>(std::move(**read));
            // Taking off at most what is left keeps the unsigned count from wrapping past 0: with
            // 5 left, a chunk of 8 gives 0.
            download->state.remaining -= std::min<std::uint64_t>(download->state.remaining, bytes->size());
            async_write_watched(connection->socket, asio::buffer(*bytes), download->watch,
                                [connection, download, bytes](const error_code& ec, std::size_t) {
                                    if (ec) return end_download(connection, download);
                                    // The next read starts only once this chunk is written, so a
                                    // slow peer holds one chunk in memory and not the file.
                                    send_download_chunks(connection, download);
                                });
        });
}

void stream_compat_download(const std::shared_ptr<HostConnection>& connection, DownloadState opened) {
    auto download = std::make_shared<Download>(Download{std::move(opened), watch_answer(connection)});
    auto head = std::make_shared<std::string>(download_head(download->state));
    async_write_watched(connection->socket, asio::buffer(*head), download->watch,
                        [connection, download, head](const error_code& ec, std::size_t) {
                            if (ec) return end_download(connection, download);
                            send_download_chunks(connection, download);
                        });
}

// --- file routes ------------------------------------------------------------

// A file task on the pool; its answer is written, or 500 "io" with
// `failed_detail` when the task failed.
void run_file_task(const ExchangePtr& exchange, std::function<FileAnswer()> work, std::string_view failed_detail) {
    // Filled on the pool and read by the second function afterwards, so it needs no lock.
    // `failed_detail` is kept as a view until then, so callers have to pass text that outlives the
    // task, such as a literal.
    auto result = std::make_shared<FileAnswer>();
    post_blocking(
        *exchange->connection, [result, work = std::move(work)] { *result = work(); },
        [exchange, result, failed_detail](bool failed) {
            if (failed) return answer_error(exchange, 500, "io", failed_detail);
            answer_file(exchange, std::move(*result));
        });
}

void run_download(const ExchangePtr& exchange, const FileAccount& account) {
    const SettingsPtr settings = exchange->settings;
    run_blocking<DownloadOpening>(
        *exchange->connection,
        [settings, account, exchange] {
            const CompatRequest& request = exchange->request;
            return open_download(settings->files, account, request.query, request.header("range"));
        },
        [exchange](Result<DownloadOpening> opened) {
            // The outer result tells whether the pool task ran through, the inner one whether the
            // file could be opened; the inner error is already a complete answer.
            if (!opened) return answer_error(exchange, 500, "io", "op");
            if (!*opened) return answer_file(exchange, opened->error());
            stream_compat_download(exchange->connection, std::move(**opened));
        });
}

// Takes `bytes` from the memory turn of a caller without Owner access (the
// owner's count nothing), then `then` on the host thread with the hold.
void in_memory_turn(const ExchangePtr& exchange, std::size_t bytes,
                    std::function<void(std::shared_ptr<MemoryHold>)> then) {
    const auto& connection = exchange->connection;
    auto home = connection->socket.get_executor();
    connection->context->memory_turns->take(
        connection->work_lane(), bytes, [home, then = std::move(then)](std::shared_ptr<MemoryHold> hold) mutable {
            asio::post(home, [hold = std::move(hold), then = std::move(then)] { then(hold); });
        });
}

// The body's bytes are taken from the caller's turn before they are read.
void run_upload(const ExchangePtr& exchange, const FileAccount& account) {
    const std::size_t length = request_content_length(exchange->request.headers);
    if (length > kCompatMaxUploadBytes) return answer_error(exchange, 413, "too_large", "at most 8 MB per request");
    // The hold passes from closure to closure through the read and the write, so the bytes stay
    // counted until the part is written.
    in_memory_turn(exchange, length, [exchange, account, length](std::shared_ptr<MemoryHold> hold) {
        read_body(exchange, length, [exchange, account, hold] {
            const SettingsPtr settings = exchange->settings;
            run_file_task(
                exchange,
                [settings, account, exchange, hold] {
                    const CompatRequest& request = exchange->request;
                    FileAnswer answer = upload_file_part(settings->files, account, request.query, request.body);
                    exchange->request.body = std::string();  // before its hold goes
                    return answer;
                },
                "write");
        });
    });
}

// The body, and the most its tree can hold, are taken from the caller's turn
// before it is read; the tree is built on the pool.
void run_operation(const ExchangePtr& exchange, const FileAccount& account, std::string operation) {
    const std::size_t length = request_content_length(exchange->request.headers);
    if (length > kCompatMaxBodyBytes) return answer_error(exchange, 413, "too_large", "body");
    // One share is for the text and the rest for the tree: a body of 1,000 bytes takes 1,000 plus
    // 1,000 times kJsonTreeMostPerByte. The limit tested above also bounds this product.
    const std::size_t memory = length * (1 + kJsonTreeMostPerByte);
    in_memory_turn(exchange, memory, [exchange, account, length, operation = std::move(operation)](
                                         std::shared_ptr<MemoryHold> hold) mutable {
        read_body(exchange, length, [exchange, account, hold, operation = std::move(operation)] {
            const SettingsPtr settings = exchange->settings;
            auto result = std::make_shared<FileAnswer>();
            auto not_json = std::make_shared<bool>(false);
            // The second function carries the hold as well, so the memory is not given back before
            // the answer has been handed over.
            post_blocking(
                *exchange->connection,
                [settings, account, exchange, operation, result, not_json] {
                    const CompatRequest& request = exchange->request;
                    Json body;  // null for an empty body
                    if (!request.body.empty()) {
                        auto parsed = parse_json(request.body);
                        if (!parsed) {
                            *not_json = true;
                            return;
                        }
                        body = std::move(*parsed);
                    }
                    *result = run_sandboxed_file_task(settings->files, account, request.method, operation,
                                                      request.query, body, exchange->caller_user_id);
                },
                [exchange, hold, result, not_json](bool failed) {
                    if (failed) return answer_error(exchange, 500, "io", "operation");
                    if (*not_json) return answer_error(exchange, 400, "bad_request", "JSON");
                    answer_file(exchange, std::move(*result));
                });
        });
    });
}

// Content is moved as raw bytes, so its GET and PUT have their own paths; other methods on it go
// to run_operation, which expects JSON or an empty body.
void act_for_account(const ExchangePtr& exchange, const FileAccount& account, std::string operation) {
    const std::string& method = exchange->request.method;
    if (operation == "content" && method == "GET") return run_download(exchange, account);
    if (operation == "content" && method == "PUT") return run_upload(exchange, account);
    run_operation(exchange, account, std::move(operation));
}

void serve_files(const ExchangePtr& exchange, std::string operation) {
    const std::string& method = exchange->request.method;
    const FilesAccess files = exchange->rights.files;
    // Answered before the rights are tested, so a caller without file access gets a 200 that says
    // so instead of a 403.
    if (method == "GET" && operation == "hello") {
        return answer(exchange, 200, files_hello_json(exchange->settings->files.os_name, files != FilesAccess::Off));
    }
    if (files == FilesAccess::Off) {
        return answer_error(exchange, 403, "not_allowed", "files are not available for this account");
    }
    if (files == FilesAccess::DownloadOnly && !download_only_allows(method, operation)) {
        return answer_error(exchange, 403, "not_allowed", "download only");
    }
    AccountResolver resolve = exchange->settings->resolve_account;
    run_blocking<Result<FileAccount>>(
        *exchange->connection,
        [resolve]() -> Result<FileAccount> {
            // Calling an empty std::function throws; as a plain failure it ends in the 503 below,
            // not the 500.
            if (!resolve) return fail("no account resolver");
            return resolve();
        },
        [exchange, operation = std::move(operation)](Result<Result<FileAccount>> account) mutable {
            if (!account) return answer_error(exchange, 500, "io", "user");
            if (!*account) {
                log_warn("windows host: no console user: {}", account->error().message);
                return answer_error(exchange, 503, "no_user", "nobody to act as on this computer");
            }
            act_for_account(exchange, **account, std::move(operation));
        });
}

// --- the other routes -------------------------------------------------------

void serve_host(const ExchangePtr& exchange) {
    const Switches switches = read_host_switches(exchange->settings->state_dir);
    answer(exchange, 200, compat_host_json(exchange->rights, switches, exchange->settings->agent_version));
}

void serve_monitor(const ExchangePtr& exchange) {
    if (!exchange->rights.monitor) return answer_error(exchange, 403, "not_allowed", "monitor");
    const SettingsPtr settings = exchange->settings;
    run_blocking<Result<Json>>(
        *exchange->connection,
        [settings] {
            if (settings->snapshot) return settings->snapshot(settings->state_dir);
            return write_monitor_snapshot(settings->state_dir);
        },
        [exchange](Result<Result<Json>> snapshot) {
            // A snapshot that cannot be made is answered as 200 with null, so callers have to
            // expect null.
            if (!snapshot || !*snapshot) return answer(exchange, 200, Json());
            Json value = std::move(**snapshot);
            // The snapshot is made the same for each caller; what this one may not see is taken
            // out before it is sent.
            if (!exchange->rights.processes && value.is_object()) value.erase("processes");
            answer(exchange, 200, value);
        });
}

void serve_shell(const ExchangePtr& exchange) {
    const CompatRequest& request = exchange->request;
    // Any letter case will do, and a missing header becomes an empty text that does not match.
    const bool upgrade = to_lower_ascii(request.header("upgrade").value_or("")) == "websocket";
    if (!upgrade || !request.header("sec-websocket-key")) {
        return answer_error(exchange, 400, "bad_request", "this endpoint speaks WebSocket");
    }
    if (!exchange->rights.shell) {
        const bool switched_on = read_host_switches(exchange->settings->state_dir).shell;
        return answer_error(exchange, 403, switched_on ? "not_allowed" : "shell_off",
                            "the shell is not available for this account");
    }
    // The shell is a Windows console; no other build has one to offer.
    answer_error(exchange, 501, "unsupported", "the shell is Windows only");
}

void route(const ExchangePtr& exchange) {
    constexpr std::string_view kFilesPrefix = "/files/v1/";
    const CompatRequest& request = exchange->request;
    // These paths must match whole and answer GET alone; a POST to /host/v1 falls through to the
    // 404.
    if (request.method == "GET") {
        if (request.path == "/host/v1") return serve_host(exchange);
        if (request.path == "/monitor/v1") return serve_monitor(exchange);
        if (request.path == "/shell/v1") return serve_shell(exchange);
    }
    // The operation is what follows the prefix: /files/v1/hello gives "hello". The method is left
    // for the file routes to judge.
    if (request.path.starts_with(kFilesPrefix)) return serve_files(exchange, request.path.substr(kFilesPrefix.size()));
    answer_error(exchange, 404, "not_found", "no such endpoint");
}

// --- admission --------------------------------------------------------------

void refuse_caller(const ExchangePtr& exchange) {
    HostConnection& connection = *exchange->connection;
    HostContext& context = *connection.context;
    // The refusal is reported under the canonical address; when that brings a block, only the log
    // says so, and the answer stays the same.
    if (check_refusal_limit(context.peer_limits, connection.canonical, context.clock->now())) {
        log_warn("windows host: an address is blocked for 5 min after repeated refused sign-ins");
    }
    answer_error(exchange, 403, "not_allowed", "this Telvoro account may not use this device");
}

// The last step before routing: asks the gate on the pool, then turns its outcome into a 503, a
// refusal or rights. Handlers after this can count on a caller the gate allowed.
void admit(const ExchangePtr& exchange) {
    std::shared_ptr<DeviceGate> gate = exchange->connection->context->gate;
    run_blocking<GateOutcome>(
        *exchange->connection,
        [gate, credential = exchange->request.header("x-telvoro-account"),
         stop = exchange->connection->context->work_stop.get_token()]() -> GateOutcome {
            if (!gate) return GateUnavailable{"no device gate"};
            return check_device_gate(*gate, credential ? std::optional<std::string_view>(*credential) : std::nullopt,
                                     stop);
        },
        [exchange, gate](Result<GateOutcome> outcome) {
            // A failed pool task is made into an unavailable gate, so both take the path that
            // counts nothing against the address.
            if (!outcome) outcome = GateUnavailable{"gate check failed"};
            if (const auto* error = std::get_if<GateUnavailable>(&*outcome)) {
                // The checker could not answer: not the caller's fault, nothing counted.
                log_warn("windows host: the account check is not available: {}", error->error);
                return answer_error(exchange, 503, "gate_unavailable",
                                    "this device cannot check your sign-in right now; try again shortly");
            }
            // Whatever is not a GateAnswer that says allowed is refused, so a new kind of outcome
            // would be refused too.
            const auto* allowed = std::get_if<GateAnswer>(&*outcome);
            if (allowed == nullptr || !allowed->allowed) return refuse_caller(exchange);
            exchange->caller_user_id = allowed->user_id;
            // Without the first test a caller with no id could equal an owner with none.
            const bool owner = allowed->user_id && allowed->user_id == device_owner_id(*gate);
            // Without a place for the caller the exchange stops here, and this code writes no
            // answer.
            if (exchange->connection->show_caller(allowed->user_id, owner) != CallerPlace::Admitted) return;
            const Switches switches = read_host_switches(exchange->settings->state_dir);
            exchange->rights = compat_rights(*allowed, device_owner_id(*gate), switches);
            route(exchange);
        });
}

// --- the head ---------------------------------------------------------------

void read_head(const ExchangePtr& exchange) {
    auto head = std::make_shared<std::string>();
    read_within(
        exchange->connection, exchange->settings->head_deadline, kCompatHeadReadSize,
        [head](std::string_view bytes) {
            // The blank line can be split between two reads, so the search steps back 3 bytes:
            // with 10 bytes ending in CR LF CR and a read that brings LF, it starts at 7 and finds
            // the end there, without going over the whole head again.
            const std::size_t search_from = head->size() < 3 ? 0 : head->size() - 3;
            head->append(bytes);
            return head->find("\r\n\r\n", search_from) != std::string::npos || head->size() > kCompatMaxHeadBytes;
        },
        [exchange, head](ReadEnd end) {
            // A caller that went away or never finished its head gets no answer.
            if (end == ReadEnd::Closed || end == ReadEnd::TimedOut) return;
            if (end == ReadEnd::Failed) return answer_error(exchange, 400, "bad_request", "read");
            // Enough means either a full head or too many bytes, so this search tells which. A
            // head whose end was found is taken even if the bytes with it go over the limit, as
            // body bytes may be among them.
            const auto head_end = head->find("\r\n\r\n");
            if (head_end == std::string::npos) return answer_error(exchange, 400, "bad_request", "head too large");
            auto parsed = parse_compat_head(std::string_view(*head).substr(0, head_end + 4));
            if (!parsed) return answer_error(exchange, 400, "bad_request", parsed.error());
            exchange->request = std::move(*parsed);
            // A chunked body is not decoded here; taking it as empty would write nothing and say it worked.
            if (exchange->request.header("transfer-encoding")) {
                return answer_error(exchange, 411, "bad_request", "length required");
            }
            // The last read may have gone past the head; these bytes have left the socket and
            // would be missing from the body.
            exchange->early_body = head->substr(head_end + 4);
            // Nothing more is read until the gate has answered, so a refused caller's body is not
            // taken in.
            admit(exchange);
        });
}

}  // namespace

void write_compat_answer(const std::shared_ptr<HostConnection>& connection, int status, const Json& value,
                         std::function<void()> done) {
    const std::string body = to_wire_json(value);
    write_answer_bytes(connection, compat_answer_head(status, body.size()) + body, std::move(done));
}

void serve_compat_api(const std::shared_ptr<HostConnection>& connection,
                      std::shared_ptr<const CompatApiSettings> settings) {
    // No one else holds the exchange: the callbacks of each step pass it on, and it goes with the
    // last of them.
    auto exchange = std::make_shared<Exchange>();
    exchange->connection = connection;
    exchange->settings = std::move(settings);
    read_head(exchange);
}

void enable_compat_api(HostContext& context, CompatApiSettings settings) {
    // Const and shared, so connections read one copy without a lock; the port is read from it
    // because `settings` has been moved from.
    auto shared = std::make_shared<const CompatApiSettings>(std::move(settings));
    context.compat.enabled = true;
    context.compat.port = shared->port;
    context.compat.serve = [shared](std::shared_ptr<HostConnection> connection) {
        serve_compat_api(connection, shared);
    };
}

}  // namespace telvoro
