#include "base/json_pick.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace telvoro {

namespace {

constexpr std::size_t kPickStep = 65536;

// Where the bytes come from: the next bytes into `into`, 0 at the end, none on error.
using PickSource = std::function<std::optional<std::size_t>(char* into, std::size_t room)>;

// The length of the trailing bytes that begin a UTF-8 sequence the step cut
// short: they wait for the next step, so a character split between two steps
// is not taken for two invalid ones.
std::size_t unfinished_utf8_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

// The document one step at a time, optionally made valid UTF-8 on the way.
class PickInput {
public:
    PickInput(PickSource source, bool lossy) : source_(std::move(source)), lossy_(lossy) {}

    bool failed() const { return failed_; }
    bool lossy() const { return lossy_; }

    // The next byte, or -1 at the end (or when the source failed).
    int peek() {
        if (at_ == buffer_.size() && !refill()) return -1;
        return static_cast<unsigned char>(buffer_[at_]);
    }
    int get() {
        const int c = peek();
        if (c >= 0) ++at_;
        return c;
    }

private:
    bool refill() {
        while (at_ == buffer_.size()) {
            if (ended_) return false;
            const auto got = source_(step_.data(), step_.size());
            if (!got) {
                failed_ = ended_ = true;
                return false;
            }
            if (*got == 0) ended_ = true;
            at_ = 0;
            carry_.append(step_.data(), *got);
            const std::size_t keep = ended_ ? 0 : unfinished_utf8_tail(carry_);
            const std::string_view whole = std::string_view(carry_).substr(0, carry_.size() - keep);
            // Invalid UTF-8 is no JSON anywhere in a document: outside its
            // texts no byte above 127 belongs, inside them it must be UTF-8.
            if (lossy_) {
                buffer_ = utf8_lossy(whole);
            } else if (is_valid_utf8(whole)) {
                buffer_.assign(whole);
            } else {
                failed_ = ended_ = true;
                return false;
            }
            carry_.erase(0, carry_.size() - keep);
            // A byte-order mark some tools write first is no part of the document.
            if (first_ && !buffer_.empty()) {
                first_ = false;
                if (buffer_.starts_with("\xEF\xBB\xBF")) at_ = 3;
            }
        }
        return true;
    }

    PickSource source_;
    bool lossy_;
    bool ended_ = false;
    bool failed_ = false;
    bool first_ = true;
    std::array<char, kPickStep> step_{};
    std::string carry_;
    std::string buffer_;
    std::size_t at_ = 0;
};

// Keeps the wanted values and nothing else. Only the containers on the way
// to a wanted value are followed; inside anything else only the depth is
// counted, so the cost does not grow with the document's nesting or its number
// of items. An item of an array ("*") takes a place in the picked values only
// once something in it is kept.
class MemberPicker {
public:
    // `streamed`: the depth of a streamed array's items (its steps and one),
    // 0 when nothing is streamed.
    MemberPicker(const std::vector<JsonPath>& paths, std::size_t streamed = 0) : paths_(paths), streamed_(streamed) {
        for (const JsonPath& path : paths) {
            for (const std::string& name : path.steps) longest_name_ = std::max(longest_name_, name.size());
        }
    }

    bool root_object() const { return root_object_; }
    Json& picked() { return picked_; }
    std::size_t dropped() const { return dropped_; }

    // Whether the next value is kept, so the scanner builds it; a value not
    // kept is only checked.
    bool wants_value() const {
        if (skipped_ > 0 || !started_) return false;
        return keeping_ || match().whole;
    }
    // The most bytes of the next text worth keeping: one past its bound tells
    // a text too long from one that fits.
    std::size_t text_bytes_wanted() const {
        const std::size_t bound = keeping_ ? kept_bound_ - std::min(kept_bound_, kept_bytes_) : match().max_bytes;
        return bound == kJsonPickUnbounded ? std::string::npos : bound + 1;
    }
    // How many bytes of the next member name matter: all of a kept object's,
    // one past the longest wanted name on the way (a longer one matches none).
    std::size_t key_bytes_wanted() const {
        if (skipped_ > 0) return 0;
        return keeping_ ? std::string::npos : longest_name_ + 1;
    }

    void key(std::string value) {
        if (skipped_ > 0) return;
        (keeping_ ? kept_key_ : key_) = std::move(value);
    }

    bool scalar(Json value) {
        if (skipped_ > 0) return true;
        if (keeping_) {
            if (!keep(std::move(value))) give_up_kept(0);
            return true;
        }
        if (!started_) return false;  // the root is no object
        new_item();
        const Match found = match();
        if (found.whole) {
            if (value.is_string() && value.get_ref<const std::string&>().size() > found.max_bytes) drop();
            else *place(true) = std::move(value);
        } else if (found.on_the_way) {
            forget_earlier();
        }
        return true;
    }

    bool open(bool object) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        if (keeping_) {
            // What a wanted value holds is kept one level deep: an item that
            // is itself an object or array stands as null.
            if (!keep(Json(nullptr))) give_up_kept(1);
            else skipped_ = 1;
            return true;
        }
        if (!started_) {
            started_ = true;
            root_object_ = object;
            return object;
        }
        new_item();
        const Match found = match();
        if (found.on_the_way) {
            forget_earlier();
            levels_.push_back({.step = step(), .item = in_array(), .array = !object, .item_placed = false});
        } else if (found.whole && found.items) {
            keeping_ = true;
            kept_ = object ? Json::object() : Json::array();
            kept_bytes_ = 0;
            kept_bound_ = found.max_bytes;
        } else {
            if (found.whole) drop();
            else forget_earlier();
            skipped_ = 1;
        }
        return true;
    }

    void close() {
        if (skipped_ > 0) {
            --skipped_;
        } else if (keeping_) {
            keeping_ = false;
            *place(true) = std::move(kept_);
            kept_ = Json();
        } else if (!levels_.empty()) {
            if (streamed_ > 0 && levels_.size() == streamed_ && levels_.back().item && levels_.back().item_kept) {
                item_ready_ = true;
            }
            levels_.pop_back();
        }
    }

    // A streamed item closed with something kept in it: taken out, so the
    // picked values hold one item at a time.
    bool item_waits() const { return item_ready_; }

    std::optional<Json> take_item() {
        if (!item_ready_) return std::nullopt;
        item_ready_ = false;
        Json* node = &picked_;
        for (std::size_t i = 0; i + 1 < streamed_ && node->is_object(); ++i) {
            const auto it = node->find(levels_[i].step);
            if (it == node->end()) return std::nullopt;
            node = &*it;
        }
        if (!node->is_array() || node->empty()) return std::nullopt;
        Json item = std::move(node->back());
        *node = Json::array();
        levels_.back().item_placed = false;
        return item;
    }

private:
    struct Match {
        bool whole = false;       // a wanted path ends here
        bool on_the_way = false;  // a wanted path goes on below
        bool items = false;       // a path ending here keeps a container
        std::size_t max_bytes = 0;
    };
    // A container followed: the step into it and what it is.
    struct Level {
        std::string step;
        bool item = false;         // it is an item of an array
        bool array = false;        // it is an array
        bool item_placed = false;  // an array: its current item has its place
        bool item_kept = false;    // an item: something in it was kept
    };

    bool in_array() const { return !levels_.empty() && levels_.back().array; }
    const std::string& step() const { return in_array() ? kAnyItem : key_; }

    void new_item() {
        if (in_array()) levels_.back().item_placed = false;
    }

    Match match() const {
        Match found;
        for (const JsonPath& wanted : paths_) {
            const auto& steps = wanted.steps;
            if (steps.size() <= levels_.size()) continue;
            const std::string& next = steps[levels_.size()];
            if (in_array() ? next != kAnyItem : (next == kAnyItem || next != key_)) continue;
            bool same = true;
            for (std::size_t i = 0; same && i < levels_.size(); ++i) same = steps[i] == levels_[i].step;
            if (!same) continue;
            if (steps.size() == levels_.size() + 1) {
                found.whole = true;
                found.items = found.items || wanted.keep == JsonKeep::Items;
                found.max_bytes = std::max(found.max_bytes, wanted.max_bytes);
            } else {
                found.on_the_way = true;
            }
        }
        return found;
    }

    // The place of the next value among the picked ones (of its member, with
    // `member`, else of the object or array holding it); with `make`, made
    // (with the containers on the way) when missing, else none then.
    Json* place(bool make, bool member = true) {
        Json* node = &picked_;
        const std::size_t steps = levels_.size() + (member ? 1 : 0);
        for (std::size_t i = 0; i < steps; ++i) {
            const bool item = i < levels_.size() ? levels_[i].item : in_array();
            if (item) {
                Level& array = levels_[i - 1];
                if (!node->is_array()) {
                    if (!make) return nullptr;
                    *node = Json::array();
                }
                if (!array.item_placed) {
                    if (!make) return nullptr;
                    node->push_back(Json());
                    array.item_placed = true;
                }
                node = &node->back();
            } else {
                const std::string& name = i < levels_.size() ? levels_[i].step : key_;
                if (!node->is_object()) {
                    if (!make) return nullptr;
                    *node = Json::object();
                }
                if (!make && !node->contains(name)) return nullptr;
                node = &(*node)[name];
            }
        }
        if (make && streamed_ > 0 && levels_.size() >= streamed_) levels_[streamed_ - 1].item_kept = true;
        return node;
    }

    // A later member of a name on the way replaces what an earlier one of that
    // name held, as in a whole tree; an array's item has no earlier one.
    void forget_earlier() {
        if (in_array()) return;
        if (Json* earlier = place(false)) *earlier = Json::object();
    }

    // A wanted value not kept: counted, and an earlier one of its name is
    // gone as a whole tree would have it.
    void drop() {
        ++dropped_;
        if (in_array()) return;
        if (Json* holder = place(false, false); holder != nullptr && holder->is_object()) holder->erase(key_);
    }

    // False once the kept container passes its bound.
    bool keep(Json value) {
        kept_bytes_ += sizeof(Json) + (value.is_string() ? value.get_ref<const std::string&>().size() : 0);
        if (kept_.is_object()) kept_bytes_ += kept_key_.size();
        if (kept_bytes_ > kept_bound_) return false;
        if (kept_.is_array()) kept_.push_back(std::move(value));
        else kept_[kept_key_] = std::move(value);
        return true;
    }

    // The kept container passed its bound while `inner` containers were open in it.
    void give_up_kept(std::size_t inner) {
        keeping_ = false;
        kept_ = Json();
        skipped_ = 1 + inner;
        drop();
    }

    static inline const std::string kAnyItem = "*";

    const std::vector<JsonPath>& paths_;
    const std::size_t streamed_;
    Json picked_ = Json::object();
    bool started_ = false;
    bool root_object_ = false;
    std::vector<Level> levels_;  // the containers followed below the root
    std::string key_;            // the member being read in the innermost object
    std::size_t skipped_ = 0;    // depth inside a value not wanted
    bool keeping_ = false;       // inside a wanted object or array
    Json kept_;
    std::string kept_key_;
    std::size_t kept_bytes_ = 0;
    std::size_t kept_bound_ = kJsonPickUnbounded;
    std::size_t longest_name_ = 0;
    std::size_t dropped_ = 0;
    bool item_ready_ = false;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> hex_digit(int c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// Reads one JSON document as the full parser takes it (RFC 8259, nothing
// after it but white space) and hands its events to the picker. It keeps one
// bit per open array or object and builds only the values the picker keeps:
// the rest is checked and passed over, never stored.
class PickScanner {
public:
    PickScanner(PickInput& in, MemberPicker& picker) : in_(in), picker_(picker) {}

    enum class Outcome { Done, Failed, Item };

    // Reads on to the end of the document, or until a streamed item is ready.
    Outcome run() {
        for (;;) {
            skip_space();
            if (next_ == Next::Key) {
                std::string name;
                if (in_.get() != '"' || !text(&name, picker_.key_bytes_wanted())) return Outcome::Failed;
                picker_.key(std::move(name));
                skip_space();
                if (in_.get() != ':') return Outcome::Failed;
                next_ = Next::Value;
            } else if (next_ == Next::Value) {
                const int c = in_.get();
                if (c == '{' || c == '[') {
                    const bool object = c == '{';
                    if (!picker_.open(object)) return Outcome::Failed;
                    skip_space();
                    if (in_.peek() == (object ? '}' : ']')) {
                        in_.get();
                        picker_.close();
                        next_ = Next::After;
                    } else {
                        arrays_.push_back(!object);
                        next_ = object ? Next::Key : Next::Value;
                    }
                    continue;
                }
                if (!scalar(c)) return Outcome::Failed;
                next_ = Next::After;
            } else {
                if (arrays_.empty()) return in_.peek() < 0 ? Outcome::Done : Outcome::Failed;
                const int c = in_.get();
                if (c == ',') {
                    next_ = arrays_.back() ? Next::Value : Next::Key;
                } else if (c == (arrays_.back() ? ']' : '}')) {
                    arrays_.pop_back();
                    picker_.close();
                    if (picker_.item_waits()) return Outcome::Item;
                } else {
                    return Outcome::Failed;
                }
            }
        }
    }

private:
    void skip_space() {
        for (int c = in_.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = in_.peek()) in_.get();
    }

    bool scalar(int first) {
        const bool keep = picker_.wants_value();
        Json value;
        if (first == '"') {
            std::string kept;
            if (!text(keep ? &kept : nullptr, picker_.text_bytes_wanted())) return false;
            if (keep) value = std::move(kept);
        } else if (first == 't' || first == 'f' || first == 'n') {
            if (!literal(first, value)) return false;
        } else if (!number(first, keep ? &value : nullptr)) {
            return false;
        }
        return picker_.scalar(std::move(value));
    }

    bool literal(int first, Json& value) {
        const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (in_.get() != word[i]) return false;
        }
        value = first == 'n' ? Json(nullptr) : Json(first == 't');
        return true;
    }

    // A text after its opening quote; at most `limit` of its bytes into `into`.
    bool text(std::string* into, std::size_t limit) {
        const auto add = [&](std::string_view bytes) {
            if (into != nullptr && into->size() < limit) into->append(bytes.substr(0, limit - into->size()));
        };
        int pending = -1;  // an escape read while looking for a surrogate's other half
        for (;;) {
            int e = std::exchange(pending, -1);
            if (e < 0) {
                const int c = in_.get();
                if (c < 0x20) return false;  // the end, or a control character that must be escaped
                if (c == '"') return true;
                if (c != '\\') {
                    const char byte = static_cast<char>(c);
                    add(std::string_view(&byte, 1));
                    continue;
                }
                e = in_.get();
            }
            char plain = 0;
            switch (e) {
                case '"': case '\\': case '/': plain = static_cast<char>(e); break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': break;
                default: return false;
            }
            if (e != 'u') {
                add(std::string_view(&plain, 1));
                continue;
            }
            if (!unicode_escape(add, pending)) return false;
        }
    }

    // After "\u": one code point, a surrogate pair taken whole. A lone
    // surrogate (a cut emoji) is U+FFFD where invalid text is replaced, else
    // no JSON; an escape read after one is left in `pending`.
    template <typename Add>
    bool unicode_escape(const Add& add, int& pending) {
        const auto put = [&](char32_t code) {
            std::string bytes;
            append_utf8(bytes, code);
            add(bytes);
        };
        auto code = four_hex();
        for (;;) {
            if (!code) return false;
            if (*code < 0xD800 || *code > 0xDFFF) {
                put(static_cast<char32_t>(*code));
                return true;
            }
            if (!in_.lossy()) {
                if (*code >= 0xDC00 || in_.get() != '\\' || in_.get() != 'u') return false;
                const auto low = four_hex();
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                put(static_cast<char32_t>(0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00)));
                return true;
            }
            if (*code >= 0xDC00 || in_.peek() != '\\') {
                put(0xFFFD);
                return true;
            }
            in_.get();
            if (const int e = in_.get(); e != 'u') {
                put(0xFFFD);
                pending = e;
                return true;
            }
            const auto low = four_hex();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                put(static_cast<char32_t>(0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00)));
                return true;
            }
            put(0xFFFD);
            code = low;
        }
    }

    std::optional<unsigned> four_hex() {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const auto digit = hex_digit(in_.get());
            if (!digit) return std::nullopt;
            value = value * 16 + *digit;
        }
        return value;
    }

    // A number, checked; its value into `into` when kept: a whole number as
    // such while it fits 64 bits, else as a double, as the full parser does.
    bool number(int first, Json* into) {
        std::string digits;
        const auto take = [&](int c) {
            if (into != nullptr) digits.push_back(static_cast<char>(c));
        };
        const auto run_of_digits = [&] {
            if (!is_digit(in_.peek())) return false;
            while (is_digit(in_.peek())) take(in_.get());
            return true;
        };
        int c = first;
        if (c == '-') {
            take(c);
            c = in_.get();
        }
        if (c == '0') {
            take(c);
        } else if (c >= '1' && c <= '9') {
            take(c);
            while (is_digit(in_.peek())) take(in_.get());
        } else {
            return false;
        }
        bool whole = true;
        if (in_.peek() == '.') {
            whole = false;
            take(in_.get());
            if (!run_of_digits()) return false;
        }
        if (in_.peek() == 'e' || in_.peek() == 'E') {
            whole = false;
            take(in_.get());
            if (in_.peek() == '+' || in_.peek() == '-') take(in_.get());
            if (!run_of_digits()) return false;
        }
        if (into == nullptr) return true;
        const char* begin = digits.data();
        const char* end = begin + digits.size();
        if (whole && digits.front() != '-') {
            std::uint64_t value = 0;
            if (std::from_chars(begin, end, value).ec == std::errc{}) {
                *into = Json(value);
                return true;
            }
        } else if (whole) {
            std::int64_t value = 0;
            if (std::from_chars(begin, end, value).ec == std::errc{}) {
                *into = Json(value);
                return true;
            }
        }
        double value = 0;
        const auto [stop, ec] = std::from_chars(begin, end, value);
        if (stop != end || (ec != std::errc{} && ec != std::errc::result_out_of_range)) return false;
        if (ec == std::errc::result_out_of_range) value = out_of_range(digits);
        *into = Json(value);
        return true;
    }

    // What a number too large or too small for a double stands for: an
    // infinity, or a zero, with its sign.
    static double out_of_range(std::string_view digits) {
        const bool negative = digits.front() == '-';
        if (negative) digits.remove_prefix(1);
        const auto exponent = digits.find_first_of("eE");
        const bool tiny = digits.starts_with("0") ||
                          (exponent != std::string_view::npos && digits.substr(exponent + 1).starts_with("-"));
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return negative ? -magnitude : magnitude;
    }

    enum class Next { Value, Key, After };

    PickInput& in_;
    MemberPicker& picker_;
    std::vector<bool> arrays_;  // per open array or object: true for an array
    Next next_ = Next::Value;
};

std::optional<Json> pick_from(PickInput& input, const std::vector<JsonPath>& paths, std::size_t* dropped) {
    try {
        MemberPicker picker(paths);
        PickScanner scanner(input, picker);
        const auto outcome = scanner.run();
        if (dropped != nullptr) *dropped = picker.dropped();
        if (outcome != PickScanner::Outcome::Done || input.failed() || !picker.root_object()) return std::nullopt;
        return std::move(picker.picked());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

PickSource text_source(std::string_view text) {
    return [text, at = std::size_t{0}](char* into, std::size_t room) mutable -> std::optional<std::size_t> {
        const std::size_t n = std::min(room, text.size() - at);
        text.copy(into, n, at);
        at += n;
        return n;
    };
}

}  // namespace

std::optional<Json> pick_json_members(std::string_view text, const std::vector<JsonPath>& paths,
                                      JsonPickOptions options) {
    PickInput input(text_source(text), options.lossy_utf8);
    return pick_from(input, paths, options.dropped);
}

std::optional<Json> pick_json_members(int fd, std::size_t max_bytes, const std::vector<JsonPath>& paths,
                                      JsonPickOptions options) {
    std::size_t total = 0;
    PickInput input(
        [&](char* into, std::size_t room) -> std::optional<std::size_t> {
            for (;;) {
                const ssize_t n = ::read(fd, into, room);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return std::nullopt;
                total += static_cast<std::size_t>(n);
                // One byte past the cap tells a file that is too large from one that fits.
                if (total > max_bytes) return std::nullopt;
                return static_cast<std::size_t>(n);
            }
        },
        options.lossy_utf8);
    return pick_from(input, paths, options.dropped);
}

struct JsonItemPicker::State {
    State(std::string_view text, const std::vector<std::string>& array, const std::vector<JsonPath>& wanted,
          JsonPickOptions options)
        : input(text_source(text), options.lossy_utf8),
          paths(below(array, wanted)),
          picker(paths, array.size() + 1),
          scanner(input, picker),
          dropped(options.dropped) {}

    static std::vector<JsonPath> below(const std::vector<std::string>& array, const std::vector<JsonPath>& wanted) {
        std::vector<JsonPath> paths;
        for (const JsonPath& path : wanted) {
            if (path.steps.empty()) continue;
            std::vector<std::string> steps = array;
            steps.push_back("*");
            steps.insert(steps.end(), path.steps.begin(), path.steps.end());
            paths.emplace_back(std::move(steps), path.keep, path.max_bytes);
        }
        return paths;
    }

    PickInput input;
    std::vector<JsonPath> paths;
    MemberPicker picker;
    PickScanner scanner;
    std::size_t* dropped;
    bool ended = false;
    bool failed = false;
};

JsonItemPicker::JsonItemPicker(std::string_view text, std::vector<std::string> array, const std::vector<JsonPath>& paths,
                               JsonPickOptions options)
    : state_(std::make_unique<State>(text, array, paths, options)) {}

JsonItemPicker::~JsonItemPicker() = default;

bool JsonItemPicker::failed() const { return state_->failed; }

std::optional<Json> JsonItemPicker::next() {
    State& s = *state_;
    try {
        while (!s.ended) {
            const auto outcome = s.scanner.run();
            if (s.dropped != nullptr) *s.dropped = s.picker.dropped();
            if (outcome == PickScanner::Outcome::Item) {
                if (auto item = s.picker.take_item()) return item;
                continue;
            }
            s.ended = true;
            s.failed = outcome == PickScanner::Outcome::Failed || s.input.failed() || !s.picker.root_object();
        }
    } catch (const std::exception&) {
        s.ended = s.failed = true;
    }
    return std::nullopt;
}

}  // namespace telvoro
