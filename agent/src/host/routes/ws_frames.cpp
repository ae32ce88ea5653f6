/*
 * Builds the WebSocket frames the server sends and takes a client's frames apart from a buffer
 * that may hold less or more than one. parse_frame and data_frame_head both get the length from
 * read_head; parse_frame removes a whole frame from the buffer, while data_frame_head just looks,
 * so a caller can judge a data frame before its payload is in. Fragments are neither joined nor
 * checked for order here.
 */
#include "host/routes/ws_frames.h"

#include <utility>

#include "host/routes/router_websocket.h"

namespace telvoro::ws_frames {

std::string frame_bytes(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    // The longest header is 10 bytes: two, then an eight-byte length, with no mask.
    out.reserve(payload.size() + 10);
    out.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t size = payload.size();
    // The shortest form that fits: a size of 125 goes in the byte itself, 126 becomes 126, 0x00,
    // 0x7E.
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    out.append(payload);
    return out;
}

std::string close_payload(std::uint16_t code) {
    // High byte first: 1000 is 0x03E8 and gives 0x03, 0xE8.
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

namespace {

// A frame's first two bytes, its payload length and its header's size.
struct Head {
    std::uint8_t b0 = 0;
    std::uint8_t b1 = 0;
    std::uint64_t length = 0;
    std::size_t size = 2;  // of the header before the mask
};

// None while the header is incomplete.
std::optional<Head> read_head(std::string_view in) {
    if (in.size() < 2) return std::nullopt;
    Head head{static_cast<std::uint8_t>(in[0]), static_cast<std::uint8_t>(in[1])};
    head.length = head.b1 & 0x7F;
    if (head.length == 126) {
        head.size = 4;
    } else if (head.length == 127) {
        head.size = 10;
    } else {
        return head;
    }
    if (in.size() < head.size) return std::nullopt;
    // Cleared first, or the marker 126 or 127 would be shifted into the result. The bytes 0x01,
    // 0x00 then give 256.
    head.length = 0;
    for (std::size_t i = 2; i < head.size; ++i) head.length = (head.length << 8) | static_cast<std::uint8_t>(in[i]);
    return head;
}

}  // namespace

Parsed parse_frame(std::string& in) {
    if (in.size() < 2) return {};
    const auto b0 = static_cast<std::uint8_t>(in[0]);
    const auto b1 = static_cast<std::uint8_t>(in[1]);
    const std::uint8_t opcode = b0 & 0x0F;
    const bool control = (opcode & 0x08) != 0;
    // Clients must mask; no extension is agreed, so the reserved bits stay clear.
    if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) return {std::nullopt, kCloseProtocol};
    if (opcode != Continuation && opcode != Text && opcode != Binary && opcode != Close && opcode != Ping &&
        opcode != Pong) {
        return {std::nullopt, kCloseProtocol};
    }
    const auto head = read_head(in);
    if (!head) return {};
    const std::uint64_t length = head->length;
    if (control && ((b0 & 0x80) == 0 || length > 125)) return {std::nullopt, kCloseProtocol};
    // Judged by the header alone, so the payload of a frame that is too big is not waited for.
    if (length > kMaxWsMessageBytes) return {std::nullopt, kCloseTooBig};
    // `in` stays untouched, so the caller can append more bytes and call again.
    if (in.size() < head->size + 4 + length) return {};
    const std::string_view mask(in.data() + head->size, 4);
    Frame frame{(b0 & 0x80) != 0, opcode, in.substr(head->size + 4, length)};
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
    // Bytes after this frame stay at the front for the next call.
    in.erase(0, head->size + 4 + length);
    return {std::move(frame), 0};
}

bool is_data(std::uint8_t opcode) { return opcode == Continuation || opcode == Text || opcode == Binary; }

std::optional<DataHead> data_frame_head(std::string_view in) {
    if (in.size() < 2) return std::nullopt;
    const std::uint8_t opcode = static_cast<std::uint8_t>(in[0]) & 0x0F;
    if (!is_data(opcode)) return DataHead{};
    const auto head = read_head(in);
    if (!head) return std::nullopt;
    if (head->length > kMaxWsMessageBytes) return DataHead{};
    return DataHead{true, (head->b0 & 0x80) != 0, opcode != Continuation, static_cast<std::size_t>(head->length)};
}

}  // namespace telvoro::ws_frames
