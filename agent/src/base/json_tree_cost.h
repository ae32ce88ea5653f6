#pragma once
// What a JSON text would hold once built as a tree, counted as the text is
// read, building and keeping nothing: so a crafted text of a million empty
// objects can be paid for (or refused) before any of it is built, and a text
// that is no JSON is known for one before anything is.

#include <cstddef>
#include <optional>
#include <string_view>

namespace telvoro {

// The most the tree of a JSON text may cost per byte of the text (`[[],[],...]`
// and `{"":{},...}` come nearest), so a text's tree can be paid for before the
// text is there.
inline constexpr std::size_t kJsonTreeMostPerByte = 28;

struct JsonTreeCost {
    // The text is JSON within the reader's depth rule (JsonReadOptions).
    bool valid = false;
    // Counting stopped at `most`: the tree would hold more.
    bool over = false;
    // What the tree would hold, up to where counting stopped.
    std::size_t bytes = 0;
};

// The cost of `text`'s tree: a value's node, an object's members (node, key),
// an array's slot (with room to grow), a text's bytes. Counting stops past
// `most`.
JsonTreeCost json_tree_cost(std::string_view text, std::size_t most);

}  // namespace telvoro
