#pragma once
// Makes many entries in one folder quickly: the walks' tests need folders of
// a hundred thousand entries and more.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace telvoro::testing {

// `count` entries made with `make(folder fd, n)` for n from 1, in `folder`.
template <class Make>
void fill_folder(const std::filesystem::path& folder, int count, Make make) {
    std::filesystem::create_directories(folder);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int n = 1; n <= count; ++n) ASSERT_TRUE(make(dir, n)) << n;
    ::close(dir);
}

}  // namespace telvoro::testing
