#pragma once
// A fresh folder for one test (or one suite), removed with all it holds when
// the object goes; and whole-file reading and writing for the tests' fixtures.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace telvoro::testing {

class TempDir {
public:
    // `name` starts the folder's name, so a leftover says which test made it.
    explicit TempDir(std::string_view name = "telvoro-test", const std::string& root = ::testing::TempDir()) {
        std::string pattern = root + std::string(name) + "-XXXXXX";
        // Thrown, so the test stops before it writes anywhere else.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& inside) const { return path_ / inside; }

private:
    std::filesystem::path path_;
};

// Where a fixture of hundreds of thousands of entries is made quickly: in
// memory where the machine offers a folder for it, else the tests' own.
inline std::string many_entries_root() {
    return ::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm/") : ::testing::TempDir();
}

// The file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the file with `bytes`, making its folders first.
inline void put(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace telvoro::testing
