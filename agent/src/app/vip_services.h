#pragma once
// What the bridge's handler carries on this Linux build beside the daemon's
// wakes: joins through the Varnet client helper, and the Lumo Link runner
// with its tel-link processes. Each is made the first time the bridge needs
// it, for the device the bridge speaks for, and stopped with the bridge.
//
// tel-link is the one kept beside the staged tel-vipd (<state>/vipd/tel-link),
// run only while it matches the signed release manifest kept beside it.

#include <memory>
#include <mutex>
#include <string>

#include "core/layout.h"
#include "service/bridge_types.h"

namespace telvoro {

struct LumoLinkRunner;
namespace vip {
struct JoinManager;
}

class VipServices {
public:
    VipServices(InstallLayout layout, std::shared_ptr<const BridgeCredentialsSlot> credentials);

    // Made at the first call; none once stopping began.
    std::shared_ptr<vip::JoinManager> join_manager(const BridgeContext& context);
    // The one made so far, if any.
    std::shared_ptr<vip::JoinManager> current_join_manager();
    // Made at the first call; none once stopping began.
    std::shared_ptr<LumoLinkRunner> lumolink_runner(const BridgeContext& context);

    // Before the bridge ends: no join is made or kept from now on, so the
    // bridge's tasks end without waiting for a join's address.
    void stop_joins();
    // After the bridge ended: the Lumo Link runner and every link stopped,
    // and no helper left running.
    void stop();

private:
    const InstallLayout layout_;
    const std::shared_ptr<const BridgeCredentialsSlot> credentials_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::shared_ptr<vip::JoinManager> join_;
    std::shared_ptr<LumoLinkRunner> runner_;
};

// "/dev/net/tun", or in a test build the device named by
// TELVORO_AGENT_TEST_TUN_DEVICE (only while insecure URLs are allowed).
std::string join_tun_device();

}  // namespace telvoro
