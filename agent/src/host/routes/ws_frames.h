#pragma once
// The attach WebSocket's frames: those the server writes, and those it reads
// from a client, which must mask them. Of at most 65536 bytes each.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvoro::ws_frames {

enum Opcode : std::uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseProtocol = 1002;
constexpr std::uint16_t kClosePolicy = 1008;
constexpr std::uint16_t kCloseTooBig = 1009;

// A whole unmasked frame.
std::string frame_bytes(std::uint8_t opcode, std::string_view payload);
// A close frame's payload: the code.
std::string close_payload(std::uint16_t code);

struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;
};

// One frame from the front of `in`: the frame, nothing yet (more bytes are
// needed), or the close code the frame earns.
struct Parsed {
    std::optional<Frame> frame;
    std::uint16_t refuse = 0;
};

Parsed parse_frame(std::string& in);

bool is_data(std::uint8_t opcode);

// The data frame whose header is at the front of `in`.
struct DataHead {
    bool data = false;  // false for a control frame or one parse_frame refuses
    bool fin = false;
    bool starts = false;  // a first frame, not a continuation
    std::size_t length = 0;
};

// None while the header is incomplete.
std::optional<DataHead> data_frame_head(std::string_view in);

}  // namespace telvoro::ws_frames
