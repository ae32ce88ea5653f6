#pragma once
// Release versions: three numbers and optional pre-release identifiers, read
// the way release manifests write them, and their order.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvoro {

struct ReleaseVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // empty for a release; build metadata is not kept
};

// "1.2.3", "1.2.3-rc.1", "01.2.3+build.7" (blanks around it ignored); nothing
// for anything else.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Numbers first; a release is above its pre-releases; identifiers pairwise
// (numeric by value and below non-numeric, non-numeric by bytes), a longer
// list above its prefix.
std::strong_ordering compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace telvoro
