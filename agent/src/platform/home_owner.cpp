/*
 * Works out whose rights and names a program started for a home should carry when the agent runs
 * as root. home_owner_of looks at the folder's owner, and owner_of fills in the account's name and
 * groups. The resulting record feeds both put_owner_environment, for the variables, and
 * take_child_ids, for the ids of a forked child. The lookups allocate and query the user database,
 * so they have to be done before the fork.
 */
#include "platform/home_owner.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace telvoro {

namespace {

// Starts from the folder's own ids, so an owner the user database lacks still gives a usable
// record, with `user` left empty.
HomeOwner owner_of(const std::string& home, const struct stat& info) {
    HomeOwner owner{info.st_uid, info.st_gid, {info.st_gid}, home, {}};
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return owner;
    }
    owner.gid = entry.pw_gid;
    owner.user = entry.pw_name;
    int count = 32;
    // getgrouplist fails when the array is too small and may store the size it needs. With 40
    // groups the first try at 32 fails and the second uses 40; if no larger size is stored, the
    // tries go 32, 128, 512, 2048. After four failures the primary group alone is used.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        int size = count;
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &size) >= 0) {
            groups.resize(static_cast<std::size_t>(size));
            owner.groups = std::move(groups);
            return owner;
        }
        count = size > count ? size : count * 4;
    }
    owner.groups = {entry.pw_gid};
    return owner;
}

}  // namespace

Result<std::optional<HomeOwner>> home_owner_of(const std::string& home) {
    if (::geteuid() != 0) return std::nullopt;
    struct stat info {};
    if (::stat(home.c_str(), &info) != 0) {
        return std::unexpected(Error::from_errno(errno, "the home folder"));
    }
    if (info.st_uid == 0) return std::nullopt;
    return owner_of(home, info);
}

bool passes_to_home_programs(std::string_view name) {
    static constexpr std::string_view kNames[] = {
        "LANG", "LANGUAGE", "TZ", "USER", "LOGNAME", "SHELL", "TMPDIR", "http_proxy", "https_proxy", "no_proxy",
        "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR",
        "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE"};
    return name.starts_with("LC_") || std::ranges::find(kNames, name) != std::end(kNames);
}

void put_owner_environment(std::vector<std::pair<std::string, std::string>>& env, const HomeOwner& owner) {
    // The old entries go first, so that no name appears twice, which would leave the choice to the
    // program reading it.
    std::erase_if(env, [](const auto& pair) {
        return pair.first == "HOME" || pair.first == "USER" || pair.first == "LOGNAME";
    });
    env.emplace_back("HOME", owner.home);
    if (owner.user.empty()) return;
    env.emplace_back("USER", owner.user);
    env.emplace_back("LOGNAME", owner.user);
}

void put_owner_environment(std::vector<std::string>& env, const HomeOwner& owner) {
    std::erase_if(env, [](const std::string& entry) {
        return entry.starts_with("HOME=") || entry.starts_with("USER=") || entry.starts_with("LOGNAME=");
    });
    std::vector<std::pair<std::string, std::string>> own;
    put_owner_environment(own, owner);
    for (const auto& [name, value] : own) env.push_back(name + "=" + value);
}

namespace platform {

int take_child_ids(const ChildIds& ids) {
    // Raw calls: the C library's would try to reach threads this child no longer has.
    if (::syscall(SYS_setgroups, ids.group_count, ids.groups) != 0) return errno;
    // Groups are changed before the user id, because giving up user id 0 also gives up the right
    // to change groups. Real, effective and saved ids are set together, so no old id is left to
    // switch back to.
    if (::syscall(SYS_setresgid, ids.gid, ids.gid, ids.gid) != 0) return errno;
    if (::syscall(SYS_setresuid, ids.uid, ids.uid, ids.uid) != 0) return errno;
    // A change from root drops the permitted and effective sets; the
    // inheritable one would stay, so every set is emptied.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call splits each set into two 32-bit halves, hence an array; the zeros
    // clear both halves.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0) return errno;
    return 0;
}

}  // namespace platform

}  // namespace telvoro
