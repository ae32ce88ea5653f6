/*
 * Settles which release host, keys and limits this process uses. release_source gathers the
 * built-in keys and the environment, and release_source_given applies the rule to those facts
 * alone, so it can be run on given values without touching the environment. The URL helpers then
 * build on the base address it settled.
 */
#include "update/release_source.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "core/config.h"

namespace telvoro {

ReleaseSource release_source_given(const ReleaseSourceFacts& facts) {
    ReleaseSource source{.base_url = std::string(kReleaseBaseUrl), .keys = facts.built_in};
    // Both conditions are needed: with even one built-in key the environment changes nothing.
    const bool test_build = facts.built_in.empty() &&
                            insecure_urls_allowed(facts.allow_insecure != nullptr
                                                      ? std::optional<std::string_view>(facts.allow_insecure)
                                                      : std::nullopt);
    if (!test_build) return source;
    if (facts.test_key != nullptr) {
        // A key that doesn't decode is passed over, leaving the list empty, and then no signature
        // verifies.
        if (const auto key = decode_release_key_hex(trim(facts.test_key))) source.keys.push_back(*key);
    }
    if (facts.test_url != nullptr && *facts.test_url != '\0') {
        // Trailing slashes go because manifest_url adds its own: a base ending in /rel// becomes
        // /rel, giving /rel/{channel}/manifest.json.
        std::string url = facts.test_url;
        while (!url.empty() && url.back() == '/') url.pop_back();
        source.base_url = std::move(url);
    }
    if (facts.test_idle != nullptr) {
        // Text that doesn't parse as a number leaves the default in place.
        if (const auto idle = parse_u64_saturating(trim(facts.test_idle))) source.idle_before_swap_s = *idle;
    }
    if (facts.test_max_bytes != nullptr) {
        if (const auto cap = parse_u64_saturating(trim(facts.test_max_bytes))) source.max_binary_bytes = *cap;
    }
    return source;
}

ReleaseSource release_source() {
    // The getenv pointers belong to the environment, so they are used at once and what is kept is
    // copied into the ReleaseSource.
    return release_source_given(ReleaseSourceFacts{
        .built_in = release_public_keys(),
        .allow_insecure = std::getenv(std::string(kAllowInsecureUrlsEnv).c_str()),
        .test_key = std::getenv("TELVORO_AGENT_TEST_RELEASE_KEY"),
        .test_url = std::getenv("TELVORO_AGENT_TEST_RELEASE_URL"),
        .test_idle = std::getenv("TELVORO_AGENT_TEST_IDLE_S"),
        .test_max_bytes = std::getenv("TELVORO_AGENT_TEST_RELEASE_MAX_BYTES"),
    });
}

std::string manifest_url(const ReleaseSource& source, std::string_view channel) {
    return fmt::format("{}/{}/manifest.json", source.base_url, channel);
}

std::string signature_url(const ReleaseSource& source, std::string_view channel) {
    return manifest_url(source, channel) + ".sig";
}

}  // namespace telvoro
