#include "host/files/path_admission.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cwctype>
#include <locale.h>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "core/log.h"
#include "host/files/beneath.h"

namespace telvoro {

namespace {

char separator(bool slash_style) { return slash_style ? '/' : '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_device_name(std::string_view segment) {
    std::string_view stem = segment.substr(0, segment.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '\t' || stem.back() == '\n' ||
                             stem.back() == '\r' || stem.back() == '\v' || stem.back() == '\f')) {
        stem.remove_suffix(1);
    }
    const std::string name = to_upper_ascii(stem);
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" ||
        name == "CONOUT$") {
        return true;
    }
    if (name.size() < 4 || (!name.starts_with("COM") && !name.starts_with("LPT"))) return false;
    const std::string_view digit = std::string_view(name).substr(3);
    if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";  // superscript 1, 2, 3
}

// The first rule a drive-style segment breaks, or none.
std::optional<std::string_view> drive_segment_fault(std::string_view segment) {
    if (segment == "." || segment == "..") return "dot_segment";
    if (segment.find(':') != std::string_view::npos) return "stream";
    if (segment.back() == '.' || segment.back() == ' ') return "trailing_dot";
    for (char c : segment) {
        if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return "reserved_char";
        if (static_cast<unsigned char>(c) < 0x20) return "reserved_char";
    }
    if (is_device_name(segment)) return "dos_device";
    return std::nullopt;
}

// The system refuses these with "filename too long"; answered as the
// caller's bad path, before anything touches the disk.
bool too_long_for_the_system(std::string_view path) { return path.size() >= PATH_MAX; }

PathAdmission normalise_slash(std::string_view text) {
    if (!text.starts_with('/')) return std::unexpected(std::string_view("relative"));
    std::string out;
    for (std::string_view segment : path_components(text, true)) {
        if (segment == "." || segment == "..") return std::unexpected(std::string_view("dot_segment"));
        if (segment.size() > kMaxFileNameBytes) return std::unexpected(std::string_view("too_long"));
        out += '/';
        out += segment;
    }
    if (too_long_for_the_system(out)) return std::unexpected(std::string_view("too_long"));
    return out.empty() ? std::string("/") : out;
}

PathAdmission normalise_drive(std::string_view given) {
    std::string text(given);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    if (text.starts_with("\\\\")) return std::unexpected(std::string_view("unc_or_device"));
    if (text.size() < 2 || !is_ascii_letter(text[0]) || text[1] != ':') {
        return std::unexpected(std::string_view("relative"));
    }
    if (text.size() == 2 || text[2] != '\\') return std::unexpected(std::string_view("drive_relative"));
    std::string out{upper_ascii(text[0]), ':', '\\'};
    bool first = true;
    for (std::string_view segment : path_components(std::string_view(text).substr(3), false)) {
        if (auto fault = drive_segment_fault(segment)) return std::unexpected(*fault);
        if (!first) out += '\\';
        out += segment;
        first = false;
    }
    return out;
}

// Parent and last component of a normalised path; none for a root.
std::optional<std::pair<std::string, std::string>> split_parent(const std::string& path, bool slash_style) {
    const std::size_t cut = path.rfind(separator(slash_style));
    if (cut == std::string::npos || cut + 1 >= path.size()) return std::nullopt;
    std::string parent = path.substr(0, cut);
    if (slash_style && parent.empty()) parent = "/";
    if (!slash_style && parent.size() == 2) parent += '\\';  // "C:" is drive-relative, "C:\" the root
    return std::pair{parent, path.substr(cut + 1)};
}

std::string canonical_or_given(const PathResolver& resolve, const std::string& path) {
    if (auto resolved = resolve(path)) {
        if (auto text = canonical_text(*resolved)) return *text;
    }
    return path;
}

bool is_served_root_text(const std::string& root, bool slash_style) {
    if (!slash_style) return normalise_drive(root).has_value();
    struct stat info {};
    return root.starts_with('/') && ::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A root that cannot be served is named once, not on every request.
void warn_dropped_root(const std::string& root) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard lock(mutex);
    if (warned.size() < 64 && warned.insert(root).second) {
        log_warn("agentic lumo: the file root \"{}\" is not an absolute, existing folder; it is not served",
                 replace_control_chars(utf8_lossy(root)));
    }
}

locale_t utf8_locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// "/" or "/a/b": absolute, without empty, "." or ".." components and
// without a trailing "/", so that the text is its own canonical form when
// no component is a symbolic link.
bool is_plain_absolute(std::string_view path) {
    if (!path.starts_with('/')) return false;
    if (path.size() == 1) return true;
    for (std::string_view part : split(path.substr(1), '/')) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> resolve_real_path(const std::string& path) {
    // The kernel walks the whole path in one call, where realpath(3) asks
    // about every component in turn; links, missing rights and the rest are
    // left to realpath, so the answer is always the same as its.
    if (is_plain_absolute(path)) {
        switch (walk_without_links(path)) {
            case PlainWalk::Plain: return path;
            case PlainWalk::Missing: return std::nullopt;
            case PlainWalk::Unsettled: break;
        }
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string text(resolved);
    std::free(resolved);
    return text;
}

std::vector<std::string_view> path_components(std::string_view path, bool slash_style) {
    std::vector<std::string_view> out;
    for (std::string_view piece : split(path, separator(slash_style))) {
        if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

std::string_view last_component(std::string_view path, bool slash_style) {
    const auto parts = path_components(path, slash_style);
    if (parts.empty() || (!slash_style && parts.size() == 1 && parts[0].ends_with(':'))) return {};
    return parts.back();
}

std::string join_path(std::string_view path, std::string_view name, bool slash_style) {
    std::string out(path);
    if (!out.empty() && out.back() != separator(slash_style)) out += separator(slash_style);
    out += name;
    return out;
}

std::string lower_case_text(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    const locale_t locale = utf8_locale();
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        if (locale != static_cast<locale_t>(nullptr)) {
            cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale));
        } else if (cp >= 'A' && cp <= 'Z') {
            cp = cp - 'A' + 'a';
        }
        append_utf8(out, cp);
        i += length;
    }
    return out;
}

std::optional<std::string> canonical_text(std::string_view canonical) {
    std::string text = utf8_lossy(canonical);
    if (text.starts_with("\\\\?\\")) {
        text.erase(0, 4);
        if (text.size() > 2 && is_ascii_letter(text[0]) && text[1] == ':' && text[2] == '\\') return text;
        return std::nullopt;
    }
    if (text.starts_with("\\\\")) return std::nullopt;
    return text;
}

namespace {

// The next non-empty component of `rest`, taken off its front; empty when
// none is left. Walking in place keeps a check that runs many times a
// request free of allocations.
std::string_view take_component(std::string_view& rest, char separator) {
    while (!rest.empty() && rest.front() == separator) rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(separator), rest.size());
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end);
    return piece;
}

}  // namespace

bool path_within(std::string_view path, std::string_view root, bool slash_style) {
    const char sep = separator(slash_style);
    while (true) {
        const std::string_view root_part = take_component(root, sep);
        if (root_part.empty()) return true;
        const std::string_view path_part = take_component(path, sep);
        if (path_part.empty()) return false;
        if (slash_style ? path_part != root_part : lower_case_text(path_part) != lower_case_text(root_part)) {
            return false;
        }
    }
}

bool is_sandbox_root(const FileSandbox& sandbox, std::string_view path) {
    for (const std::string& root : sandbox.roots) {
        if (path_within(path, root, sandbox.slash_style) && path_within(root, path, sandbox.slash_style)) {
            return true;
        }
    }
    return false;
}

bool touches_not_served(const FileSandbox& sandbox, std::string_view admitted) {
    for (const std::string& hidden : sandbox.not_served) {
        if (path_within(admitted, hidden, sandbox.slash_style) || path_within(hidden, admitted, sandbox.slash_style)) {
            return true;
        }
    }
    return false;
}

std::vector<SandboxRoot> list_sandbox_roots(const FileHostDescription& description, const std::string& home) {
    std::vector<SandboxRoot> roots;
    const auto add = [&](const std::string& path, std::string label) {
        if (is_served_root_text(path, description.slash_style)) {
            roots.push_back({path, std::move(label)});
        } else {
            warn_dropped_root(path);
        }
    };
    add(home, "Home");
    if (description.further_roots) {
        for (const std::string& root : description.further_roots()) {
            std::string label = utf8_lossy(root);
            while (label.ends_with('\\')) label.pop_back();
            add(root, std::move(label));
        }
    }
    return roots;
}

FileSandbox build_file_sandbox(const FileHostDescription& description, const std::string& home) {
    std::vector<std::string> roots;
    for (SandboxRoot& root : list_sandbox_roots(description, home)) roots.push_back(std::move(root.path));
    // A secret folder is never served itself, so a file in it with one name is no secret's second name.
    std::vector<std::string> not_served = description.not_served;
    not_served.insert(not_served.end(), description.secret_folders.begin(), description.secret_folders.end());
    FileSandbox sandbox = new_file_sandbox(roots, not_served, description.slash_style);
    sandbox.secret_folders = description.secret_folders;
    sandbox.secret_files = description.secret_files;
    return sandbox;
}

FileSandbox new_file_sandbox(const std::vector<std::string>& roots, const std::vector<std::string>& not_served,
                             bool slash_style, PathResolver resolve) {
    FileSandbox sandbox;
    sandbox.slash_style = slash_style;
    sandbox.resolve = resolve ? std::move(resolve) : PathResolver(resolve_real_path);
    for (const std::string& root : roots) sandbox.roots.push_back(canonical_or_given(sandbox.resolve, root));
    for (const std::string& path : not_served) {
        // An empty text names nothing; kept, it would lie above every path.
        if (!path.empty()) sandbox.not_served.push_back(canonical_or_given(sandbox.resolve, path));
    }
    return sandbox;
}

PathAdmission normalise_path(std::string_view text, bool slash_style) {
    if (text.empty()) return std::unexpected(std::string_view("empty"));
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string_view("nul"));
    return slash_style ? normalise_slash(text) : normalise_drive(text);
}

PathAdmission admit_path(const FileSandbox& sandbox, std::string_view text) {
    PathAdmission normalised = normalise_path(text, sandbox.slash_style);
    if (!normalised) return normalised;

    std::optional<std::string> resolved = sandbox.resolve(*normalised);
    if (!resolved) {
        // Not there yet: a folder to create, a rename or upload target.
        auto parts = split_parent(*normalised, sandbox.slash_style);
        if (!parts) return std::unexpected(std::string_view("not_resolvable"));
        std::optional<std::string> parent = sandbox.resolve(parts->first);
        if (!parent) return std::unexpected(std::string_view("parent_missing"));
        resolved = join_path(*parent, parts->second, sandbox.slash_style);
    }
    std::optional<std::string> canonical = canonical_text(*resolved);
    if (!canonical) return std::unexpected(std::string_view("unc_or_device"));
    // Links on the way may have made it longer than what was given.
    if (sandbox.slash_style && too_long_for_the_system(*canonical)) return std::unexpected(std::string_view("too_long"));

    bool inside = false;
    for (const std::string& root : sandbox.roots) {
        if (path_within(*canonical, root, sandbox.slash_style)) {
            inside = true;
            break;
        }
    }
    if (!inside) return std::unexpected(std::string_view("outside_roots"));
    for (const std::string& hidden : sandbox.not_served) {
        if (path_within(*canonical, hidden, sandbox.slash_style)) {
            return std::unexpected(std::string_view("not_served"));
        }
    }
    return *canonical;
}

}  // namespace telvoro
