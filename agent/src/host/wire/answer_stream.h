#pragma once
// Writing an answer whose body is made a piece at a time (see
// host/answer_body.h), on a connection of the host.

#include <functional>
#include <memory>
#include <string>

#include "host/answer_body.h"
#include "host/memory/memory_turns.h"

namespace telvoro {

class HostConnection;

// The window a streamed answer makes and sends at a time; a body that ends
// within this many bytes is sent whole from its first making.
inline constexpr std::size_t kAnswerWindowBytes = 65536;
inline constexpr std::size_t kAnswerKeptBytes = 262144;
// The owner's answers are kept whole up to this size: made once, they reach
// the owner sooner while others keep the machine busy.
inline constexpr std::size_t kOwnerAnswerKeptBytes = 16 * 1024 * 1024;

// Writes a JSON answer with `status` whose body `maker` makes, with the head
// of every JSON answer (its Content-Length included): the body is made once to
// size it, then again a window at a time, each window made on the pool in the
// caller's turn after the caller took the one before. `hold` (may be null)
// goes with the last window. A body that fails while it is sized is answered
// as failed work is (answer_failed_work); one that fails, or comes out at another length,
// once its head is out is cut off and the connection reset.
void write_json_pieces(const std::shared_ptr<HostConnection>& connection, int status, BodyMaker maker,
                       std::shared_ptr<MemoryHold> hold = nullptr, std::function<void()> done = {});

// The same with the head `head_of` gives for the body's length.
using AnswerHead = std::function<std::string(std::size_t body_length)>;
void write_answer_pieces(const std::shared_ptr<HostConnection>& connection, AnswerHead head_of, BodyMaker maker,
                         std::shared_ptr<MemoryHold> hold = nullptr, std::function<void()> done = {});

// Writes a body made from memory alone, whose `length` is known already (a
// folder's listing from the entries kept): no first making, and each window
// is made on the connection's own thread when the caller took the one before.
// Making a window neither blocks nor takes long, so it takes no turn on the
// pool, where a turn per window would keep a large answer waiting behind
// every other job of its caller.
void write_answer_from_memory(const std::shared_ptr<HostConnection>& connection, AnswerHead head_of,
                              std::size_t length, BodyMaker maker, std::function<void()> done = {});
void write_json_from_memory(const std::shared_ptr<HostConnection>& connection, int status, std::size_t length,
                            BodyMaker maker, std::function<void()> done = {});

}  // namespace telvoro
