/*
 * Creates the lumolink folder under a virtual-IP folder and leaves it with mode 0700. The
 * virtual-IP path first decides whether the folder lies in a per-user home. If that home has an
 * owner to act for, the levels are made for that owner and the mode is then set through
 * descriptors opened beneath the home; otherwise the folder is made and tightened by plain path.
 */
#include "vip/lumolink_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "host/files/run_as.h"
#include "platform/beneath_open.h"
#include "platform/home_owner.h"
#include "vip/vipd_files.h"

namespace telvoro::vip {

namespace fs = std::filesystem;

namespace {

// As the owner, on the folder the kernel found beneath the home with no link on the way.
Status make_owner_only_beneath(const HomeOwner& owner, const fs::path& folder) {
    // Both sides are normalised so the remainder is a plain relative path: home /home/u and folder
    // /home/u/telvoro/virtualip/lumolink give telvoro/virtualip/lumolink.
    const fs::path below = folder.lexically_normal().lexically_relative(fs::path(owner.home).lexically_normal());
    // Opened before the change of rights; both lookups below start from this one descriptor.
    const UniqueFd home(::open(owner.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home) return std::unexpected(Error::from_errno(errno, "the home folder"));
    const auto acting = RunAsOwner::enter(std::optional<HomeOwner>(owner));
    if (!acting) return std::unexpected(acting.error());
    const auto open = [&](int flags) {
        const platform::BeneathHow how{
            .flags = flags | O_DIRECTORY | O_NOFOLLOW, .mode = 0, .follow_inside = false, .folder_names = {}};
        return platform::open_beneath(home.get(), below.string(), how);
    };
    // An O_PATH open needs no read permission on the folder itself, so the owner can look at a
    // 0700 folder that belongs to root.
    auto looked = open(O_PATH);
    if (!looked) return std::unexpected(looked.error());
    struct stat info {};
    if (::fstat(looked->get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    // One an older root agent made is owner-only already, and root's.
    if ((info.st_mode & 07777) == 0700) return {};
    // fchmod refuses an O_PATH descriptor, so changing the mode takes a second, readable open.
    auto opened = open(O_RDONLY | O_NONBLOCK);
    if (!opened) return std::unexpected(opened.error());
    if (::fchmod(opened->get(), 0700) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
}

}  // namespace

fs::path home_of_virtualip_folder(const fs::path& virtualip_dir) {
    const fs::path normal = virtualip_dir.lexically_normal();
    const fs::path install = normal.parent_path();
    if (normal.filename() != "virtualip") return {};
    if (install.filename() != "telvoro" && install.filename() != "divudivoda") return {};
    return install.parent_path();
}

Status prepare_lumolink_folder(const fs::path& virtualip_dir) {
    const fs::path folder = virtualip_dir / "lumolink";
    const fs::path home = home_of_virtualip_folder(virtualip_dir);
    std::optional<HomeOwner> owner;
    if (!home.empty()) {
        auto found = home_owner_of(home.string());
        // ENOENT is not a failure here: it leaves the owner unset and leads to the plain path
        // below.
        if (!found && found.error().sys_errno != ENOENT) return std::unexpected(found.error());
        if (found) owner = std::move(*found);
    }
    if (!owner) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        return make_owner_only(folder);
    }
    if (auto made = make_owner_folders(owner, folder); !made) return made;
    return make_owner_only_beneath(*owner, folder);
}

}  // namespace telvoro::vip
