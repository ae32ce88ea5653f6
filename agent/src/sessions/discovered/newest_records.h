#pragma once
// The newest records a walk over the tools' session files keeps.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sessions/discovered/discovery.h"

namespace telvoro {

// The newest records of one tool, at most `limit` of them; of equal times the
// one read first stays first, as a stable sort of every record would have it.
class NewestRecords {
public:
    explicit NewestRecords(std::size_t limit) : limit_(limit) {}

    // Whether a record of this time, read now, would be kept.
    bool wants(std::int64_t time) const {
        return limit_ > 0 && (heap_.size() < limit_ || time > heap_.front().session.lastActive);
    }
    void add(DiscoveredSession session) {
        if (!wants(session.lastActive)) return;
        heap_.push_back({std::move(session), read_++});
        std::push_heap(heap_.begin(), heap_.end(), sorts_before);
        if (heap_.size() > limit_) {
            std::pop_heap(heap_.begin(), heap_.end(), sorts_before);
            heap_.pop_back();
        }
    }
    // Newest first; the records are given away.
    std::vector<DiscoveredSession> take() {
        std::sort(heap_.begin(), heap_.end(), sorts_before);
        std::vector<DiscoveredSession> out;
        out.reserve(heap_.size());
        for (Entry& entry : heap_) out.push_back(std::move(entry.session));
        heap_.clear();
        return out;
    }

private:
    struct Entry {
        DiscoveredSession session;
        std::uint64_t read = 0;
    };
    // The heap's front is the record that sorts last.
    static bool sorts_before(const Entry& a, const Entry& b) {
        if (a.session.lastActive != b.session.lastActive) return a.session.lastActive > b.session.lastActive;
        return a.read < b.read;
    }

    std::size_t limit_;
    std::vector<Entry> heap_;
    std::uint64_t read_ = 0;
};

}  // namespace telvoro
