/*
 * Makes a producer that adds to each window the head if it is still due, then items until the
 * window is full, or the tail once they run out.
 */
#include "host/answer_body.h"

#include <memory>
#include <utility>

namespace telvoro {

BodyPieces json_list_pieces(std::string head, std::function<std::optional<std::string>()> next_item,
                            std::string tail) {
    struct State {
        std::string head;
        std::function<std::optional<std::string>()> next_item;
        std::string tail;
        bool started = false;
        bool first = true;
    };
    // Shared, so that copies of the returned function carry on one run instead of starting their
    // own.
    auto state = std::make_shared<State>(State{std::move(head), std::move(next_item), std::move(tail)});
    return [state](std::string& out, std::size_t want) {
        const std::size_t start = out.size();
        if (!state->started) {
            state->started = true;
            out += state->head;
        }
        // Bytes already in `out` do not count.
        while (out.size() - start < want) {
            auto item = state->next_item();
            if (!item) {
                out += state->tail;
                return false;
            }
            if (!state->first) out += ',';
            state->first = false;
            out += *item;
        }
        return true;
    };
}

}  // namespace telvoro
