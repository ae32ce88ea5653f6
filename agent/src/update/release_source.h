#pragma once
// Where releases come from and whom they must be signed by, and how long the
// device must idle before a swap.
//
// A build given no release key trusts no release. Such a build (a developer's
// or the test suite's) takes test values from the environment, only while
// TELVORO_AGENT_ALLOW_INSECURE_URLS is "1": TELVORO_AGENT_TEST_RELEASE_KEY (64
// hex digits), TELVORO_AGENT_TEST_RELEASE_URL (the release base),
// TELVORO_AGENT_TEST_IDLE_S (seconds of idleness before a swap) and
// TELVORO_AGENT_TEST_RELEASE_MAX_BYTES (the largest agent binary it downloads:
// a sanitizer build is larger than any release). A build that carries a
// release key ignores all four.

#include <cstdint>
#include <string>
#include <vector>

#include "core/companions.h"
#include "core/deployment.h"

namespace telvoro {

// The release download host's base: manifests live at {base}/{channel}/.
inline constexpr std::string_view kReleaseBaseUrl = deployment::kReleaseBaseUrl;

// The device must idle this long (seconds, no duties) before a swap.
inline constexpr std::uint64_t kIdleSecondsBeforeSwap = 120;

// The largest agent or companion binary a release may ship.
inline constexpr std::uint64_t kMaxReleaseBinaryBytes = 33554432;

struct ReleaseSource {
    std::string base_url;
    std::vector<ReleasePublicKey> keys;
    std::uint64_t idle_before_swap_s = kIdleSecondsBeforeSwap;
    std::uint64_t max_binary_bytes = kMaxReleaseBinaryBytes;
};

// What this process uses, from the build and (in a build without a key) the
// test values above.
ReleaseSource release_source();

// The rule itself over given facts (a variable that is not set is nullptr).
struct ReleaseSourceFacts {
    std::vector<ReleasePublicKey> built_in;
    const char* allow_insecure = nullptr;
    const char* test_key = nullptr;
    const char* test_url = nullptr;
    const char* test_idle = nullptr;
    const char* test_max_bytes = nullptr;
};
ReleaseSource release_source_given(const ReleaseSourceFacts& facts);

// "{base}/{channel}/manifest.json" and that URL with ".sig" appended.
std::string manifest_url(const ReleaseSource& source, std::string_view channel);
std::string signature_url(const ReleaseSource& source, std::string_view channel);

}  // namespace telvoro
