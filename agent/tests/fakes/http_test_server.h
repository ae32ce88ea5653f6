/*
 * Runs an accept loop and one coroutine per connection on a single background thread, so a held
 * connection does not keep others from being served. The path is accept_loop, then serve, which
 * adds TLS if the script asks for it, then converse, which does the exchange. The test's thread
 * reads the connection count and the requests through a mutex. The script is set at construction
 * and stays as it is.
 */
#pragma once
// A scripted HTTP(S) server on 127.0.0.1 for client tests: it reads one request
// per connection, records it, sends a fixed reply and then closes or holds the
// connection open until the server is destroyed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "fakes/tls_test_certs.h"

namespace telvoro::testing {

namespace asio = boost::asio;

struct ServerScript {
    // Sent byte for byte, so it must hold the status line, the headers and the blank line itself.
    std::string reply{};  // sent once the request is read; nothing when empty
    // Together with an empty reply this gives a server that takes the request and never answers,
    // as a client's timeout test needs.
    bool hold = false;  // keep the connection open after the reply
    std::shared_ptr<asio::ssl::context> tls{};  // serve TLS when set
};

// A server context presenting `credential`, limited to the given versions.
inline std::shared_ptr<asio::ssl::context> server_tls(const TestCredential& credential,
                                                      int min_version = TLS1_2_VERSION,
                                                      int max_version = TLS1_3_VERSION) {
    // OpenSSL takes its own references to the certificate and the key, so the context stays usable
    // after the credential is gone. Giving the same version as minimum and maximum pins the server
    // to it.
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_use_certificate(native, credential.cert.get());
    SSL_CTX_use_PrivateKey(native, credential.key.get());
    if (min_version < TLS1_2_VERSION) {
        SSL_CTX_set_security_level(native, 0);  // old versions need the weakest level
        SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
    }
    SSL_CTX_set_min_proto_version(native, min_version);
    SSL_CTX_set_max_proto_version(native, max_version);
    return ctx;
}

class TestServer {
public:
    // Port 0 lets the system pick a free one. The acceptor already listens when the constructor
    // returns, so a client may connect at once, even if the thread has not begun to run.
    explicit TestServer(ServerScript script)
        : script_(std::move(script)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // Must come before run(), which would return at once if it had no work.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        // Started in the body and not in the initializer list, because the mutex and the counters
        // it uses are declared after thread_.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TestServer() {
        // Ends run() even while connections are held for their 24 hours. The join must follow
        // before the members the coroutines use are destroyed.
        io_.stop();
        thread_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/") const {
        return (script_.tls ? "https://" : "http://") + host + ":" + std::to_string(port()) + path;
    }
    // Counts accepted connections, before any TLS handshake: a client that refuses the certificate
    // adds one here but nothing to requests().
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Makes each operation hand back its error code as the first value instead of throwing, so a
    // client that breaks off is an ordinary case in the coroutines.
    static constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
            if (ec) co_return;
            {
                // The lock has a block of its own, so it is released before the connection's
                // coroutine is started.
                std::lock_guard lock(mutex_);
                ++connections_;
            }
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
        if (!script_.tls) {
            co_await converse(socket);
            boost::system::error_code ignored;
            // Tells a client that reads to the end that the reply is over. The error is ignored
            // because the client may have closed first.
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *script_.tls);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
        if (!ec) co_await converse(stream);
    }

    template <class Stream>
    asio::awaitable<void> converse(Stream& stream) {
        std::string request;
        char piece[4096];
        while (!complete(request)) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(piece), kAwait);
            // Appended before the error is looked at, so a request cut short by the client is
            // still recorded with all that arrived.
            request.append(piece, n);
            if (ec) break;
        }
        {
            // Recorded before the reply is sent, so a test that has received the reply finds its
            // request in requests().
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        if (!script_.reply.empty()) co_await asio::async_write(stream, asio::buffer(script_.reply), kAwait);
        if (script_.hold) {
            asio::steady_timer forever(io_, std::chrono::hours(24));
            co_await forever.async_wait(kAwait);
        }
    }

    // The head has ended and as many body bytes as Content-Length announces follow.
    static bool complete(const std::string& request) {
        // For "POST / HTTP/1.1", "Content-Length: 5" and the body "hello", the blank line's mark
        // is found at 34, so 34 + 4 + 5 = 43 bytes are needed. The header counts only when it
        // stands before that mark, so the same text in a body is not taken for it. Without the
        // header the request is complete at the blank line.
        auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::size_t length = 0;
        auto at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
        return request.size() >= end + 4 + length;
    }

    ServerScript script_;
    // Declared before the acceptor, which is built on it and must be destroyed before it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    int connections_ = 0;
    std::vector<std::string> requests_;
};

// A loopback port on which nothing listens.
inline std::uint16_t closed_port() {
    // The system picks a free port, and the acceptor closes on return, so a connection to that
    // number is then refused. Nothing reserves the port afterwards.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

}  // namespace telvoro::testing
