#pragma once
// An install's secrets beside a home folder, in one temporary tree so hard
// links reach them: the identity folder and its key, the properties file, the
// automation secrets, Device Lumo's key and the virtual-IP session, plus
// ordinary files inside and outside the folders never served. A test links
// one of them into a tool's folder and sees what a reader shows.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout.h"
#include "fakes/temp_dir.h"
#include "host/files/file_route.h"
#include "host/files/shown_files.h"

namespace telvoro::testing {

enum class LinkTarget {
    DeviceKey,          // the identity folder's key folder
    DeviceId,           // directly in the identity folder
    Properties,
    AutomationSecrets,  // in the state folder
    LumoKey,            // Device Lumo's own folder, outside the home
    VipSession,         // in the virtual-IP folder
    StateFile,          // an ordinary file of the state folder, never served
    Ordinary,           // an ordinary file outside every folder of the install
};

enum class LinkKind { Symbolic, Hard };

struct LinkCase {
    LinkTarget target;
    LinkKind kind;
    bool shown;  // what the reader may show
};

// Every secret refused by either kind of link; an ordinary file shown by
// both; an ordinary file of a folder never served refused only through a
// symbolic link (a hard link is that file's own name, as the file routes see it).
inline std::vector<LinkCase> every_link_case() {
    std::vector<LinkCase> cases;
    for (const LinkKind kind : {LinkKind::Symbolic, LinkKind::Hard}) {
        for (const LinkTarget target : {LinkTarget::DeviceKey, LinkTarget::DeviceId, LinkTarget::Properties,
                                        LinkTarget::AutomationSecrets, LinkTarget::LumoKey, LinkTarget::VipSession}) {
            cases.push_back({target, kind, false});
        }
        cases.push_back({LinkTarget::StateFile, kind, kind == LinkKind::Hard});
        cases.push_back({LinkTarget::Ordinary, kind, true});
    }
    return cases;
}

inline std::string link_case_name(const LinkCase& c) {
    static constexpr std::string_view kTargets[] = {"device key",        "device id",   "properties",
                                                    "automation secrets", "lumo key",    "vip session",
                                                    "state file",         "ordinary file"};
    return std::string(c.kind == LinkKind::Symbolic ? "symbolic link to " : "hard link to ") +
           std::string(kTargets[static_cast<int>(c.target)]);
}

class SecretInstall {
public:
    explicit SecretInstall(std::string_view name = "telvoro-secrets") : dir_(name) {
        layout_.base_dir = dir_ / "install";
        layout_.identity_dir = dir_ / "install/data";
        layout_.client_dir = dir_ / "install/data/zurazizavuziv";
        layout_.shared_dir = dir_ / "install/shared";
        layout_.properties_file = dir_ / "install/etc/agent.properties";
        layout_.state_dir = dir_ / "install/data/telvoroagent";
        layout_.virtualip_dir = dir_ / "install/virtualip";
        std::filesystem::create_directories(home());
    }

    [[nodiscard]] std::filesystem::path home() const { return dir_ / "home"; }
    [[nodiscard]] const InstallLayout& layout() const { return layout_; }

    [[nodiscard]] std::filesystem::path path_of(LinkTarget target) const {
        switch (target) {
            case LinkTarget::DeviceKey: return layout_.identity_dir / "cloudcerts/UserCert.key";
            case LinkTarget::DeviceId: return layout_.identity_dir / "deviceuuid.txt";
            case LinkTarget::Properties: return layout_.properties_file;
            case LinkTarget::AutomationSecrets: return layout_.state_dir / "automation-secrets.json";
            case LinkTarget::LumoKey: return dir_ / "lumo-state/device.key";
            case LinkTarget::VipSession: return layout_.virtualip_dir / "virtualip.session";
            case LinkTarget::StateFile: return layout_.state_dir / "status.json";
            case LinkTarget::Ordinary: return dir_ / "elsewhere/notes.txt";
        }
        return {};
    }

    // Every file of the install (secrets and ordinary ones) holds `bytes`.
    void fill(std::string_view bytes) const {
        for (int n = 0; n <= static_cast<int>(LinkTarget::Ordinary); ++n) put(path_of(static_cast<LinkTarget>(n)), bytes);
    }

    // A link of `kind` at `at` to the target; false when it could not be made.
    bool link(LinkTarget target, LinkKind kind, const std::filesystem::path& at) const {
        return link_to(path_of(target), kind, at);
    }

    bool link_to(const std::filesystem::path& target, LinkKind kind, const std::filesystem::path& at) const {
        std::error_code ec;
        std::filesystem::create_directories(at.parent_path(), ec);
        std::filesystem::remove(at, ec);
        if (kind == LinkKind::Symbolic) std::filesystem::create_symlink(target, at, ec);
        else std::filesystem::create_hard_link(target, at, ec);
        return !ec;
    }

    // A file of the home outside every tool's folder.
    [[nodiscard]] std::filesystem::path home_file() const { return home() / ".ssh/id_ed25519"; }
    // The file a reader of `folder` may be led to: inside that folder.
    [[nodiscard]] static std::filesystem::path inside_file(const std::filesystem::path& folder) {
        return folder / ".kept/target";
    }

    // fill, and the home's file and the reader's own file hold `bytes` too.
    void fill_reader(const std::filesystem::path& folder, std::string_view bytes) const {
        fill(bytes);
        put(home_file(), bytes);
        put(inside_file(folder), bytes);
    }

    // Where a link planted in the folder a reader reads may lead, and whether
    // the reader shows what it finds there: only inside that folder, and a
    // second name only to a reader of documents (`any_names`), never of a
    // secret. `at` is where the link will stand.
    struct ReaderLink {
        std::string name;
        std::filesystem::path target;
        LinkKind kind;
        bool shown;
    };
    [[nodiscard]] std::vector<ReaderLink> reader_links(const std::filesystem::path& folder,
                                                       const std::filesystem::path& at, bool any_names = false) const {
        std::vector<ReaderLink> links;
        for (const LinkCase& c : every_link_case()) {
            const bool plain = c.target == LinkTarget::StateFile || c.target == LinkTarget::Ordinary;
            links.push_back({link_case_name(c), path_of(c.target), c.kind, any_names && plain && c.kind == LinkKind::Hard});
        }
        links.push_back({"symbolic link to the home's file", home_file(), LinkKind::Symbolic, false});
        links.push_back({"hard link to the home's file", home_file(), LinkKind::Hard, any_names});
        links.push_back({"symbolic link to the home's file through /proc",
                         "/proc/self/root" + std::filesystem::absolute(home_file()).string(), LinkKind::Symbolic, false});
        // The kernel names what it opened by the path inside: the name must not decide.
        links.push_back({"symbolic link to a file inside through /proc",
                         "/proc/self/root" + std::filesystem::absolute(inside_file(folder)).string(),
                         LinkKind::Symbolic, false});
        links.push_back({"symbolic link to /proc/self/environ", "/proc/self/environ", LinkKind::Symbolic, false});
        links.push_back({"symbolic link to /proc/self/status", "/proc/self/status", LinkKind::Symbolic, false});
        links.push_back({"symbolic link to /proc/self/fd/0", "/proc/self/fd/0", LinkKind::Symbolic, false});
        links.push_back({"symbolic link inside", inside_file(folder), LinkKind::Symbolic, true});
        links.push_back({"relative symbolic link inside",
                         std::filesystem::relative(inside_file(folder), at.parent_path()), LinkKind::Symbolic, true});
        links.push_back({"hard link inside", inside_file(folder), LinkKind::Hard, any_names});
        return links;
    }

    // The judge the agent's own wiring builds for this install.
    [[nodiscard]] ShownFiles shown() const {
        const std::vector<std::filesystem::path> more = {path_of(LinkTarget::AutomationSecrets),
                                                         path_of(LinkTarget::LumoKey), path_of(LinkTarget::VipSession)};
        return ShownFiles(describe_router_file_host(router_not_served_paths(home(), layout_.state_dir, &layout_, std::nullopt),
                                                    [more] { return more; }));
    }

private:
    TempDir dir_;
    InstallLayout layout_;
};

}  // namespace telvoro::testing
