/*
 * Puts a staged binary in place of the current one with two renames, executable to .prev and .new
 * to executable. swap_once makes one attempt and first repairs what an interrupted attempt left;
 * swap_with_retries repeats it until success or the deadline.
 */
#include "update/update_swap.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "update/update_state.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) {
    std::error_code ec;
    // Does not follow links, so a dangling link counts as present.
    return fs::exists(fs::symlink_status(path, ec));
}

Status rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
}

}  // namespace

Status swap_once(const fs::path& exe) {
    const fs::path prev = prev_path(exe);
    const fs::path staged = new_path(exe);
    // A try that failed half-way left the binary only at .prev: put it back first.
    if (!present(exe) && present(prev)) {
        if (auto restored = rename_path(prev, exe); !restored) return restored;
    }
    // Nothing to swap in: leave the binary where it is.
    if (!present(staged)) return std::unexpected(Error::from_errno(ENOENT));
    if (present(exe)) {
        std::error_code ignored;
        fs::remove(prev, ignored);
        if (auto kept = rename_path(exe, prev); !kept) return kept;
    }
    if (auto swapped = rename_path(staged, exe); !swapped) {
        // The executable's name is empty at this point, so the old binary goes back at once; the
        // caller still gets the error of the failed swap.
        if (present(prev)) (void)rename_path(prev, exe);
        return swapped;
    }
    return {};
}

Status swap_with_retries(const fs::path& exe, std::chrono::milliseconds limit, std::chrono::milliseconds pause) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto tried = swap_once(exe);
        if (tried) return tried;
        // Tested after the attempt, so even a limit of zero gives one try.
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(fmt::format("swap: {}", io_error_words(tried.error().sys_errno)));
        }
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace telvoro
