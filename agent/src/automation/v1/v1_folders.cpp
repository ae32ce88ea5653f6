// The folders of v1 projects, walked as the home's owner would walk them:
// every folder opened beneath the one it lies in with the owner's rights, and
// only what a walk will give held, whatever a folder holds.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <system_error>

#include "automation/v1/v1_projects.h"
#include "base/json_pick.h"
#include "base/text.h"
#include "base/stop_flag.h"
#include "host/files/run_as.h"
#include "host/files/shown_folder.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNumberedProject = "project_";
constexpr const char* kMessageCategories[] = {"process", "optimize"};
// Message names held at once by an import that stores them in order.
constexpr std::size_t kMessageWindow = 8192;

// The n of "project_<n>", when it fits 64 bits.
std::optional<std::uint64_t> numbered_project(std::string_view name) {
    if (!name.starts_with(kNumberedProject)) return std::nullopt;
    const std::string_view digits = name.substr(kNumberedProject.size());
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The list's order: "project_<n>" by n, then the other names; bytes break ties.
bool lists_before(const std::string& a, const std::string& b) {
    const auto na = numbered_project(a);
    const auto nb = numbered_project(b);
    if (na.has_value() != nb.has_value()) return na.has_value();
    if (na && *na != *nb) return *na < *nb;
    return a < b;
}

bool byte_order(const std::string& a, const std::string& b) { return a < b; }

bool has_extension(std::string_view name, std::string_view extension) {
    return fs::path(name).extension() == extension;
}

// A file that marks its folder as a project: a regular file, or a link,
// whatever it leads to. Where a link leads is judged only when its text is
// read, as the owner and beneath the project.
bool marks_v1_project(const std::optional<struct stat>& info) {
    return info && (S_ISREG(info->st_mode) || S_ISLNK(info->st_mode));
}

bool is_project_in(const ShownFolder& projects, const std::string& name) {
    if (!is_v1_project_name(name)) return false;
    const auto folder = projects.status(name, true);
    if (!folder || !S_ISDIR(folder->st_mode)) return false;
    return numbered_project(name) || marks_v1_project(projects.status(name + "/projectname.txt", false)) ||
           marks_v1_project(projects.status(name + "/prompt", false));
}

// A folder of the project as its owner lists it; an error only for one that
// is there but could not be listed.
Result<ShownFolder> project_folder(const fs::path& project, const ShownFiles& shown, const fs::path& folder) {
    auto opened = ShownFolder::open(shown.within(project), folder);
    if (!opened && (opened.error().sys_errno == ENOENT || opened.error().sys_errno == ENOTDIR)) return ShownFolder();
    return opened;
}

// Keeps of several unreadable files the one that comes first by name.
void keep_first(std::optional<V1Unreadable>& first, V1Unreadable found) {
    if (!first || found.path < first->path) first = std::move(found);
}

// The message a message file holds, when it is pending.
std::optional<V1Message> read_v1_message(const fs::path& file, std::string_view category, const ShownFiles& shown) {
    const auto fd = shown.open(file, ShownFiles::Names::Any);
    if (!fd) return std::nullopt;
    // Only the three members a message is made of are built.
    const auto document = pick_json_members(fd->get(), kMaxV1TextBytes,
                                            {{"statusProcessed"}, {"message"}, {"dateMessageReceived"}},
                                            {.lossy_utf8 = true});
    if (!document) return std::nullopt;
    if (document->value("statusProcessed", Json()) == Json(true)) return std::nullopt;
    const auto message = document->find("message");
    if (message == document->end() || !message->is_string()) return std::nullopt;
    const std::string_view text = trim(message->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    V1Message kept{.category = std::string(category), .text = std::string(text), .date = std::nullopt};
    const auto date = document->find("dateMessageReceived");
    if (date != document->end() && date->is_string()) kept.date = date->get<std::string>();
    return kept;
}

// Each message file of the category in any order, one at a time; false at a stop.
template <class Found>
bool each_message_file(const fs::path& project, std::string_view category, const ShownFiles& shown,
                       const std::stop_token& stop, std::optional<V1Unreadable>* unlisted, Found&& found) {
    const fs::path folder = project / "messages" / category;
    auto listed = project_folder(project, shown, folder);
    if (!listed) {
        if (unlisted != nullptr) *unlisted = V1Unreadable{folder, listed.error(), true};
        return true;
    }
    while (const auto entry = listed->next()) {
        if (work_ended(stop)) return false;
        if (has_extension(entry->name, ".json")) found(folder / entry->name);
    }
    return !work_ended(stop);
}

// The agent prompts an import takes: the least kMaxV1AgentPrompts names, each
// with the greatest of its texts, held as a prefix that orders and cuts as the
// whole text would.
class KeptPrompts {
public:
    void add(std::string name, std::string text) {
        if (text.size() > kPrefixBytes) text.resize(kPrefixBytes);
        if (auto known = kept_.find(name); known != kept_.end()) {
            if (known->second < text) known->second = std::move(text);
            return;
        }
        if (kept_.size() >= kMaxV1AgentPrompts) {
            if (!(name < kept_.rbegin()->first)) return;
            kept_.erase(std::prev(kept_.end()));
        }
        kept_.emplace(std::move(name), std::move(text));
    }
    std::vector<NamedText> take() { return {std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end())}; }

private:
    // One byte past the cut decides where a character boundary falls; a few
    // more keep the order of texts that differ only past it.
    static constexpr std::size_t kPrefixBytes = kMaxV1AgentPromptBytes + 4;
    std::map<std::string, std::string> kept_;
};

}  // namespace

bool is_v1_project_dir(const fs::path& folder, const ShownFiles& shown) {
    const auto acting = shown.act_as_owner();
    if (!acting) return false;
    const std::string name = folder.filename().string();
    std::error_code ec;
    if (!is_v1_project_name(name) || !fs::is_directory(folder, ec)) return false;
    const auto marks = [&](const char* file) {
        const fs::file_status entry = fs::symlink_status(folder / file, ec);
        return !ec && (fs::is_regular_file(entry) || fs::is_symlink(entry));
    };
    return numbered_project(name) || marks("projectname.txt") || marks("prompt");
}

struct V1ProjectWalk::State {
    fs::path projects_dir;
    std::optional<OrderedNames> names;
};

V1ProjectWalk::V1ProjectWalk(const fs::path& projects_dir, const ShownFiles& shown, std::stop_token stop,
                             std::size_t window)
    : state_(std::make_unique<State>()) {
    state_->projects_dir = projects_dir;
    auto folder = ShownFolder::open(shown.within(projects_dir), projects_dir);
    if (!folder) return;
    state_->names.emplace(
        std::move(*folder), lists_before,
        [](std::string_view name) { return is_v1_project_name(name) && is_valid_utf8(name); }, window,
        std::move(stop));
}

V1ProjectWalk::~V1ProjectWalk() = default;

std::optional<V1ProjectEntry> V1ProjectWalk::next() {
    if (!state_->names) return std::nullopt;
    while (auto name = state_->names->next()) {
        if (!is_project_in(state_->names->folder(), *name)) continue;
        fs::path folder = state_->projects_dir / *name;
        return V1ProjectEntry{std::move(*name), std::move(folder)};
    }
    return std::nullopt;
}

std::vector<V1ProjectEntry> list_v1_projects(const fs::path& projects_dir) {
    std::vector<V1ProjectEntry> out;
    V1ProjectWalk walk(projects_dir, ShownFiles());
    while (auto entry = walk.next()) out.push_back(std::move(*entry));
    return out;
}

std::vector<NamedText> read_v1_agent_prompts(const fs::path& project, const ShownFiles& shown,
                                             V1Unreadables& unreadable) {
    const fs::path folder = project / "agent_prompts";
    auto listed = project_folder(project, shown, folder);
    if (!listed) {
        unreadable.push_back({folder, listed.error(), true});
        return {};
    }
    const ShownFiles inside = shown.within(project);
    KeptPrompts kept;
    std::optional<V1Unreadable> first;
    V1Unreadables refused;
    while (const auto entry = listed->next()) {
        const fs::path name(entry->name);
        if (name.extension() != ".md") continue;
        const std::string stem = name.stem().string();
        if (!is_valid_utf8(stem)) continue;
        refused.clear();
        std::string text = read_v1_text(folder / name, inside, kMaxV1TextBytes, &refused);
        if (!refused.empty()) keep_first(first, std::move(refused.front()));
        const std::string trimmed(trim(stem));
        if (is_v1_agent_prompt_name(trimmed)) kept.add(trimmed, std::move(text));
    }
    if (first) unreadable.push_back(std::move(*first));
    return kept.take();
}

bool each_v1_message(const fs::path& project, const ShownFiles& shown, const std::function<void(V1Message)>& found,
                     const std::stop_token& stop) {
    const ShownFiles inside = shown.within(project);
    for (const char* category : kMessageCategories) {
        const fs::path folder = project / "messages" / category;
        auto listed = project_folder(project, shown, folder);
        if (!listed) continue;
        OrderedNames names(
            std::move(*listed), byte_order, [](std::string_view name) { return has_extension(name, ".json"); },
            kMessageWindow, stop);
        while (const auto name = names.next()) {
            if (auto message = read_v1_message(folder / *name, category, inside)) found(std::move(*message));
        }
        if (work_ended(stop)) return false;
    }
    return true;
}

std::size_t count_v1_messages(const fs::path& project, const ShownFiles& shown, const std::stop_token& stop) {
    const ShownFiles inside = shown.within(project);
    std::size_t count = 0;
    for (const char* category : kMessageCategories) {
        const bool whole = each_message_file(project, category, shown, stop, nullptr, [&](const fs::path& file) {
            if (read_v1_message(file, category, inside)) ++count;
        });
        if (!whole) return 0;
    }
    return count;
}

std::optional<V1Unreadable> find_unreadable_v1_message(const fs::path& project, const ShownFiles& shown,
                                                       const std::stop_token& stop) {
    const ShownFiles inside = shown.within(project);
    for (const char* category : kMessageCategories) {
        std::optional<V1Unreadable> first;
        const bool whole = each_message_file(project, category, shown, stop, &first, [&](const fs::path& file) {
            const auto fd = inside.open(file, ShownFiles::Names::Any);
            if (!fd && !v1_reads_as_empty(fd.error())) keep_first(first, {file, fd.error()});
        });
        if (!whole) return std::nullopt;
        if (first) return first;
    }
    return std::nullopt;
}

}  // namespace telvoro
