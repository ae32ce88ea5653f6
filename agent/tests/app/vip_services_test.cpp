/*
 * Checks which tun device the agent opens and how VipServices builds, shares and stops its join
 * manager and lumolink runner. Both objects are made from the install layout and the bridge's
 * device id on the first request and handed out again after that. Stopping shows in flags on the
 * objects themselves, and a VipServices that is already stopped makes neither.
 */
#include "app/vip_services.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/companions.h"
#include "fakes/temp_dir.h"
#include "vip/join_manager.h"
#include "vip/lumolink_runner.h"

namespace telvoro {
namespace {

using testing::TempDir;

// Environment variables belong to the whole process, so both are unset at the end for the tests
// that follow. The device path counts only together with the insecure-URLs switch: either variable
// alone gives /dev/net/tun.
TEST(JoinTunDevice, ATestDeviceOnlyWhileInsecureUrlsAreAllowed) {
    ::setenv("TELVORO_AGENT_TEST_TUN_DEVICE", "/dev/null", 1);
    ::unsetenv("TELVORO_AGENT_ALLOW_INSECURE_URLS");
    EXPECT_EQ(join_tun_device(), "/dev/net/tun");
    ::setenv("TELVORO_AGENT_ALLOW_INSECURE_URLS", "1", 1);
    // A build that carries a release key is a real one: it never takes test values.
    EXPECT_EQ(join_tun_device(), release_public_keys().empty() ? "/dev/null" : "/dev/net/tun");
    ::unsetenv("TELVORO_AGENT_TEST_TUN_DEVICE");
    EXPECT_EQ(join_tun_device(), "/dev/net/tun");
    ::unsetenv("TELVORO_AGENT_ALLOW_INSECURE_URLS");
}

TEST(VipServices, MadeForTheBridgesDeviceOnceAndNotAfterTheStop) {
    TempDir dir("vip-services");
    InstallLayout layout;
    layout.state_dir = dir / "state";
    layout.virtualip_dir = dir / "virtualip";
    layout.properties_file = dir / "missing.properties";
    VipServices services(layout, nullptr);
    BridgeContext context;
    context.device_id = "dev-1";

    EXPECT_FALSE(services.current_join_manager());
    auto join = services.join_manager(context);
    ASSERT_TRUE(join);
    EXPECT_EQ(join->helper->options.label, "join");
    EXPECT_EQ(join->helper->options.client_id, "dev-1");
    EXPECT_EQ(join->helper->options.state_dir, layout.state_dir);
    // The first object is returned even for an empty context, so its client_id stays dev-1.
    EXPECT_EQ(services.join_manager(BridgeContext{}), join);

    auto runner = services.lumolink_runner(context);
    ASSERT_TRUE(runner);
    EXPECT_EQ(services.lumolink_runner(context), runner);
    {
        // The link state is guarded by this mutex; the block releases it before the later calls on
        // the runner.
        std::lock_guard lock(runner->link_state.mutex);
        const LinkState& state = runner->link_state.state;
        EXPECT_EQ(state.own_install_id, "dev-1");
        EXPECT_EQ(state.settings.client_prefix_id, "dev-1");
        EXPECT_EQ(state.settings.table_path, layout.virtualip_dir / "lumolink.json");
        EXPECT_EQ(state.settings.runtime_dir, layout.virtualip_dir / "lumolink");
    }
    struct stat info {};
    ASSERT_EQ(::stat((layout.virtualip_dir / "lumolink").c_str(), &info), 0);
    // The mask drops the file type bits; 0700 leaves the directory to its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Without a properties file Lumo Link counts as switched off.
    EXPECT_FALSE(lumolink_enabled(*runner));

    services.stop_joins();
    EXPECT_TRUE(join->stopping.load());
    services.stop();
    EXPECT_TRUE(runner->stop.load());

    // A stop before the first request counts too: both getters then return nothing.
    VipServices stopped(layout, nullptr);
    stopped.stop();
    EXPECT_FALSE(stopped.join_manager(context));
    EXPECT_FALSE(stopped.lumolink_runner(context));
}

}  // namespace
}  // namespace telvoro
