#pragma once
// How a wake for screen sharing, a port or the virtual IP is carried out on a
// device that supervises tel-vipd: by making sure the daemon runs and is
// bridge connected.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vip/vipd_control.h"

namespace telvoro {

// The supervisor's handle while one runs; taken under its slot's lock.
using VipdSource = std::function<std::shared_ptr<VipdControl>()>;

// The handler's `prepare_vipd` operation: none once the daemon is bridge
// connected (waiting at most `wait`), else why not.
std::function<std::optional<std::string>()> vipd_wake_preparation(VipdSource vipd,
                                                                   std::chrono::milliseconds wait = std::chrono::seconds(90));

}  // namespace telvoro
