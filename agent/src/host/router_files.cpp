// The router's file routes: the caller's file access, "hello", and every
// operation of the file API run on the blocking pool as the home's owner;
// downloads go from the file to the socket in the kernel.

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/write.hpp>

#include "host/connection_socket.h"
#include "host/files/file_route.h"
#include "host/router_checks.h"
#include "host/router_exchange.h"

namespace telvoro {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void write_file_answer(const std::shared_ptr<HostConnection>& connection, FileAnswer answer) {
    const int status = answer.status;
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
Json operation_body(const std::string& body) {
    if (body.empty()) return Json();
    auto parsed = parse_json(body);
    return parsed ? std::move(*parsed) : Json();
}

void finish_download(const std::shared_ptr<HostConnection>& connection) {
    error_code ignored;
    connection->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Reads the next chunk on the blocking pool and writes it before asking for
// the one after, so one chunk at most is held per download. Used where the
// file cannot be sent straight to the socket.
void send_next_chunk(const std::shared_ptr<HostConnection>& connection, const std::shared_ptr<DownloadState>& state) {
    if (state->remaining == 0) return finish_download(connection);
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(state->remaining, kDownloadChunkBytes));
    auto file = state->file;
    run_blocking<Result<std::string>>(
        *connection, [file, count] { return read_download_chunk(*file, count); },
        [connection, state](Result<Result<std::string>> read) {
            // A file that shrank ends the answer early; the caller resumes with a range.
            if (!read || !*read || (*read)->empty()) return finish_download(connection);
            auto chunk = std::make_shared<std::string>(std::move(**read));
            state->remaining -= std::min<std::uint64_t>(state->remaining, chunk->size());
            asio::async_write(connection->socket, asio::buffer(*chunk),
                              [connection, state, chunk](const error_code& ec, std::size_t) {
                                  if (ec) return finish_download(connection);
                                  send_next_chunk(connection, state);
                              });
        });
}

// What one blocking task sends at most, and how long it waits in all for
// room in the socket, before the host thread takes its turn again, so
// parallel downloads share the pool.
constexpr std::uint64_t kDownloadStepBytes = 16 * 1024 * 1024;
constexpr std::chrono::milliseconds kDownloadStepPatience{20};

// Sends from the file to the socket in the kernel, without a copy through
// our memory: the blocking pool sends until the socket is full, then the host
// thread waits until it can take more.
void send_from_file(const std::shared_ptr<HostConnection>& connection, const std::shared_ptr<DownloadState>& state) {
    if (state->remaining == 0) return finish_download(connection);
    const std::uint64_t count = std::min(state->remaining, kDownloadStepBytes);
    auto file = state->file;
    const int socket_fd = connection->socket.native_handle();
    run_blocking<SendStep>(
        *connection,
        [file, socket_fd, count] { return send_download_bytes(*file, socket_fd, count, kDownloadStepPatience); },
        [connection, state](Result<SendStep> step) {
            if (!step) return finish_download(connection);
            state->remaining -= std::min(state->remaining, step->sent);
            switch (step->stop) {
                case SendStop::Done: return send_from_file(connection, state);
                case SendStop::Unsupported: return send_next_chunk(connection, state);
                case SendStop::End: return finish_download(connection);
                case SendStop::WouldBlock: break;
            }
            connection->socket.async_wait(asio::socket_base::wait_write,
                                          [connection, state](const error_code& ec) {
                                              if (ec) return finish_download(connection);
                                              send_from_file(connection, state);
                                          });
        });
}

void stream_download(const std::shared_ptr<HostConnection>& connection, DownloadState opened) {
    auto state = std::make_shared<DownloadState>(std::move(opened));
    auto head = std::make_shared<std::string>(download_head(*state));
    asio::async_write(connection->socket, asio::buffer(*head),
                      [connection, state, head](const error_code& ec, std::size_t) {
                          if (ec) return finish_download(connection);
                          error_code blocking;
                          connection->socket.native_non_blocking(true, blocking);
                          if (blocking) return send_next_chunk(connection, state);
                          send_from_file(connection, state);
                      });
}

std::string_view failed_task_detail(std::string_view method, std::string_view operation) {
    if (operation == "content" && method == "GET") return "open";
    if (operation == "content" && method == "PUT") return "write";
    return "op";
}

void run_trash(const std::shared_ptr<RouteExchange>& exchange, TrashCall call) {
    auto router = exchange->router;
    const auto& connection = exchange->connection;
    run_blocking<FileAnswer>(
        *connection, [router, call = std::move(call)] { return router->neighbours.move_to_trash(call); },
        [connection](Result<FileAnswer> answer) {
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
    run_blocking<FileRouteResult>(
        *connection,
        [description = std::move(description), account = std::move(account), file_request = std::move(file_request)] {
            return serve_file_route(description, account, file_request);
        },
        [connection, detail = failed_task_detail(method, operation)](Result<FileRouteResult> result) {
            if (!result) return answer_file_error(connection, 500, "io", detail);
            if (auto* download = std::get_if<DownloadState>(&*result)) {
                return stream_download(connection, std::move(*download));
            }
            write_file_answer(connection, std::get<FileAnswer>(std::move(*result)));
        });
}

}  // namespace

void serve_router_file_route(const std::shared_ptr<RouteExchange>& exchange, const AdmittedCaller& caller) {
    const RouterSetup& router = *exchange->router;
    const HostRequest& request = exchange->request;
    const auto& connection = exchange->connection;
    if (!router.desktop && !exchange->loopback) return answer_file_error(connection, 403, "not_allowed", "loopback only");

    const FilesAccess access = files_access_of(caller);
    const std::string operation = file_route_operation(request.path);
    const std::string method = method_upper_case(request.method);
    const std::filesystem::path& home = connection->context->home_dir;
    const InstallLayout* layout = router.layout ? &*router.layout : nullptr;
    FileHostDescription description = describe_router_file_host(
        router_not_served_paths(home, router_file_host(router)->state_dir, layout, router.executable));

    if (operation == "hello") {
        return write_json_response(connection, 200, files_hello_json(description.os_name, access != FilesAccess::Off));
    }
    if (access == FilesAccess::Off) return answer_file_error(connection, 403, "not_allowed", "");
    if (access == FilesAccess::DownloadOnly && !download_only_allows(method, operation)) {
        return answer_file_error(connection, 403, "not_allowed", "download only");
    }
    FileAccount account = router_file_account(home.string());
    if (method == "POST" && operation == "delete") {
        return run_trash(exchange, TrashCall{std::move(description), std::move(account), request.query,
                                             operation_body(request.body)});
    }
    run_file_request(exchange, std::move(description), std::move(account), method, operation);
}

}  // namespace telvoro
