#pragma once
// The holder places that the agent's attachments for callers without Owner
// access may hold on one session: a share, so that members' watchers never
// take every place and the owner's own attach always finds one.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "sessions/holder_state.h"

namespace telvoro {

// Members' live attachments of one session hold at most this many of its
// holder's places; the agent's mirror holds one more, and the rest are the
// owner's (its apps and its consoles). Members attaching beyond the share
// are served from the agent's record of the session, which holds no place.
inline constexpr std::size_t kMemberHolderPlaces = 8;
static_assert(kMemberHolderPlaces + 1 < kMaxHolderClients, "the owner keeps holder places of its own");

// How many of the share are taken; safe between threads.
class MemberPlaces {
public:
    // True when a place was free and is now taken.
    bool try_take() {
        std::size_t now = taken_.load();
        while (now < kMemberHolderPlaces) {
            if (taken_.compare_exchange_weak(now, now + 1)) return true;
        }
        return false;
    }
    void give_back() { taken_.fetch_sub(1); }
    [[nodiscard]] std::size_t taken() const { return taken_.load(); }

private:
    std::atomic<std::size_t> taken_{0};
};

// One place of a share, given back when let go or dropped. It keeps alive
// what holds the share (the session's record).
class MemberPlace {
public:
    MemberPlace() = default;
    // A place of `places` when one is free; empty otherwise.
    static MemberPlace take(std::shared_ptr<MemberPlaces> places) {
        MemberPlace place;
        if (places && places->try_take()) place.places_ = std::move(places);
        return place;
    }
    MemberPlace(MemberPlace&& other) noexcept : places_(std::exchange(other.places_, nullptr)) {}
    MemberPlace& operator=(MemberPlace&& other) noexcept {
        if (this != &other) {
            let_go();
            places_ = std::exchange(other.places_, nullptr);
        }
        return *this;
    }
    MemberPlace(const MemberPlace&) = delete;
    MemberPlace& operator=(const MemberPlace&) = delete;
    ~MemberPlace() { let_go(); }

    explicit operator bool() const { return places_ != nullptr; }
    void let_go() {
        if (auto places = std::exchange(places_, nullptr)) places->give_back();
    }

private:
    std::shared_ptr<MemberPlaces> places_;
};

}  // namespace telvoro
