#pragma once
// The first few of a stream of items in a given order, kept in a heap of that
// size: offering any number of items costs room for the few.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace telvoro {

template <typename T, typename Before = std::less<>>
class KeptFirst {
public:
    explicit KeptFirst(std::size_t limit, Before before = {}) : limit_(limit), before_(std::move(before)) {}

    // Whether `item`, offered now, would be kept.
    [[nodiscard]] bool wants(const T& item) const {
        return limit_ > 0 && (heap_.size() < limit_ || before_(item, heap_.front()));
    }
    void offer(T item) {
        if (!wants(item)) return;
        if (heap_.size() == limit_) {
            std::ranges::pop_heap(heap_, before_);
            heap_.back() = std::move(item);
        } else {
            heap_.push_back(std::move(item));
        }
        std::ranges::push_heap(heap_, before_);
    }
    // What was kept, first first; the keeper is left empty.
    [[nodiscard]] std::vector<T> take() {
        std::ranges::sort_heap(heap_, before_);
        return std::exchange(heap_, {});
    }

private:
    std::size_t limit_;
    Before before_;
    std::vector<T> heap_;  // its front is the last of those kept
};

}  // namespace telvoro
