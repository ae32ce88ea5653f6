// The router's file routes: the caller's file access, "hello", and every
// operation of the file API run on the blocking pool as the home's owner;
// downloads go from the file to the socket in the kernel; an upload part
// goes into its file as it arrives.

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/write.hpp>

#include "host/files/file_route.h"
#include "host/routes/router_checks.h"
#include "host/routes/router_exchange.h"
#include "host/wire/answer_progress.h"
#include "host/wire/answer_stream.h"
#include "host/wire/connection_socket.h"

namespace telvoro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// `hold` (may be null) goes once the answer is written.
void write_file_answer(const std::shared_ptr<HostConnection>& connection, FileAnswer answer,
                       std::shared_ptr<MemoryHold> hold = nullptr) {
    const int status = answer.status;
    if (answer.pieces && answer.pieces_length) {
        return write_json_from_memory(connection, status, *answer.pieces_length, std::move(answer.pieces),
                                      [hold] {});
    }
    if (answer.pieces) return write_json_pieces(connection, status, std::move(answer.pieces), std::move(hold));
    write_json_text_response(connection, status, file_answer_text(std::move(answer)));
}

void answer_file_error(const std::shared_ptr<HostConnection>& connection, std::uint16_t status, std::string_view code,
                       std::string_view detail) {
    write_file_answer(connection, file_api_error(status, code, detail));
}

bool download_only_allows(std::string_view method, std::string_view operation) {
    static constexpr std::array<std::string_view, 6> kReads = {"hello", "roots", "list", "stat", "content", "hash"};
    return method == "GET" && std::find(kReads.begin(), kReads.end(), operation) != kReads.end();
}

FilesAccess files_access_of(const AdmittedCaller& caller) {
    if (caller.device) return caller.device->files;
    return caller.access == CallerAccess::Owner ? FilesAccess::Full : FilesAccess::Off;
}

// The body of a file operation: JSON, or null when there is none or it is not JSON.
Json operation_body(std::string_view body) {
    auto parsed = parse_body(body);
    return parsed ? std::move(*parsed) : Json();
}

// One download on its way out: the file, what is left of it, and the watch
// that ends it when the peer takes nothing for the limit.
struct Download {
    DownloadState state;
    std::shared_ptr<AnswerProgress> watch;
};
using DownloadPtr = std::shared_ptr<Download>;

void finish_download(const std::shared_ptr<HostConnection>& connection, const DownloadPtr& download) {
    download->watch->stop();
    if (download->watch->stalled()) return;  // reset at close instead
    error_code ignored;
    connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Reads the next chunk on the blocking pool and writes it before asking for
// the one after, so one chunk at most is held per download. Used where the
// file cannot be sent straight to the socket.
void send_next_chunk(const std::shared_ptr<HostConnection>& connection, const DownloadPtr& download) {
    if (download->state.remaining == 0) return finish_download(connection, download);
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(download->state.remaining, kDownloadChunkBytes));
    auto file = download->state.file;
    run_blocking<Result<std::string>>(
        *connection, [file, count] { return read_download_chunk(*file, count); },
        [connection, download](Result<Result<std::string>> read) {
            // A file that shrank ends the answer early; the caller resumes with a range.
            if (!read || !*read || (*read)->empty()) return finish_download(connection, download);
            auto chunk = std::make_shared<std::string>(std::move(**read));
            download->state.remaining -= std::min<std::uint64_t>(download->state.remaining, chunk->size());
            async_write_watched(connection->socket, asio::buffer(*chunk), download->watch,
                                [connection, download, chunk](const error_code& ec, std::size_t) {
                                    if (ec) return finish_download(connection, download);
                                    send_next_chunk(connection, download);
                                });
        });
}

// What one blocking task sends at most, how long it waits for room in the
// socket each time, and how long it goes on waiting in all, before the host
// thread takes its turn again, so parallel downloads share the pool. A reader
// that keeps taking bytes is served by one task for its whole step.
constexpr std::uint64_t kDownloadStepBytes = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kDownloadStepPatience{20};
constexpr std::chrono::milliseconds kDownloadStepWaiting{100};

// Sends from the file to the socket in the kernel, without a copy through
// our memory: the blocking pool sends until the socket is full, then the host
// thread waits until it can take more.
void send_from_file(const std::shared_ptr<HostConnection>& connection, const DownloadPtr& download) {
    if (download->state.remaining == 0) return finish_download(connection, download);
    const std::uint64_t count = std::min(download->state.remaining, kDownloadStepBytes);
    auto file = download->state.file;
    const int socket_fd = connection->socket.native_handle();
    run_blocking<SendStep>(
        *connection,
        [file, socket_fd, count] {
            return send_download_bytes(*file, socket_fd, count, kDownloadStepPatience, kDownloadStepWaiting);
        },
        [connection, download](Result<SendStep> step) {
            if (!step) return finish_download(connection, download);
            if (step->sent > 0) download->watch->progressed();
            // The limit passed while the step ran.
            if (download->watch->stalled()) return finish_download(connection, download);
            download->state.remaining -= std::min(download->state.remaining, step->sent);
            switch (step->stop) {
                case SendStop::Done: return send_from_file(connection, download);
                case SendStop::Unsupported: return send_next_chunk(connection, download);
                case SendStop::End: return finish_download(connection, download);
                case SendStop::WouldBlock: break;
            }
            connection->socket.async_wait(asio::socket_base::wait_write,
                                          [connection, download](const error_code& ec) {
                                              if (ec) return finish_download(connection, download);
                                              send_from_file(connection, download);
                                          });
        });
}

void stream_download(const std::shared_ptr<HostConnection>& connection, DownloadState opened) {
    auto download = std::make_shared<Download>(Download{std::move(opened), watch_answer(connection)});
    auto head = std::make_shared<std::string>(download_head(download->state));
    async_write_watched(connection->socket, asio::buffer(*head), download->watch,
                        [connection, download, head](const error_code& ec, std::size_t) {
                            if (ec) return finish_download(connection, download);
                            error_code blocking;
                            connection->socket.native_non_blocking(true, blocking);
                            if (blocking) return send_next_chunk(connection, download);
                            send_from_file(connection, download);
                        });
}

std::string_view failed_task_detail(std::string_view method, std::string_view operation) {
    if (operation == "content" && method == "GET") return "open";
    if (operation == "content" && method == "PUT") return "write";
    return "op";
}

FileHostDescription router_description(const RouteExchange& exchange) {
    const RouterSetup& router = *exchange.router;
    const InstallLayout* layout = router.layout ? &*router.layout : nullptr;
    const HostContext& context = *exchange.connection->context;
    return describe_router_file_host(
        router_not_served_paths(context.home_dir, router_file_host(router)->state_dir, layout, router.executable),
        context.secret_files);
}

// ------------------------------------------------------------ upload parts

// One upload part taking its body as it arrives.
struct UploadStream {
    std::shared_ptr<HostConnection> connection;
    std::shared_ptr<PendingBody> body;
    std::shared_ptr<UploadPart> part;  // used by one blocking step at a time
    std::string start;                 // the body bytes that came with the head
    std::uint64_t left = 0;            // body bytes still to receive
};

// How long one blocking step waits in all for more of the body before the
// host thread waits for it instead.
constexpr std::chrono::milliseconds kReceivePatience{20};

// The body never came whole: the part is cut back, and the reader's failure
// answered as for any request (nothing for a peer that went away or the deadline).
void give_up_upload(const std::shared_ptr<UploadStream>& upload, ReadFailure failure) {
    upload->body->finish();
    // Here, not on the pool: quick, and it must not wait behind pool work.
    abandon_upload_part(std::move(*upload->part));
    answer_read_failure(upload->connection, failure);
}

void receive_next(const std::shared_ptr<UploadStream>& upload) {
    if (upload->body->deadline_passed()) return give_up_upload(upload, ReadFailure::Deadline);
    if (upload->left == 0) {
        upload->body->finish();
        return write_file_answer(upload->connection, finish_upload_part(std::move(*upload->part)));
    }
    const int socket_fd = upload->connection->socket.native_handle();
    run_blocking<ReceiveStep>(
        *upload->connection,
        [part = upload->part, start = std::move(upload->start), socket_fd, count = upload->left] {
            store_part_bytes(*part, start);
            return receive_part_bytes(*part, socket_fd, count, kReceivePatience);
        },
        [upload](Result<ReceiveStep> step) {
            if (!step) return give_up_upload(upload, ReadFailure::Read);
            upload->left -= std::min(upload->left, step->received);
            if (upload->body->deadline_passed()) return give_up_upload(upload, ReadFailure::Deadline);
            switch (step->stop) {
                case ReceiveStop::Done: return receive_next(upload);
                case ReceiveStop::Closed: return give_up_upload(upload, ReadFailure::Closed);
                case ReceiveStop::Failed: return give_up_upload(upload, ReadFailure::Read);
                case ReceiveStop::WouldBlock: break;
            }
            upload->connection->socket.async_wait(asio::socket_base::wait_read, [upload](const error_code& ec) {
                if (upload->body->deadline_passed()) return give_up_upload(upload, ReadFailure::Deadline);
                if (ec) return give_up_upload(upload, ReadFailure::Read);
                receive_next(upload);
            });
        });
}

// A long operation (a listing, a hash) goes on in short steps, each in its
// caller's turn on the pool.
void run_file_steps(const std::shared_ptr<HostConnection>& connection, FileSteps steps, std::string_view detail,
                    std::shared_ptr<MemoryHold> hold = nullptr) {
    run_blocking_steps<FileAnswer>(*connection, std::move(steps),
                                   [connection, detail, hold = std::move(hold)](Result<FileAnswer> answer) {
                                       if (!answer) return answer_file_error(connection, 500, "io", detail);
                                       write_file_answer(connection, std::move(*answer), hold);
                                   });
}

// A listing of a caller without Owner access holds its entries in its turn
// for memory (see MemoryTurns): the folder is counted first, keeping nothing,
// and what its entries will hold is taken whole before they are read, so
// listings never wait for more while holding some. The owner's go at once.
void run_listing(const std::shared_ptr<HostConnection>& connection, ListingSteps listing, std::string_view detail) {
    if (connection->work_lane().ahead()) return run_file_steps(connection, std::move(listing.read), detail);
    auto read = std::make_shared<FileSteps>(std::move(listing.read));
    run_blocking_steps<std::size_t>(
        *connection, std::move(listing.count), [connection, read, detail](Result<std::size_t> bytes) {
            if (!bytes) return answer_file_error(connection, 500, "io", detail);
            auto home = connection->socket.get_executor();
            connection->context->memory_turns->take(
                connection->work_lane(), *bytes,
                [connection, read, detail, home](std::shared_ptr<MemoryHold> hold) {
                    asio::post(home, [connection, read, detail, hold = std::move(hold)]() mutable {
                        run_file_steps(connection, std::move(*read), detail, std::move(hold));
                    });
                });
        });
}

// The body's tree is made on the pool, and goes there.
void run_trash(const std::shared_ptr<RouteExchange>& exchange, TrashCall call) {
    auto router = exchange->router;
    const auto& connection = exchange->connection;
    run_blocking<FileAnswer>(
        *connection,
        [router, call = std::move(call), text = take_body_text(*exchange)]() mutable {
            call.body = operation_body(*text);
            FileAnswer answer = router->neighbours.move_to_trash(call);
            call.body = Json();
            return answer;
        },
        [connection, memory = std::move(exchange->body_memory)](Result<FileAnswer> answer) mutable {
            memory.clear();
            if (!answer) return answer_file_error(connection, 500, "io", "delete");
            write_file_answer(connection, std::move(*answer));
        });
}

void run_file_request(const std::shared_ptr<RouteExchange>& exchange, FileHostDescription description,
                      FileAccount account, const std::string& method, const std::string& operation) {
    const HostRequest& request = exchange->request;
    // The body (up to an upload part) moves on: nothing reads it after this.
    FileRouteRequest file_request{method, request.path, request.query, request.header("range"),
                                  std::move(exchange->request.body)};
    const auto& connection = exchange->connection;
    // An operation's steps, and a listing of a caller who takes no turn for
    // memory, go on in the same pool job without a trip through the host
    // thread; the first step shares the opening's turn, so a small folder or
    // file is answered in one.
    const bool listing_at_once = connection->work_lane().ahead();
    run_blocking_steps<FileRouteResult>(
        *connection,
        [description = std::move(description), account = std::move(account), file_request = std::move(file_request),
         listing_at_once, more = FileSteps()]() mutable -> std::optional<FileRouteResult> {
            if (!more) {
                FileRouteResult result = serve_file_route(description, account, file_request);
                if (auto* steps = std::get_if<FileSteps>(&result)) {
                    more = std::move(*steps);
                } else if (auto* listing = std::get_if<ListingSteps>(&result); listing && listing_at_once) {
                    more = std::move(listing->read);
                }
                if (!more) return result;
            }
            std::optional<FileAnswer> answer = more();
            if (!answer) return std::nullopt;
            return FileRouteResult(std::move(*answer));
        },
        [connection, detail = failed_task_detail(method, operation),
         memory = std::move(exchange->body_memory)](Result<FileRouteResult> result) mutable {
            memory.clear();
            if (!result) return answer_file_error(connection, 500, "io", detail);
            if (auto* download = std::get_if<DownloadState>(&*result)) {
                return stream_download(connection, std::move(*download));
            }
            if (auto* steps = std::get_if<FileSteps>(&*result)) {
                return run_file_steps(connection, std::move(*steps), detail);
            }
            if (auto* listing = std::get_if<ListingSteps>(&*result)) {
                return run_listing(connection, std::move(*listing), detail);
            }
            write_file_answer(connection, std::get<FileAnswer>(std::move(*result)));
        });
}

}  // namespace

std::optional<FileAnswer> file_refusal_from_head(const RouteExchange& exchange, const AdmittedCaller& caller) {
    const HostRequest& request = exchange.request;
    if (!exchange.router->desktop && !exchange.loopback) return file_api_error(403, "not_allowed", "loopback only");
    const FilesAccess access = files_access_of(caller);
    const std::string operation = file_route_operation(request.path);
    if (operation == "hello") return std::nullopt;
    if (access == FilesAccess::Off) return file_api_error(403, "not_allowed", "");
    if (access == FilesAccess::DownloadOnly && !download_only_allows(method_upper_case(request.method), operation)) {
        return file_api_error(403, "not_allowed", "download only");
    }
    return std::nullopt;
}

void serve_router_file_route(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller) {
    const HostRequest& request = exchange->request;
    const auto& connection = exchange->connection;
    if (auto refusal = file_refusal_from_head(*exchange, caller)) return write_file_answer(connection, std::move(*refusal));

    const FilesAccess access = files_access_of(caller);
    const std::string operation = file_route_operation(request.path);
    const std::string method = method_upper_case(request.method);
    FileHostDescription description = router_description(*exchange);

    if (operation == "hello") {
        return write_json_response(connection, 200, files_hello_json(description.os_name, access != FilesAccess::Off));
    }
    FileAccount account = router_file_account(connection->context->home_dir.string());
    // An upload part's bytes build no tree.
    if (method == "PUT" && operation == "content") {
        return run_file_request(exchange, std::move(description), std::move(account), method, operation);
    }
    count_body_tree(exchange, [exchange, description = std::move(description), account = std::move(account), method,
                               operation](bool failed) mutable {
        if (failed) return answer_file_error(exchange->connection, 500, "io", failed_task_detail(method, operation));
        if (method == "POST" && operation == "delete") {
            return run_trash(exchange, TrashCall{std::move(description), std::move(account), exchange->request.query,
                                                 Json()});
        }
        run_file_request(exchange, std::move(description), std::move(account), method, operation);
    });
}


void stream_upload_part(const std::shared_ptr<RouteExchange>& exchange, std::shared_ptr<PendingBody> body) {
    const auto& connection = exchange->connection;
    run_blocking<UploadOpening>(
        *connection,
        [description = router_description(*exchange), account = router_file_account(connection->context->home_dir.string()),
         query = exchange->request.query] { return open_upload_part(description, account, query); },
        [connection, body = std::move(body)](Result<UploadOpening> opened) {
            // The part's own checks look at the head alone: a refusal is
            // answered without taking the body.
            if (!opened || !*opened) {
                body->finish();
                connection->let_go_place();
                if (!opened) return answer_file_error(connection, 500, "io", "write");
                return write_file_answer(connection, std::move(opened->error()));
            }
            auto upload = std::make_shared<UploadStream>();
            upload->connection = connection;
            upload->body = body;
            upload->part = std::make_shared<UploadPart>(std::move(**opened));
            upload->start = body->take_start();
            upload->left = body->length() - std::min(body->length(), upload->start.size());
            receive_next(upload);
        });
}

}  // namespace telvoro
