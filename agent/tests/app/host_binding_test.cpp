/*
 * Builds one host context from a throw-away install tree and checks what it hands on: the
 * automation state has to lie in the install's state folder, and the host has to name its secret
 * files in a fixed order. The tree, the settings and an environment variable are set up before the
 * context is built, and its threads are stopped before the tree goes.
 */
#include "app/host_binding.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "automation/context.h"
#include "automation/model/secrets.h"
#include "fakes/temp_dir.h"
#include "host/host_context.h"

namespace telvoro {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

TEST(RunLoopContext, AutomationStateIsTheInstallsAndItsSecretsAreNamedToTheFileRoutes) {
    TempDir root("host-binding");
    ::setenv("TELVORO_DEVICELUMO_STATE_DIR", (root / "lumo").c_str(), 1);
    InstallLayout layout;
    layout.kind = LayoutKind::linux_user;
    layout.base_dir = root / "home/telvoro";
    layout.identity_dir = root / "home/telvoro/.telbon";
    layout.state_dir = root / "home/telvoro/.telbon/telvoroagent";
    layout.virtualip_dir = root / "home/telvoro/virtualip";
    // What an earlier version kept in the home.
    put(root / "home/.telvoro/automation-state/automation-secrets.json", R"({"a":{"TOKEN":"kept"}})");

    HostContextSettings settings;
    settings.hooks_dir = layout.state_dir / "agent-hooks";
    settings.state_dir = layout.state_dir;
    settings.layout = layout;
    settings.port = 0;
    settings.home = root / "home";
    const auto builder = new_host_context_builder();
    const auto host = builder->new_automation_context(settings);
    ASSERT_TRUE(host);
    const auto automation = automation_context_of(host);
    ASSERT_TRUE(automation);

    EXPECT_EQ(automation->state_dir, layout.state_dir);
    EXPECT_EQ(automation->sync_state_file, layout.state_dir / "automation-backend.json");
    // The token was put under the home's old folder, yet it is read here from the install's state
    // folder, and the old folder has to be gone: building the context moves the secrets.
    EXPECT_EQ(read_automation_secrets(automation->state_dir), (SecretsMap{{"a", {{"TOKEN", "kept"}}}}));
    EXPECT_FALSE(fs::exists(root / "home/.telvoro/automation-state"));

    ASSERT_TRUE(host->secret_files);
    // Whole vectors are compared, so a path added, dropped or moved in the order fails the test.
    // The three lumo paths lie in the folder given by the environment variable.
    EXPECT_EQ(host->secret_files(),
              (std::vector<fs::path>{layout.state_dir / "automation-secrets.json", root / "lumo/device.key",
                                     root / "lumo/enrol.json", root / "lumo/config.json",
                                     layout.virtualip_dir / "virtualip.session"}));
    builder->stop_automation_threads(host);
    ::unsetenv("TELVORO_DEVICELUMO_STATE_DIR");
}

}  // namespace
}  // namespace telvoro
