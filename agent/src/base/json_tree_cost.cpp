#include "base/json_tree_cost.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace telvoro {

namespace {

class TreeCost {
public:
    explicit TreeCost(std::size_t most) : most_(most) {}
    bool null() { return add(kNode); }
    bool boolean(bool) { return add(kNode); }
    bool number_integer(std::int64_t) { return add(kNode); }
    bool number_unsigned(std::uint64_t) { return add(kNode); }
    bool number_float(double, const std::string&) { return add(kNode); }
    bool string(std::string& text) { return add(kNode + kText + text.size()); }
    bool binary(std::vector<std::uint8_t>& bytes) { return add(kNode + bytes.size()); }
    bool start_object(std::size_t) { return open() && add(kNode + kContainer); }
    bool key(std::string& text) { return add(kMember + text.size()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open() && add(kNode + kContainer); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
    [[nodiscard]] bool over() const { return over_; }
    [[nodiscard]] std::size_t cost() const { return cost_; }

private:
    static constexpr std::size_t kNode = 32;  // 16, twice over for a growing array
    static constexpr std::size_t kText = 32;
    static constexpr std::size_t kContainer = 48;
    static constexpr std::size_t kMember = 80;
    bool add(std::size_t bytes) {
        cost_ += bytes;
        over_ = cost_ > most_;
        return !over_;
    }
    // The reader's own depth rule (JsonReadOptions::max_depth).
    bool open() { return depth_++ < JsonReadOptions{}.max_depth; }
    bool close() {
        --depth_;
        return true;
    }
    std::size_t most_;
    std::size_t cost_ = 0;
    std::size_t depth_ = 0;
    bool over_ = false;
};

}  // namespace

JsonTreeCost json_tree_cost(std::string_view text, std::size_t most) {
    TreeCost cost(most);
    const bool valid = nlohmann::json::sax_parse(text.begin(), text.end(), &cost, nlohmann::json::input_format_t::json, true);
    return {valid, cost.over(), cost.cost()};
}

}  // namespace telvoro
