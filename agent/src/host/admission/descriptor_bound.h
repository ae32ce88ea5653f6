#pragma once
// The sockets the host still holds for a peer after the connection gave its
// place back: a caller turned away, a request that could not be read, an
// answer given from the head, each still being written, then drained so the
// answer is not lost to a reset. The places bound the connections being
// served; this bounds the rest, so that however fast a flood is answered the
// descriptors it leaves behind stay few. A socket beyond the bound is closed
// right after its answer, undrained.
//
// Connections that showed an admitted Owner keep a part of the bound that
// others (callers without Owner access and connections never judged)
// together never take.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace telvoro {

struct DescriptorBoundSettings {
    std::size_t max_held = 64;  // sockets held after their place went back
    std::size_t owner_reserve = 16;  // of those, only for connections that showed the owner
};

class DescriptorBound {
public:
    // One socket's part of the bound, given back when the hold is destroyed
    // (when the socket closes). An empty hold holds nothing.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

        explicit operator bool() const { return bound_ != nullptr; }
        // How the socket is ended early when the host runs out of
        // descriptors (see shed_others); ignored for the owner's holds.
        void on_shed(std::function<void()> shed);

    private:
        friend class DescriptorBound;
        Hold(DescriptorBound* bound, std::uint64_t id, bool owner) : bound_(bound), id_(id), owner_(owner) {}
        void release();

        DescriptorBound* bound_ = nullptr;
        std::uint64_t id_ = 0;
        bool owner_ = false;
    };

    explicit DescriptorBound(DescriptorBoundSettings settings = {}) : settings_(settings) {}
    DescriptorBound(const DescriptorBound&) = delete;
    DescriptorBound& operator=(const DescriptorBound&) = delete;

    [[nodiscard]] const DescriptorBoundSettings& settings() const { return settings_; }

    // A part for one more socket: the owner's may take any free one, others
    // only while max_held - owner_reserve are not theirs already. Empty when
    // none is left.
    [[nodiscard]] Hold take(bool owner);

    // Runs, outside the lock, the early end of every hold of others that set
    // one; how many. For a host out of descriptors: a courtesy drain is the
    // first thing to give up.
    std::size_t shed_others();

    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t held_by_others() const;

private:
    void give_back(std::uint64_t id, bool owner);
    void set_shed(std::uint64_t id, std::function<void()> shed);

    DescriptorBoundSettings settings_;
    mutable std::mutex mutex_;
    std::size_t owners_ = 0;
    std::size_t others_ = 0;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, std::function<void()>> sheds_;
};

}  // namespace telvoro
