#pragma once
// A store in a home of another user beside a folder of root's: what a root
// agent must see as the home's owner sees it.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro::testing {

// An id with no entry in the user database: the home's user.
inline constexpr uid_t kStoreUser = 65533;

// Under `root`, a home of kStoreUser whose store holds a-000001 ("Own") with
// its own execution.js, and a-000002 ("Linked") whose output folder is a link
// to a folder only root may enter, holding root's execution.js. Gives the
// automations folder.
inline std::filesystem::path store_with_a_linked_output(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec);
    const fs::path home = root / "home";
    const fs::path dir = home / "telvoro" / "automation" / "automations";
    put(dir / "a-000001" / "automation.json", R"({"id": "a-000001", "name": "Own"})");
    put(dir / "a-000001" / "output" / "execution.js", "");
    put(dir / "a-000002" / "automation.json", R"({"id": "a-000002", "name": "Linked"})");
    put(root / "closed" / "execution.js", "");
    fs::permissions(root / "closed", fs::perms::owner_all);
    fs::create_directory_symlink(root / "closed", dir / "a-000002" / "output");
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        EXPECT_EQ(::lchown(entry.path().c_str(), kStoreUser, kStoreUser), 0) << entry.path();
    }
    EXPECT_EQ(::chown(home.c_str(), kStoreUser, kStoreUser), 0);
    return dir;
}

}  // namespace telvoro::testing
