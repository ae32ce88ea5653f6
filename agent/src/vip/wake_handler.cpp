#include "vip/wake_handler.h"

namespace telvoro {

std::function<std::optional<std::string>()> vipd_wake_preparation(VipdSource vipd, std::chrono::milliseconds wait) {
    return [vipd = std::move(vipd), wait]() -> std::optional<std::string> {
        // The slot's lock is held only to take the reference; the wait is outside it.
        std::shared_ptr<VipdControl> control = vipd ? vipd() : nullptr;
        if (!control) return "tel-vipd is not supervised on this device right now";
        auto ready = prepare_vipd_for_wake(*control, wait);
        if (ready) return std::nullopt;
        return ready.error().empty() ? "tel-vipd did not come up" : ready.error();
    };
}

}  // namespace telvoro
