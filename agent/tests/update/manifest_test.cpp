/*
 * Tests reading a release manifest, the rules for its file entries and the check of its detached
 * signature. Helpers assemble JSON from fragments so that a table row can spoil one detail, and
 * the exact error text shows which check refused it. The signature tests make fresh keys at run
 * time, sign a manifest with them and then vary the text, the signature or the key list.
 */
#include "update/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/text.h"
#include "update/release_signer.h"
#include "update/manifest_signature.h"

namespace telvoro {
namespace {

// Has the right shape for a digest, 64 hex digits, which is enough here because no file is hashed.
const std::string kDigest(64, 'a');

// One file entry as JSON.
std::string entry(std::string_view url = "https://dl.example/agent", std::string_view sha256 = kDigest,
                  std::string_view size = "1234") {
    // Doubled braces are fmt's escape for single ones. The size goes in without quotes, so a
    // caller can pass a quoted text or a number too big for 64 bits and have it land in the JSON
    // as is.
    return fmt::format(R"({{"url":"{}","sha256":"{}","size":{}}})", url, sha256, size);
}

// A manifest whose top-level members are `head` followed by the targets.
std::string manifest(std::string_view head, std::string_view targets) {
    // A head that is not empty must end with a comma, and the targets come without their outer
    // braces. A head of "version":"1.2.3", and no targets gives {"version":"1.2.3","targets":{}}.
    return fmt::format(R"({{{}"targets":{{{}}}}})", head, targets);
}

constexpr std::string_view kHead = R"("schema":1,"version":"1.2.55","channel":"stable",)";

TEST(ParseManifest, ReadsEveryField) {
    // The members "future" and "notes" are unknown to the reader and must be skipped without an
    // error, so that a later manifest can carry more. The first placeholder takes the 64 B's, the
    // second the whole vipd entry.
    const std::string text = fmt::format(
        R"({{"schema":1,"version":"1.2.55-rc.1","channel":"canary","issued":1700000000,"minVersion":"1.2.0",
            "future":{{"x":[1,2]}},
            "targets":{{"x86_64-unknown-linux-gnu":{{"url":"https://dl.example/a","sha256":"{}","size":77,
                "vipd":{},"vipHelper":null,"notes":"ignored"}}}}}}
        )",
        std::string(64, 'B'), entry("https://dl.example/vipd", kDigest, "5"));
    const auto parsed = parse_manifest(text);
    ASSERT_TRUE(parsed) << manifest_error_text(parsed.error());
    EXPECT_EQ(parsed->schema, 1u);
    EXPECT_EQ(parsed->version, "1.2.55-rc.1");
    EXPECT_EQ(parsed->channel, "canary");
    EXPECT_EQ(parsed->issued, 1700000000u);
    EXPECT_EQ(parsed->min_version, "1.2.0");
    // Checked before the lookup, because at() throws when the target is missing.
    ASSERT_EQ(parsed->targets.size(), 1u);
    const auto& target = parsed->targets.at("x86_64-unknown-linux-gnu");
    EXPECT_EQ(target.url, "https://dl.example/a");
    // The digest is kept as written and not folded to lower case.
    EXPECT_EQ(target.sha256, std::string(64, 'B'));
    EXPECT_EQ(target.size, 77u);
    ASSERT_TRUE(target.vipd);
    EXPECT_EQ(target.vipd->url, "https://dl.example/vipd");
    EXPECT_EQ(target.vipd->size, 5u);
    // vipHelper was null and link was absent. Both must come out as an empty companion.
    EXPECT_FALSE(target.vip_helper);
    EXPECT_FALSE(target.link);

    // Defaults: schema 1, issued 0, no minVersion; no targets at all passes.
    const auto bare = parse_manifest(R"({"version":"1.0.0","channel":"stable","targets":{}})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->schema, 1u);
    EXPECT_EQ(bare->issued, 0u);
    EXPECT_FALSE(bare->min_version);
    EXPECT_TRUE(bare->targets.empty());
}

TEST(ParseManifest, RefusalsInOrder) {
    struct Case {
        const char* what;
        std::string text;
        // Empty means that the text must parse.
        std::string error;  // the whole text, or only its start for the reader's messages
    };
    // One well-formed target named t, shared by the rows whose fault lies elsewhere.
    const std::string t = "\"t\":" + entry();
    // Doubles as a marker: a row with exactly this error is compared by its start only, since the
    // rest of the message comes from the JSON reader.
    const std::string not_json = "manifest not JSON: ";
    // The checks run in the order JSON form, schema, version, targets. The schema 2 row is also
    // wrong in version and URL but must report the schema, and the next row, wrong in both of
    // those, the version. 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past the
    // largest value that fits. Control characters in a version are escaped again in the message.
    // In the last row B is reported although b is written first, because B (0x42) sorts before b
    // (0x62).
    const Case cases[] = {
        {"good", manifest(kHead, t), ""},
        {"white space after it", manifest(kHead, t) + " \n", ""},
        {"minVersion null", manifest(R"("version":"1.2.3","channel":"c","minVersion":null,)", t), ""},
        {"upper-case digest", manifest(kHead, "\"t\":" + entry("https://x", std::string(64, 'F'))), ""},
        {"companion null", manifest(kHead, R"("t":{"url":"https://x","sha256":")" + kDigest +
                                               R"(","size":1,"vipd":null,"link":null})"),
         ""},
        {"not JSON", "manifest", not_json},
        {"text after it", manifest(kHead, t) + " {}", not_json},
        {"an array", "[]", not_json},
        {"duplicate member", manifest(R"("version":"1.2.3","version":"1.2.3","channel":"c",)", t), not_json},
        {"duplicate target", manifest(kHead, t + "," + t), not_json},
        {"duplicate member in a target",
         manifest(kHead, R"("t":{"url":"https://x","url":"https://x","sha256":")" + kDigest + R"(","size":1})"),
         not_json},
        {"no version", manifest(R"("channel":"c",)", t), not_json},
        {"no channel", manifest(R"("version":"1.2.3",)", t), not_json},
        {"no targets", R"({"version":"1.2.3","channel":"c"})", not_json},
        {"version a number", manifest(R"("version":1,"channel":"c",)", t), not_json},
        {"schema a text", manifest(R"("schema":"1","version":"1.2.3","channel":"c",)", t), not_json},
        {"schema null", manifest(R"("schema":null,"version":"1.2.3","channel":"c",)", t), not_json},
        {"schema a fraction", manifest(R"("schema":1.0,"version":"1.2.3","channel":"c",)", t), not_json},
        {"schema negative", manifest(R"("schema":-1,"version":"1.2.3","channel":"c",)", t), not_json},
        {"schema beyond 32 bits", manifest(R"("schema":4294967296,"version":"1.2.3","channel":"c",)", t), not_json},
        {"issued negative", manifest(R"("version":"1.2.3","channel":"c","issued":-5,)", t), not_json},
        {"size a text", manifest(kHead, "\"t\":" + entry("https://x", kDigest, "\"5\"")), not_json},
        {"size beyond 64 bits", manifest(kHead, "\"t\":" + entry("https://x", kDigest, "18446744073709551616")),
         not_json},
        {"target without size", manifest(kHead, R"("t":{"url":"https://x","sha256":")" + kDigest + "\"}"), not_json},
        {"companion without url",
         manifest(kHead, R"("t":{"url":"https://x","sha256":")" + kDigest + R"(","size":1,"link":{"sha256":")" +
                             kDigest + R"(","size":1}})"),
         not_json},
        {"schema 2 before version and targets",
         manifest(R"("schema":2,"version":"1.2","channel":"c",)", "\"t\":" + entry("http://x")),
         "manifest schema 2 not understood"},
        {"version before targets", manifest(R"("version":"1.2","channel":"c",)", "\"t\":" + entry("http://x")),
         R"(manifest version "1.2" not semver)"},
        {"version v1.2.3", manifest(R"("version":"v1.2.3","channel":"c",)", t),
         R"(manifest version "v1.2.3" not semver)"},
        {"version with quote and line feed", manifest(R"("version":"1\"\n\\\u001b","channel":"c",)", t),
         R"(manifest version "1\"\n\\\u{1b}" not semver)"},
        {"minVersion latest", manifest(R"("version":"1.2.3","channel":"c","minVersion":"latest",)", t),
         R"(manifest version "latest" not semver)"},
        {"size 0", manifest(kHead, "\"t\":" + entry("https://x", kDigest, "0")), "manifest target t malformed"},
        {"upper-case scheme", manifest(kHead, "\"t\":" + entry("HTTPS://x")), "manifest target t malformed"},
        {"plain http", manifest(kHead, "\"t\":" + entry("http://x")), "manifest target t malformed"},
        {"63 digits", manifest(kHead, "\"t\":" + entry("https://x", std::string(63, 'a'))),
         "manifest target t malformed"},
        {"not hex", manifest(kHead, "\"t\":" + entry("https://x", kDigest.substr(1) + 'g')),
         "manifest target t malformed"},
        {"bad companion", manifest(kHead, R"("t":{"url":"https://x","sha256":")" + kDigest +
                                               R"(","size":1,"vipHelper":)" + entry("http://x") + "}"),
         "manifest target t malformed"},
        {"first malformed by byte order",
         manifest(kHead, "\"b\":" + entry("http://x") + ",\"B\":" + entry("https://x", kDigest, "0") + "," + t),
         "manifest target B malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = parse_manifest(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << manifest_error_text(parsed.error());
            continue;
        }
        ASSERT_FALSE(parsed);
        const std::string text = manifest_error_text(parsed.error());
        if (c.error == not_json) {
            // The kind is checked besides the text, so code that branches on it is covered too.
            EXPECT_EQ(parsed.error().kind, ManifestError::Kind::NotJson) << text;
            EXPECT_TRUE(text.starts_with(not_json)) << text;
            // The reader's wording is left open, but there has to be some after the prefix.
            EXPECT_GT(text.size(), not_json.size()) << "the reader's message is missing";
        } else {
            EXPECT_EQ(text, c.error);
        }
    }
}

TEST(CheckFileEntry, Rules) {
    EXPECT_TRUE(check_file_entry("https://x", kDigest, 1));
    EXPECT_TRUE(check_file_entry("https://", "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123", 1));
    EXPECT_FALSE(check_file_entry("https://x", kDigest, 0));
    // The scheme is compared with case, unlike the hex digits.
    EXPECT_FALSE(check_file_entry("Https://x", kDigest, 1));
    EXPECT_FALSE(check_file_entry("https://x", kDigest + "a", 1));
    EXPECT_FALSE(check_file_entry("https://x", "", 1));
}

TEST(ManifestSignature, SignedMessageIsTheTagALineFeedAndTheBytes) {
    const std::string message = manifest_signed_message("{}");
    // 25 bytes of tag, 1 line feed and 2 bytes of manifest. A changed tag would make signatures
    // already issued fail.
    ASSERT_EQ(message.size(), 28u);
    EXPECT_EQ(message, "telvoro-agent-manifest-v1\n{}");
}

TEST(ManifestSignature, Table) {
    // Each signer makes its own key pair when constructed, so the two keys differ.
    const testing::ReleaseSigner signer;
    const testing::ReleaseSigner other;
    const std::string text = manifest(kHead, "\"t\":" + entry()) + "\n";
    const std::string good = signer.sign_manifest(text);
    // The same signature before base64, 64 bytes long. It lets the rows below build encodings that
    // are valid base64 but have the wrong length.
    const std::string raw = signer.sign_raw("telvoro-agent-manifest-v1\n" + text);
    // A key that is not a point: y = 2 is off the curve.
    ReleasePublicKey not_a_point{};
    not_a_point[0] = 2;
    const std::vector<ReleasePublicKey> mine{signer.public_key()};
    // The matching key comes second, so a verifier that stopped after the first key would fail
    // this row.
    const std::vector<ReleasePublicKey> second{other.public_key(), signer.public_key()};
    const std::vector<ReleasePublicKey> wrong{other.public_key()};
    const std::vector<ReleasePublicKey> broken{not_a_point};
    const std::vector<ReleasePublicKey> none{};

    std::string changed = text;
    // Replaces the final line feed by a space. The JSON still means the same, yet the signature
    // must no longer hold.
    changed.back() = ' ';  // white space counts: nothing is normalised
    // The line feed at the end of the signature has to go first, or the loop would find no '=' to
    // remove. 64 bytes encode to 88 characters, the last two of them padding, so 86 remain.
    std::string unpadded(trim(good));
    while (unpadded.ends_with('=')) unpadded.pop_back();

    using E = SignatureError;
    struct Case {
        const char* what;
        std::string manifest;
        std::string signature;
        // A reference, so the key lists above must outlive the table.
        const std::vector<ReleasePublicKey>& keys;
        std::optional<E> error;
    };
    // Malformed means that the signature text does not decode to exactly 64 bytes, Invalid that it
    // does but no key in the list confirms it. An empty list is therefore Invalid, and so is a
    // list whose one key is unusable. Blanks around the text are tolerated, a blank inside is not.
    // 63 bytes encode without any padding, so that row can fail on length alone.
    const Case cases[] = {
        {"good", text, good, mine, std::nullopt},
        {"blanks around it", text, " \t" + good + "\r\n\n", mine, std::nullopt},
        {"second key in the list", text, good, second, std::nullopt},
        {"wrong key", text, good, wrong, E::Invalid},
        {"no keys", text, good, none, E::Invalid},
        {"only key not a point", text, good, broken, E::Invalid},
        {"manifest changed", changed, good, mine, E::Invalid},
        {"empty", text, "", mine, E::Malformed},
        {"no padding", text, unpadded, mine, E::Malformed},
        {"63 bytes", text, base64_encode(raw.substr(0, 63)), mine, E::Malformed},
        {"65 bytes", text, base64_encode(raw + "x"), mine, E::Malformed},
        {"outside the alphabet", text, "-" + good.substr(1), mine, E::Malformed},
        {"blank inside", text, good.substr(0, 10) + " " + good.substr(10), mine, E::Malformed},
        {"not text", text, "\xff\xfe", mine, E::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = verify_manifest_signature(c.manifest, c.signature, c.keys);
        if (!c.error) {
            EXPECT_TRUE(result);
        } else {
            // Must stop here on a wrong success, since the next line reads the error.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        }
    }
    EXPECT_EQ(signature_error_text(E::Malformed), "signature malformed");
    EXPECT_EQ(signature_error_text(E::Invalid), "signature invalid");
}

}  // namespace
}  // namespace telvoro
