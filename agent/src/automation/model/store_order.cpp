#include "automation/model/store_order.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "automation/model/store.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/stop_flag.h"
#include "base/unicode_text.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string chunk;  // the key's bytes from the offset being compared
    bool cut = false;   // the key goes on past the chunk
    std::size_t order = 0;
    std::string folder;
    std::optional<std::string> text;
};

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        out += c;
        if (c == '\0') out += '\1';
    }
}

// Name and id as one text whose byte order is that of the pair: a NUL inside
// either is written NUL 1, and two NULs end the name.
std::string sort_key(const Json& definition) {
    std::string key;
    append_escaped(key, unicode_lower(text_member(definition, "name")));
    key.append(2, '\0');
    append_escaped(key, text_member(definition, "id"));
    return key;
}

void set_chunk(Entry& entry, const std::optional<Json>& definition, std::size_t offset, std::size_t size) {
    // A definition gone since the first look sorts first among its ties and
    // is skipped when its turn comes.
    const std::string key = definition ? sort_key(*definition) : std::string();
    entry.chunk = offset < key.size() ? key.substr(offset, size) : std::string();
    entry.cut = key.size() > offset + size;
}

bool before(const Entry& a, const Entry& b) {
    if (a.chunk != b.chunk) return a.chunk < b.chunk;
    if (a.cut != b.cut) return !a.cut;  // the key that ends here is the shorter
    return a.order < b.order;
}

bool tied(const Entry& a, const Entry& b) { return a.cut && b.cut && a.chunk == b.chunk; }

}  // namespace

std::vector<ListedAutomation> automation_folders_in_order(const fs::path& automations_dir,
                                                          const std::stop_token& stop, const KeepOfDefinition& keep,
                                                          std::size_t keep_budget) {
    std::vector<Entry> entries;
    std::size_t kept = 0;
    // Listed and read as the home's owner, looked up once for the walk.
    const auto acting = act_in_store_folder(automations_dir);
    if (!acting) return {};
    std::error_code ec;
    for (fs::directory_iterator it(automations_dir, ec), end; !ec && it != end && !work_ended(stop);
         it.increment(ec)) {
        Entry entry;
        entry.order = entries.size();
        entry.folder = it->path().filename().string();
        const auto definition = load_automation(automations_dir, entry.folder);
        if (!definition) continue;
        set_chunk(entry, definition, 0, kListKeyPrefixBytes);
        if (keep && kept < keep_budget) {
            if (auto text = keep(*definition); text && text->size() <= keep_budget - kept) {
                kept += text->size();
                entry.text = std::move(text);
            }
        }
        entries.push_back(std::move(entry));
    }
    // Ranges whose keys tie over their prefixes are ordered again by the
    // keys' next bytes, read anew: as many as kListTieBytes hold for the
    // range, so a few long names that tie are told apart in a few reads.
    struct Range {
        std::size_t first, last, offset, size;
    };
    std::vector<Range> ranges{{0, entries.size(), 0, kListKeyPrefixBytes}};
    while (!ranges.empty() && !work_ended(stop)) {
        const Range range = ranges.back();
        ranges.pop_back();
        std::sort(entries.begin() + range.first, entries.begin() + range.last, before);
        for (std::size_t i = range.first; i < range.last;) {
            std::size_t j = i + 1;
            while (j < range.last && tied(entries[i], entries[j])) ++j;
            if (j - i > 1) {
                const std::size_t offset = range.offset + range.size;
                const std::size_t size = std::max(kListKeyPrefixBytes, kListTieBytes / (j - i));
                for (std::size_t k = i; k < j; ++k) {
                    set_chunk(entries[k], load_automation(automations_dir, entries[k].folder), offset, size);
                }
                ranges.push_back({i, j, offset, size});
            }
            i = j;
        }
    }
    std::vector<ListedAutomation> listed;
    listed.reserve(entries.size());
    for (Entry& entry : entries) listed.push_back({std::move(entry.folder), std::move(entry.text)});
    return listed;
}

void each_automation_in_order(const fs::path& automations_dir, const std::function<void(const Json&)>& visit) {
    const StoreReader reader(automations_dir);
    for (const ListedAutomation& entry : automation_folders_in_order(automations_dir)) {
        if (const auto definition = reader.read(automation_file_path(automations_dir, entry.folder))) visit(*definition);
    }
}

}  // namespace telvoro
