/*
 * Tests the check of a whole release on disk: manifest, signature, channel, target and, if asked
 * for, the binary. A fixture writes a consistent signed set into a temporary folder before each
 * test. The tests then change one part of the request or overwrite files, and compare the result
 * or the exact message of the step that refuses.
 */
#include "update/release_check.h"

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fakes/temp_dir.h"
#include "platform/platform.h"
#include "update/release_signer.h"

namespace telvoro {
namespace release_check_test {

using testing::ReleaseSigner;
using testing::TempDir;

// Opening the stream this way truncates an existing file, so a test can replace what SetUp wrote.
void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A signed release for the build's own target and one other, with the binary
// it describes.
class ReleaseCheck : public ::testing::Test {
protected:
    void SetUp() override {
        write(dir_ / "agent", kBinary);
        // Filled in order with the build's target, the binary's digest and size, and a digest of
        // 64 zeros for the second target, which has no file behind it. The schema is left out and
        // falls back to its default.
        manifest_ = fmt::format(
            R"({{"version":"1.2.55","channel":"stable","targets":{{"{}":{{"url":"https://dl.example/linux",)"
            R"("sha256":"{}","size":{}}},"other-target":{{"url":"https://dl.example/other","sha256":"{}",)"
            R"("size":1}}}}}})",
            platform::release_target(), sha256_hex(kBinary), kBinary.size(), std::string(64, '0'));
        write(dir_ / "manifest.json", manifest_);
        // Signs the very bytes written above. The two files must be replaced together to stay a
        // valid pair.
        write(dir_ / "manifest.json.sig", signer_.sign_manifest(manifest_));
    }

    [[nodiscard]] ReleaseCheckRequest request() const {
        return {.manifest = dir_ / "manifest.json",
                .signature = dir_ / "manifest.json.sig",
                .channel = {},
                .target = {},
                .file = {}};
    }

    // Accepts the fixture's own key and no other. The test for a missing key calls
    // check_release_files directly.
    Result<CheckedRelease> check(const ReleaseCheckRequest& req) const {
        const std::vector<ReleasePublicKey> keys{signer_.public_key()};
        return check_release_files(req, keys);
    }

    static constexpr std::string_view kBinary = "the agent binary";
    TempDir dir_{"release-check"};
    ReleaseSigner signer_;
    std::string manifest_;
};

TEST_F(ReleaseCheck, DefaultsToTheBuildsOwnTarget) {
#if defined(__linux__) && defined(__x86_64__)
    // Spelled out for this one platform, because elsewhere the tests take the name from the same
    // function as the code under test.
    EXPECT_EQ(platform::release_target(), "x86_64-unknown-linux-gnu");
#endif
    auto req = request();
    req.channel = "stable";
    req.file = dir_ / "agent";
    const auto checked = check(req);
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->version, "1.2.55");
    EXPECT_EQ(checked->target, platform::release_target());
    EXPECT_EQ(checked->url, "https://dl.example/linux");

    req.target = "other-target";
    // The binary on disk belongs to the first target and would fail against this entry, so the
    // file check is switched off.
    req.file.reset();
    ASSERT_TRUE(check(req));
    EXPECT_EQ(check(req)->url, "https://dl.example/other");
}

TEST_F(ReleaseCheck, FirstFailingStepDecides) {
    // Drops the first of the 16 bytes, so the expected message is "size 15 != 16".
    write(dir_ / "short", kBinary.substr(1));
    write(dir_ / "bad.sig", "not base64\n");
    // One added space keeps the JSON valid, so the signature is all that can be wrong.
    write(dir_ / "unsigned.json", manifest_ + " ");
    const std::string missing = (dir_ / "none.json").native();
    struct Case {
        const char* what;
        ReleaseCheckRequest req;
        std::string error;
    };
    // Starts from a fresh good request for each row and changes one field, so a row has a single
    // reason to fail.
    auto with = [&](auto change) {
        auto req = request();
        change(req);
        return req;
    };
    // Errors in reading the manifest or signature name the path, while those of the binary start
    // with "read:".
    const Case cases[] = {
        {"manifest missing", with([&](auto& r) { r.manifest = missing; }), missing + ": entity not found"},
        {"signature a folder", with([&](auto& r) { r.signature = dir_.path(); }),
         dir_.path().native() + ": is a directory"},
        {"signature malformed", with([&](auto& r) { r.signature = dir_ / "bad.sig"; }),
         "manifest signature malformed"},
        {"manifest changed", with([&](auto& r) { r.manifest = dir_ / "unsigned.json"; }),
         "manifest signature invalid"},
        {"other channel", with([&](auto& r) { r.channel = "canary"; }),
         "manifest is for channel stable, not canary"},
        {"no such target", with([&](auto& r) { r.target = "universal-apple-darwin"; }),
         "manifest 1.2.55 has no target universal-apple-darwin"},
        {"binary short", with([&](auto& r) { r.file = dir_ / "short"; }),
         fmt::format("size {} != {}", kBinary.size() - 1, kBinary.size())},
        {"binary missing", with([&](auto& r) { r.file = dir_ / "gone"; }), "read: entity not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto checked = check(c.req);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, c.error);
    }
}

TEST_F(ReleaseCheck, ManifestRefusalComesAfterTheSignature) {
    // Two version parts instead of three. The file is signed correctly, so the refusal has to come
    // from the parser.
    const std::string bad = R"({"version":"1.2","channel":"stable","targets":{}})";
    write(dir_ / "manifest.json", bad);
    write(dir_ / "manifest.json.sig", signer_.sign_manifest(bad));
    const auto checked = check(request());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, R"(manifest version "1.2" not semver)");

    // Without the right key the same file is refused for its signature first.
    const std::vector<ReleasePublicKey> none;
    // Both faults are present now. The signature must win, which shows that the content is not
    // judged before it has been verified.
    EXPECT_EQ(check_release_files(request(), none).error().message, "manifest signature invalid");
}

}  // namespace release_check_test
}  // namespace telvoro
