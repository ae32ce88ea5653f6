/*
 * Counts sockets that outlive their connection's place, in separate totals for owners and others
 * under one mutex. take() hands out a move-only Hold that returns its part through give_back()
 * when released, so the bound must outlive its holds. Early-end callbacks are kept by hold id
 * until the hold is released or shed_others() takes them.
 */
#include "host/admission/descriptor_bound.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace telvoro {

DescriptorBound::Hold::Hold(Hold&& other) noexcept
    : bound_(std::exchange(other.bound_, nullptr)), id_(other.id_), owner_(other.owner_) {}

DescriptorBound::Hold& DescriptorBound::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        bound_ = std::exchange(other.bound_, nullptr);
        id_ = other.id_;
        owner_ = other.owner_;
    }
    return *this;
}

DescriptorBound::Hold::~Hold() { release(); }

void DescriptorBound::Hold::release() {
    // bound_ is cleared before the call, so a second release does nothing and the part goes back
    // once.
    if (bound_ != nullptr) std::exchange(bound_, nullptr)->give_back(id_, owner_);
}

void DescriptorBound::Hold::on_shed(std::function<void()> shed) {
    if (bound_ != nullptr && !owner_) bound_->set_shed(id_, std::move(shed));
}

DescriptorBound::Hold DescriptorBound::take(bool owner) {
    std::lock_guard lock(mutex_);
    if (owners_ + others_ >= settings_.max_held) return {};
    // The min keeps the subtraction from wrapping when the reserve exceeds the bound. With 64 and
    // 16, others stop at 48 while owners may fill whatever is free.
    const std::size_t others_may = settings_.max_held - std::min(settings_.owner_reserve, settings_.max_held);
    if (!owner && others_ >= others_may) return {};
    ++(owner ? owners_ : others_);
    return Hold(this, next_id_++, owner);
}

void DescriptorBound::give_back(std::uint64_t id, bool owner) {
    std::lock_guard lock(mutex_);
    std::size_t& count = owner ? owners_ : others_;
    if (count > 0) --count;
    sheds_.erase(id);
}

void DescriptorBound::set_shed(std::uint64_t id, std::function<void()> shed) {
    std::lock_guard lock(mutex_);
    sheds_[id] = std::move(shed);
}

std::size_t DescriptorBound::shed_others() {
    std::vector<std::function<void()>> sheds;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, shed] : sheds_) sheds.push_back(std::move(shed));
        sheds_.clear();
    }
    // Run unlocked, because a callback that destroys its hold re-enters give_back(), which takes
    // the mutex. The counts fall only with that release.
    for (auto& shed : sheds) shed();
    return sheds.size();
}

std::size_t DescriptorBound::held() const {
    std::lock_guard lock(mutex_);
    return owners_ + others_;
}

std::size_t DescriptorBound::held_by_others() const {
    std::lock_guard lock(mutex_);
    return others_;
}

}  // namespace telvoro
