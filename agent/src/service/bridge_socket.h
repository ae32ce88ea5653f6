#pragma once
// Inside the bridge only (it includes Boost.Asio): the control socket, a
// WebSocket over TLS (or plain TCP for ws:// when insecure URLs are allowed),
// behind a small interface so the session does not care which.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/system/error_code.hpp>

#include "service/bridge_runtime.h"

namespace telvoro {

struct SocketRead {
    enum class Kind { Text, Binary, Close, Error };
    Kind kind = Kind::Error;
    std::string text;                       // a text frame's payload
    std::optional<std::uint16_t> close_code;  // none when the close frame carried none
    std::string close_reason;
    boost::system::error_code error;
};

class ControlSocket {
public:
    virtual ~ControlSocket() = default;
    // Reads the next message; one read at a time. Pings are answered below.
    virtual void read(std::function<void(SocketRead)> done) = 0;
    virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string text) = 0;
    // A close frame with code 1000 and an empty reason, then the connection is shut.
    virtual boost::asio::awaitable<void> close_normally() = 0;
    // Shuts the connection at once.
    virtual void shut_down() = 0;
    // Called for every ping, pong and close frame received.
    virtual void on_control_frame(std::function<void()> seen) = 0;
};

struct ConnectStopped {};
using ConnectOutcome = std::variant<std::shared_ptr<ControlSocket>, BridgeRefusal, ConnectStopped>;

using UpgradeHeaders = std::vector<std::pair<std::string, std::string>>;

// Opens the socket within the connect timeout, giving way at once to a stop.
boost::asio::awaitable<ConnectOutcome> open_control_socket(BridgeRuntime& runtime,
                                                           const WatchReader<ConnectionView>& view,
                                                           const std::string& url, UpgradeHeaders headers);

// "io {}" with the kind of an I/O error, "tls", "url", else the error's own
// text cut to 120 characters.
std::string describe_ws_error(const boost::system::error_code& error);

}  // namespace telvoro
