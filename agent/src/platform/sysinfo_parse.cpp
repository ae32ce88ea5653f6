// One parser per file the reader uses. Numbers from the kernel are read with
// saturation: a value beyond the range gives the largest value, never a wrap.

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/text.h"
#include "platform/sysinfo.h"

namespace telvoro::platform {

namespace {

// Only blank and tab separate words here. Line ends are not included, so callers that pass a whole
// text instead of one line trim it first.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The blank-separated words of one line.
std::vector<std::string_view> words(std::string_view line) {
    // The words are views into the caller's line, so the text behind them must outlive the result.
    // Runs of blanks give no empty words: " a  b " yields "a" and "b".
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        // At trailing blanks both inner loops stop at the end of the line with nothing between
        // start and i, and no word is added.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Calls on_line with each line without its line end. A last line without '\n' is still delivered,
// a final '\n' adds no extra empty line, and empty lines in between are passed on: "a\n\nb" gives
// "a", "" and "b".
template <class OnLine>
void for_each_line(std::string_view text, OnLine on_line) {
    while (!text.empty()) {
        auto end = text.find('\n');
        on_line(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// A word that is no number counts as 0, so one odd column does not discard the whole line of
// counters.
std::uint64_t number_or_zero(std::string_view word) {
    return parse_u64_saturating(word).value_or(0);
}

// Mount tables write blank, tab, line end and backslash as three octal digits.
std::string decode_octal_escapes(std::string_view field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound asks for three characters after the backslash, so a cut escape at the end of
        // the field is copied as it stands. "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // Three octal digits reach 511, which does not fit in one byte. "\777" therefore stays
            // as text: the backslash is copied here and its digits follow in the next rounds.
            if (value < 256) {
                out.push_back(static_cast<char>(value));
                // Skips the three digits; the loop's own step passes the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

// Busy time is the total minus the idle and iowait columns. For "cpu 100 0 50 800 50" the total is
// 1000, idle is 850 and busy is 150. The counters run since boot, so a usage figure needs the
// difference between two results.
ProcStat parse_proc_stat(std::string_view text) {
    ProcStat stat;
    for_each_line(text, [&](std::string_view line) {
        if (!line.starts_with("cpu")) return;
        auto fields = words(line);
        if (fields.empty()) return;
        if (fields[0] == "cpu") {
            // user nice system idle iowait irq softirq steal; guest time is
            // already counted in user and nice.
            if (fields.size() < 5) return;
            CpuTimes times;
            std::uint64_t idle = 0;
            // Stopping at column 8 keeps guest time from being counted twice, and the size check
            // accepts kernels that list fewer columns.
            for (std::size_t k = 1; k < fields.size() && k <= 8; ++k) {
                std::uint64_t value = number_or_zero(fields[k]);
                times.total = saturating_add(times.total, value);
                if (k == 4 || k == 5) idle = saturating_add(idle, value);
            }
            times.busy = times.total - std::min(idle, times.total);
            stat.all = times;
        } else if (fields[0].size() > 3 && parse_u64_saturating(fields[0].substr(3))) {
            // The word counts as a core when a number follows "cpu": "cpu12" leaves "12", while a
            // word with other text after the prefix is passed over.
            ++stat.cores;
        }
    });
    return stat;
}

std::optional<MemoryInfo> parse_meminfo(std::string_view text) {
    // Optionals tell a missing line from a value of 0. A reported MemAvailable of 0 is kept and
    // does not trigger the estimate below.
    std::optional<std::uint64_t> total, available, free, buffers, cached, swap_total, swap_free;
    for_each_line(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view key = line.substr(0, colon);
        auto fields = words(line.substr(colon + 1));
        if (fields.empty()) return;
        auto value = parse_u64_saturating(fields[0]);
        if (!value) return;
        // Only values marked "kB" are scaled: "2048 kB" becomes 2097152, while a bare number is
        // taken as it is.
        std::uint64_t bytes =
            fields.size() > 1 && fields[1] == "kB" ? saturating_mul(*value, 1024) : *value;
        if (key == "MemTotal")
            total = bytes;
        else if (key == "MemAvailable")
            available = bytes;
        else if (key == "MemFree")
            free = bytes;
        else if (key == "Buffers")
            buffers = bytes;
        else if (key == "Cached")
            cached = bytes;
        else if (key == "SwapTotal")
            swap_total = bytes;
        else if (key == "SwapFree")
            swap_free = bytes;
    });
    // Without a total the other figures have nothing to relate to, so the whole result is none.
    // Missing swap lines merely read as 0.
    if (!total) return std::nullopt;
    MemoryInfo info;
    info.total = *total;
    // Kernels before 3.14 have no MemAvailable: estimate it the old way.
    info.available =
        available ? *available
                  : saturating_add(saturating_add(free.value_or(0), buffers.value_or(0)), cached.value_or(0));
    // The values are unsigned, so subtracting a larger available figure would wrap to a huge
    // number.
    info.used = info.total > info.available ? info.total - info.available : 0;
    info.swap_total = swap_total.value_or(0);
    info.swap_free = swap_free.value_or(0);
    return info;
}

std::optional<LoadAverage> parse_loadavg(std::string_view text) {
    auto fields = words(trim(text));
    if (fields.size() < 3) return std::nullopt;
    LoadAverage load{};
    for (std::size_t k = 0; k < 3; ++k) {
        std::string_view word = fields[k];
        // The number must fill the whole word: "0.50" is accepted, but "0.50x" makes the whole
        // result none, so no partly filled array is returned.
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), load[k]);
        if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    }
    return load;
}

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
    std::vector<InterfaceCounters> out;
    for_each_line(text, [&](std::string_view line) {
        // Interface names cannot hold a colon; the two header lines have none
        // before their bars.
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view name = trim(line.substr(0, colon));
        if (name.empty() || name.find('|') != std::string_view::npos) return;
        // Splitting at the colon first matters because the first counter may follow it without a
        // blank, as in "eth0:1234". Index 0 is then received bytes and index 8 transmitted bytes.
        auto fields = words(trim(line.substr(colon + 1)));
        // receive: bytes packets errs drop fifo frame compressed multicast; then transmit
        if (fields.size() < 9) return;
        auto rx = parse_u64_saturating(fields[0]);
        auto tx = parse_u64_saturating(fields[8]);
        if (!rx || !tx) return;
        // The deltas stay 0 here, as one text has no earlier counters to compare with.
        out.push_back({.name = std::string(name), .rx_total = *rx, .tx_total = *tx});
    });
    return out;
}

std::vector<VolumeInfo> parse_mounts(std::string_view text) {
    std::vector<VolumeInfo> out;
    for_each_line(text, [&](std::string_view line) {
        auto fields = words(line);
        if (fields.size() < 3) return;
        // Escapes are decoded after the line is split. Decoded earlier, the blank in
        // "/mnt/my\040disk" would cut the mount point in two.
        out.push_back({.device = decode_octal_escapes(fields[0]),
                       .mount = decode_octal_escapes(fields[1]),
                       .fs = decode_octal_escapes(fields[2])});
    });
    return out;
}

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
    // The name sits in parentheses and may itself hold blanks and parentheses.
    auto open = text.find('(');
    // Searching from the end finds the parenthesis that closes the name: "7 (a) b) S 1" gives the
    // name "a) b" and leaves "S 1" for the fields.
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    auto fields = words(trim(text.substr(close + 1)));
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
    if (fields.size() < 13) return std::nullopt;
    // Counting starts at the state, the third field of the file, so indexes 11 and 12 are its
    // fields 14 and 15.
    auto utime = parse_u64_saturating(fields[11]);
    auto stime = parse_u64_saturating(fields[12]);
    if (!utime || !stime) return std::nullopt;
    return ProcessStat{.name = std::string(text.substr(open + 1, close - open - 1)),
                       .cpu_ticks = saturating_add(*utime, *stime)};
}

std::optional<std::uint64_t> parse_statm_resident(std::string_view text) {
    auto fields = words(trim(text));
    if (fields.size() < 2) return std::nullopt;
    // The first word is the total program size and the second the resident part. The result is in
    // pages and must be multiplied by the page size to give bytes.
    return parse_u64_saturating(fields[1]);
}

bool parse_cpuinfo_hypervisor(std::string_view text) {
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        // The flag lines repeat for each processor, so one match is enough and later lines are
        // skipped.
        if (found || !(line.starts_with("flags") || line.starts_with("Features"))) return;
        std::size_t at = 0;
        while (at < line.size()) {
            const auto start = line.find_first_not_of(" \t", at);
            if (start == line.npos) break;
            // The last word has no blank after it; the minimum turns "not found" into the end of
            // the line.
            const auto end = std::min(line.find_first_of(" \t", start), line.size());
            // Whole words are compared, so a longer flag that merely contains this text does not
            // match.
            if (line.substr(start, end - start) == "hypervisor") found = true;
            at = end;
        }
    });
    return found;
}

std::optional<std::string> parse_os_release_version(std::string_view text) {
    std::optional<std::string> version;
    for_each_line(text, [&](std::string_view line) {
        line = trim(line);
        if (!line.starts_with("VERSION_ID=")) return;
        std::string_view value = line.substr(11);
        // Quotes are removed only as a matching pair. The minimum of two characters keeps a lone
        // quote from serving as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        // With several such lines the last one that is not empty wins.
        if (!value.empty()) version = std::string(value);
    });
    return version;
}

}  // namespace telvoro::platform
