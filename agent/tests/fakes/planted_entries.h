#pragma once
// Entries root makes in a fixture with the modes and groups a test names,
// and a check of who owns each afterwards: the shapes an older root process,
// or the home's user renaming its folders, leaves in a home.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace telvoro::testing {

// One entry root makes, and whether it is to become the home's owner's.
// A folder's path ends in '/'.
struct Planted {
    const char* path;
    mode_t mode;
    gid_t group;
    bool handed;
};

// Parents come before what they hold; modes are set once everything is made.
inline void plant(const std::filesystem::path& under, std::span<const Planted> entries) {
    for (const Planted& entry : entries) {
        const std::string path = entry.path;
        if (path.ends_with('/')) {
            std::filesystem::create_directories(under / path);
        } else {
            put(under / path, "x");
        }
    }
    for (const Planted& entry : entries) {
        const std::filesystem::path path = under / entry.path;
        ASSERT_EQ(::chown(path.c_str(), 0, entry.group), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), entry.mode), 0) << path;
    }
}

// Each entry is `owner`'s when handed, else root's, with its mode as planted.
inline void expect_owners(const std::filesystem::path& under, std::span<const Planted> entries, uid_t owner) {
    for (const Planted& entry : entries) {
        struct stat info {};
        ASSERT_EQ(::lstat((under / entry.path).c_str(), &info), 0) << entry.path;
        EXPECT_EQ(info.st_uid, entry.handed ? owner : 0u) << entry.path;
        EXPECT_EQ(info.st_mode & 07777, entry.mode) << entry.path;
    }
}

}  // namespace telvoro::testing
