// The app's self-update against fake curl and fake macOS programs: each
// check of the new bundle refuses on its own, and a good bundle is swapped in.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "fakes/temp_dir.h"
#include "machost/app_update.h"
#include "machost/bundle.h"
#include "machost/fake_mac_tools.h"

namespace telvoro::machost {
namespace {

namespace fs = std::filesystem;

// Runs the app's update check with the outside world faked: a callback stands for curl, and small
// shell scripts stand for the macOS tools that unpack, verify and inspect a bundle. check first
// serves the manifest, then writes the download, after which the scripts decide whether the new
// bundle passes. A marker file that only the unpacked bundle has shows whether the running one was
// replaced. The remaining tests cover the saved update state, version parsing and the restart
// script, and need no download.
constexpr std::string_view kBase = "https://dl.example/mac/automation/";
// This is no real archive. The fake ditto never reads it, so only its SHA-256 matters.
const std::string kZip = "zip bytes";

// Holds one fake body for each tool, so a row can spoil a single tool and keep the others good.
// The error is compared whole, which shows that the intended check refused and not an earlier one.
struct Case {
    const char* name;
    std::string codesign;  // the fake's body
    std::string spctl;
    std::string plistbuddy;
    std::string error;  // empty: installed
};

std::string manifest(std::string_view version, std::string_view url, std::string_view sha) {
    // Doubled braces are how fmt writes a literal brace. The values are not JSON-escaped, so they
    // must not contain quotes or backslashes.
    return fmt::format(R"({{"version": "{}", "url": "{}", "sha256": "{}"}})", version, url, sha);
}

class AppUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        running_ = dir_ / "Applications" / kAppBundleName;
        // The running bundle starts without the marker, so finding one later proves a swap.
        fs::create_directories(running_ / "Contents/MacOS");
        fs::create_directories(support_);
        // ditto -x -k zip folder: unpacks a bundle; ditto src dst: copies.
        tools_.put("ditto", "if [ \"$1\" = -x ]; then mkdir -p \"$4/Telvoro Automation.app/Contents\"; "
                            "echo new > \"$4/Telvoro Automation.app/Contents/marker\"; else cp -R \"$1\" \"$2\"; fi");
        // The --verify call succeeds silently, and any other call prints the signing details. They
        // go to stderr, where the real codesign writes them too, so the host has to read that
        // stream.
        good_codesign_ = "case \"$1\" in --verify) exit 0;; esac; "
                         "echo 'Authority=Developer ID Application: Maker (T3LV0R0A1B)' >&2; "
                         "echo 'TeamIdentifier=T3LV0R0A1B' >&2";
        good_spctl_ = "echo 'accepted' >&2; echo 'source=Notarized Developer ID' >&2";
        // The second argument is the query. One that ends in "Identifier" gets the bundle id, any
        // other the version 1.3.0, which must equal the manifest's.
        good_plist_ = "case \"$2\" in *Identifier) echo com.ostrelin.pelworth.ruzurazad;; *) echo 1.3.0;; esac";
    }

    UpdateCheck check(std::string manifest_text) {
        AppUpdateSettings settings;
        settings.download_base = std::string(kBase);
        // One callback serves both requests and tells them apart by the curl config: without an
        // output entry the manifest is returned as text, with one the zip is written to the named
        // file.
        settings.curl = [manifest_text, this](std::string_view config) -> Result<CurlRun> {
            ++curl_runs_;
            CurlRun run;
            run.status.code = 0;
            const auto output = config.find("output = \"");
            if (output == std::string_view::npos) {
                run.out = manifest_text;
                return run;
            }
            // The searched text, from "output" to the opening quote, is 10 characters long, so the
            // path starts right after it and runs to the next quote.
            const auto start = output + 10;
            // The stream is a temporary that closes at the end of this statement, so the file is
            // complete before the host hashes it.
            std::ofstream(std::string(config.substr(start, config.find('"', start) - start))) << kZip;
            return run;
        };
        return check_app_update(running_, dir_ / "home", support_, settings);
    }

    // dir_ has to be declared before tools_ and support_, whose initialisers use it.
    testing::TempDir dir_{"app-update"};
    testing::FakeMacTools tools_{dir_ / "tools"};
    fs::path running_;
    fs::path support_ = dir_ / "support";
    std::string good_codesign_, good_spctl_, good_plist_;
    int curl_runs_ = 0;
};

TEST_F(AppUpdate, EachCheckOfTheNewBundleRefusesOnItsOwn) {
    const std::string sha = sha256_hex(kZip);
    const std::string url = std::string(kBase) + "TelvoroAutomation-1.3.0.zip";
    // Two rows share the notarization error for different reasons: in one the source line is wrong
    // although spctl exits with 0, in the other the line is right but the exit code is 3. Both the
    // text and the exit code have to agree.
    const std::vector<Case> cases = {
        {"good", good_codesign_, good_spctl_, good_plist_, ""},
        {"bad signature", "exit 1", good_spctl_, good_plist_, "the signature is not valid"},
        {"other team", "case \"$1\" in --verify) exit 0;; esac; echo 'TeamIdentifier=OTHER12345' >&2", good_spctl_,
         good_plist_, "signed by team 'OTHER12345', not T3LV0R0A1B"},
        {"no developer id", "case \"$1\" in --verify) exit 0;; esac; echo 'TeamIdentifier=T3LV0R0A1B' >&2",
         good_spctl_, good_plist_, "not signed with a Developer ID Application certificate"},
        {"not notarized", good_codesign_, "echo 'source=Developer ID' >&2", good_plist_, "not notarized"},
        {"spctl refuses", good_codesign_, "echo 'source=Notarized Developer ID'; exit 3", good_plist_, "not notarized"},
        {"other bundle id", good_codesign_, good_spctl_, "echo com.other", "not Telvoro Automation"},
        {"other version", good_codesign_, good_spctl_,
         "case \"$2\" in *Identifier) echo com.ostrelin.pelworth.ruzurazad;; *) echo 1.2.99;; esac",
         "the bundle says version 1.2.99, the manifest 1.3.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The good row comes first and leaves a swapped-in bundle with its marker. Without this
        // the refused rows after it would seem to have installed something.
        fs::remove_all(running_ / "Contents/marker");
        tools_.put("codesign", c.codesign);
        tools_.put("spctl", c.spctl);
        tools_.put("PlistBuddy", c.plistbuddy);
        const UpdateCheck result = check(manifest("1.3.0", url, sha));
        EXPECT_EQ(result.error.value_or(""), c.error);
        EXPECT_EQ(result.installed.has_value(), c.error.empty());
        EXPECT_EQ(fs::exists(running_ / "Contents/marker"), c.error.empty());
        // The work folder has to be gone after a refusal as well as after an install.
        EXPECT_FALSE(fs::exists(support_ / "update-download"));
    }
}

TEST_F(AppUpdate, TheManifestIsCheckedBeforeAnyDownload) {
    const std::string sha = sha256_hex(kZip);
    const std::string good = std::string(kBase) + "a.zip";
    // Only the host name differs from the permitted base, so a check of the path alone would let
    // this through.
    EXPECT_NE(check(manifest("1.3.0", "https://evil.example/mac/automation/a.zip", sha)).error.value_or("").find(
                  "is not on https://dl.example/mac/automation/"),
              std::string::npos);
    // This URL does start with the base, but "../" climbs out of it, so a prefix comparison is not
    // enough.
    EXPECT_TRUE(check(manifest("1.3.0", std::string(kBase) + "../x.zip", sha)).error);
    EXPECT_EQ(check(manifest("1.3", good, sha)).error, "manifest: no version");
    EXPECT_EQ(check(manifest("1.3.0", good, "abc")).error, "manifest: no sha256");
    EXPECT_EQ(check("not json").error, "manifest: not JSON");
    // Five checks made five runs, one manifest each. An attempted download would have added a
    // sixth.
    EXPECT_EQ(curl_runs_, 5);  // the manifests only

    // The running version and lower ones do nothing; a wrong digest is refused.
    EXPECT_FALSE(check(manifest("1.2.54", good, sha)).error);
    // As text "1.2.9" sorts after "1.2.54", so the parts have to be compared as numbers, where 9
    // is below 54.
    EXPECT_FALSE(check(manifest("1.2.9", good, sha)).installed);
    // 64 times "a" has the form of a digest and passes the manifest check, so the refusal comes
    // from hashing the downloaded file.
    EXPECT_EQ(check(manifest("2.0.0", good, std::string(64, 'a'))).error,
              "the download's sha256 is not the published one");
}

// Saving "x" at 100 and again at 200 keeps failingSince at 100 while lastCheck moves to 200. A
// different error starts a new period at 300, and a save without an error clears both fields.
TEST_F(AppUpdate, TheFailingSinceTimeKeepsTheFirstOfTheSameError) {
    save_host_update_state(support_, 100, "x");
    save_host_update_state(support_, 200, "x");
    auto state = parse_json(*read_file(support_ / "update.json"));
    EXPECT_EQ((*state)["failingSince"], 100);
    EXPECT_EQ((*state)["lastCheck"], 200);
    save_host_update_state(support_, 300, "y");
    EXPECT_EQ((*parse_json(*read_file(support_ / "update.json")))["failingSince"], 300);
    save_host_update_state(support_, 400, std::nullopt);
    state = parse_json(*read_file(support_ / "update.json"));
    EXPECT_TRUE((*state)["failingSince"].is_null());
    EXPECT_TRUE((*state)["error"].is_null());
}

TEST(AppUpdateText, VersionsAndTheRestartScriptQuoteEveryPath) {
    // Outer blanks and a suffix after the third number are ignored, but three numeric parts are
    // required.
    EXPECT_EQ(parse_three_part_version(" 1.3.0-beta "), (ThreePartVersion{1, 3, 0}));
    EXPECT_FALSE(parse_three_part_version("1.3"));
    EXPECT_FALSE(parse_three_part_version("1.x.0"));
    // The plist path contains a quote and both paths contain spaces. Inside single quotes the
    // shell needs x's written as x'\''s, and the C++ literal doubles that backslash. The old job
    // is booted out before the bootstrap, which would fail while it was still loaded, and open
    // runs only if there is no plist or the bootstrap fails.
    const std::string script = restart_script(501, "/Users/a b/Library/LaunchAgents/x's.plist", "/Apps/T A.app");
    EXPECT_EQ(script,
              "sleep 2; /bin/launchctl bootout gui/501/com.ostrelin.pelworth.ruzurazad 2>/dev/null; "
              "if [ -f '/Users/a b/Library/LaunchAgents/x'\\''s.plist' ] && /bin/launchctl bootstrap gui/501 "
              "'/Users/a b/Library/LaunchAgents/x'\\''s.plist'; then exit 0; fi; /usr/bin/open -n '/Apps/T A.app'");
}

}  // namespace
}  // namespace telvoro::machost
