/*
 * Checks how a release source is put together from built-in keys and test overrides, and how the
 * manifest and signature URLs of a channel follow from its base URL.
 */
#include "update/release_source.h"

#include <gtest/gtest.h>

namespace telvoro {
namespace {

constexpr const char* kTestKey = "0101010101010101010101010101010101010101010101010101010101010101";

TEST(ReleaseSource, TestValuesServeOnlyABuildWithoutAKeyThatAllowsInsecureUrls) {
    // With a built-in key the overrides must be dropped even though they are allowed, so that row
    // expects the built-in key alone.
    const ReleasePublicKey built_in{7};
    struct Case {
        std::vector<ReleasePublicKey> built_in;
        const char* allow;
        bool takes_test_values;
    };
    const Case cases[] = {
        {{}, "1", true},
        {{}, nullptr, false},
        {{}, "0", false},
        {{built_in}, "1", false},  // a release build ignores them
    };
    for (const Case& c : cases) {
        const ReleaseSource source = release_source_given(
            {.built_in = c.built_in, .allow_insecure = c.allow, .test_key = kTestKey,
             .test_url = "https://127.0.0.1:9/agent/", .test_idle = "1", .test_max_bytes = "123456789"});
        // The override ends in a slash and the expected value does not, so this also pins that the
        // trailing slash is removed.
        EXPECT_EQ(source.base_url == "https://127.0.0.1:9/agent", c.takes_test_values);
        EXPECT_EQ(source.idle_before_swap_s == 1, c.takes_test_values);
        EXPECT_EQ(source.max_binary_bytes == 123456789, c.takes_test_values);
        // An accepted test key is the single key (0 + 1); a refused one leaves the built-in list
        // at its own size.
        EXPECT_EQ(source.keys.size(), c.built_in.size() + (c.takes_test_values ? 1 : 0));
        if (!c.takes_test_values) {
            EXPECT_EQ(source.base_url, kReleaseBaseUrl);
            EXPECT_EQ(source.idle_before_swap_s, 120u);
            EXPECT_EQ(source.max_binary_bytes, 33554432u);
        }
    }
}

TEST(ReleaseSource, Urls) {
    const ReleaseSource source{.base_url = "https://dl.example/agent", .keys = {}};
    EXPECT_EQ(manifest_url(source, "owner"), "https://dl.example/agent/owner/manifest.json");
    EXPECT_EQ(signature_url(source, "owner"), "https://dl.example/agent/owner/manifest.json.sig");
}

}  // namespace
}  // namespace telvoro
