#pragma once
// The body of an answer that can be large, made a piece at a time, so what
// a request holds is a window of its answer, never the whole. The writer
// makes the body twice: once to size it (the head says how long it is), once
// to send it, each window after the caller took the one before. A small body
// is kept from the first time and sent as it is.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace telvoro {

// Appends the body's next bytes to `out`, about `want` of them (a piece that
// cannot be cut may give more); false once the body is complete, possibly
// after appending its last bytes. May block; runs on the host's pool.
using BodyPieces = std::function<bool(std::string& out, std::size_t want)>;
// A fresh run of the same body from its start.
using BodyMaker = std::function<BodyPieces()>;

// `head`, the texts `next_item` gives until it gives none, separated by ",",
// then `tail`: a JSON list inside its envelope. Each item is made when its
// turn comes; `next_item` is called again only after its text was taken.
BodyPieces json_list_pieces(std::string head, std::function<std::optional<std::string>()> next_item,
                            std::string tail);

}  // namespace telvoro
