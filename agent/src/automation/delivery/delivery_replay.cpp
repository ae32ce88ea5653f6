/*
 * Finds the result page a replay left below the work folder and copies it, with the result.json
 * beside it, into the run folder. The search keeps one best candidate across all folders, and the
 * run's start time then decides whether that candidate is recent enough. The file checks here also
 * serve delivery when it reads a run's own results.
 */
#include "automation/delivery/delivery_replay.h"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include "automation/model/time_zone.h"
#include "base/files.h"
#include "core/atomic_write.h"

namespace telvoro {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSearchDepth = 3;

// Strictly later, which is what keeps the first found on equal times; nanoseconds count only when
// the seconds are equal.
bool later(const struct stat& info, const FoundResultPage& than) {
    if (info.st_mtim.tv_sec != than.mtime_sec) return info.st_mtim.tv_sec > than.mtime_sec;
    return info.st_mtim.tv_nsec > than.mtime_nsec;
}

// Entries at `depth` (1 for the work folder's own) and below.
void search(const fs::path& dir, int depth, std::optional<FoundResultPage>& best) {
    // Each call has its own error code: a folder that cannot be read ends its own loop, and the
    // search goes on in the parent.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        // lstat describes a link itself, so a link is neither folder nor regular file below and is
        // passed over.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        const std::string name = path.filename().string();
        if (S_ISDIR(info.st_mode)) {
            if (depth < kMaxSearchDepth && name != "node_modules") search(path, depth + 1, best);
        } else if (S_ISREG(info.st_mode) && name == "result.html") {
            if (!best || later(info, *best)) {
                best = FoundResultPage{path, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
            }
        }
    }
}

// The whole slice must be a number: "1x" fails because parsing stops early, "-5" because it is
// negative. The caller makes sure the text is long enough.
std::optional<int> number_at(std::string_view text, std::size_t from, std::size_t length) {
    const std::string_view digits = text.substr(from, length);
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<FoundResultPage> find_newest_result_page(const fs::path& work_dir) {
    std::optional<FoundResultPage> best;
    search(work_dir, 1, best);
    return best;
}

// Reads the first 19 characters and ignores the rest, such as a fraction or "Z".
// "1970-01-02T00:01:05Z" is 1 day, 1 minute and 5 seconds: 86400 + 60 + 5 = 86465.
std::optional<std::int64_t> parse_started_at(std::string_view text) {
    if (text.size() < 19 || text[4] != '-' || text[10] != 'T') return std::nullopt;
    const auto year = number_at(text, 0, 4);
    const auto month = number_at(text, 5, 2);
    const auto day = number_at(text, 8, 2);
    const auto hour = number_at(text, 11, 2);
    const auto minute = number_at(text, 14, 2);
    const auto second = number_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    const std::int64_t days =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    return days * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second;
}

Result<std::string> read_left_result_file(const fs::path& path, std::size_t max_bytes) {
    return read_file(path, {.max_bytes = max_bytes, .follow_links = false, .single_link = true});
}

// A dangling link counts as present, so delivery does not write a page over it.
bool entry_exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void copy_replay_results(const fs::path& work_dir, const fs::path& run_folder, std::string_view started_at) {
    const auto found = find_newest_result_page(work_dir);
    if (!found) return;
    const auto started = parse_started_at(started_at);
    // Compares whole seconds: with a start at 100, a page from 99.9 is left out and one from 100.0
    // is copied. A start that cannot be parsed skips this test.
    if (started && found->mtime_sec < *started) return;
    const fs::path source = found->path.parent_path();
    // Each file is copied by itself, so a missing result.json does not hold back the page.
    for (const char* name : {"result.json", "result.html"}) {
        if (const auto bytes = read_left_result_file(source / name, kMaxCopiedResultBytes)) {
            (void)write_file_atomically_default(run_folder / name, *bytes);
        }
    }
}

}  // namespace telvoro
