/*
 * Tests the files kept for the tel-vipd daemon and the tel-link program: the session line, the
 * supervisor log, small private files and the signed manifest beside the binaries. The manifest
 * tests create a fresh Ed25519 key, sign a manifest with it and pass the public half to the check.
 * They then change one thing at a time, and the refusal text shows which check stopped it.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "platform/platform.h"
#include "fakes/temp_dir.h"
#include "update/manifest_signature.h"
#include "vip/kept_manifest.h"
#include "vip/vipd_files.h"

namespace telvoro::testing {
namespace {

TEST(VipdSessionLine, RoundTripAndMalformedLines) {
    // The empty first entry of the list must survive, which gives the two adjacent bars in the
    // text. Nine fields are expected in all.
    const VipdSessionLine line{"u", "d", "s", "h", {"", "choice", "network"}, "0011223344556677", "wss://b.test"};
    const std::string text = format_vipd_session_line(line);
    EXPECT_EQ(text, "u|d|s|h||choice|network|auth=0011223344556677|worker=wss://b.test");
    // Blanks around the first line and everything after it are ignored.
    EXPECT_EQ(parse_vipd_session_line("  " + text + "  \nsecond line"), line);
    for (const char* bad : {"u|d|s|h||choice|network|auth=x",                   // eight fields
                            "u|d|s|h||choice|network|auth=x|worker=y|z",       // ten fields
                            "u|d|s|h||choice|network|auth:x|worker=y", ""}) {  // "auth:" prefix, empty
        EXPECT_FALSE(parse_vipd_session_line(bad)) << bad;
    }
}

TEST(SupervisorLog, KeepsItsLast200LinesPast400) {
    TempDir dir("vipd-log");
    const auto path = dir / "virtualip-supervisor.log";
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + "\n";
    put(path, text);
    append_supervisor_log(path, "the 401st", 0);
    const std::string kept = slurp(path);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 200);
    EXPECT_TRUE(kept.starts_with("line 201\n"));
    EXPECT_TRUE(kept.ends_with("1970-01-01T00:00:00Z the 401st\n"));
}

TEST(KeptFiles, OnlyRegularFilesAreRead) {
    TempDir dir("vipd-kept");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_kept_file(dir / "fifo", 100));  // returns at once instead of waiting for a writer
    // Blanks inside the word are dropped as well as those around it, so this reads as on. A
    // missing file reads as off.
    put(dir / "peers", " o n\n");
    EXPECT_TRUE(read_peers_switch(dir / "peers"));
    EXPECT_FALSE(read_peers_switch(dir / "missing"));
    write_private_file(dir / "pid", "42\n");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "pid").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Gives each test its own directory, a "daemon bytes" program file and a new signing key. A test
// writes a manifest with keep() and looks at the outcome of check().
class KeptManifestTest : public ::testing::Test {
protected:
    void SetUp() override {
        EVP_PKEY* raw = nullptr;
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &raw);
        EVP_PKEY_CTX_free(ctx);
        // key_ takes ownership here and frees the key with the fixture; raw stays valid for the
        // call below.
        key_.reset(raw);
        // A raw Ed25519 public key is 32 bytes; the call reads len as the room available.
        std::size_t len = 32;
        EVP_PKEY_get_raw_public_key(raw, public_key_.data(), &len);
        put(exe_, "daemon bytes");
    }

    std::string sign(const std::string& manifest) {
        // The signature covers the message built from the manifest, not the bare manifest text, so
        // the test must build it with the same function as the check.
        const std::string message = manifest_signed_message(manifest);
        unsigned char sig[64];
        std::size_t len = sizeof(sig);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so no digest is named, and it signs the whole message in
        // one call.
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(md);
        return base64_encode(std::string_view(reinterpret_cast<char*>(sig), len));
    }

    // vipd_entry is pasted right after "size":5 inside the target, so it must begin with a comma
    // or be empty. Both files are rewritten together, which keeps the signature matching the
    // manifest.
    void keep(const std::string& vipd_entry) {
        const std::string manifest =
            R"({"schema":1,"version":"1.2.60","channel":"stable","issued":1,"targets":{"t-1":{"url":"https://r.test/a",)"
            R"("sha256":")" + std::string(64, 'a') + R"(","size":5)" + vipd_entry + "}}}";
        put(dir_ / "manifest.json", manifest);
        put(dir_ / "manifest.json.sig", sign(manifest));
    }

    KeptManifestResult check() {
        return check_kept_vipd_manifest(KeptManifestCheck{exe_, "t-1", std::span(&public_key_, 1), Companion::Vipd});
    }

    // dir_ must stay declared before exe_, whose initializer uses it.
    TempDir dir_{"vipd-manifest"};
    std::filesystem::path exe_ = dir_ / "tel-vipd";
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
    ReleasePublicKey public_key_{};
};

TEST_F(KeptManifestTest, NothingKeptOrUnreadable) {
    EXPECT_TRUE(std::holds_alternative<NothingKept>(check()));
    // A signature without its manifest counts as unreadable; nothing kept means that both are
    // absent.
    put(dir_ / "manifest.json.sig", "x");
    const auto result = check();
    ASSERT_TRUE(std::holds_alternative<KeptRefusal>(result));
    EXPECT_EQ(std::get<KeptRefusal>(result).text, "its kept manifest or signature is unreadable");
}

TEST_F(KeptManifestTest, ChecksTheSignatureTheEntryAndTheFile) {
    const std::string digest = sha256_hex("daemon bytes");
    // The size 12 is the length of "daemon bytes".
    keep(R"(,"vipd":{"url":"https://r.test/v","sha256":")" + digest + R"(","size":12})");
    EXPECT_TRUE(std::holds_alternative<KeptChecked>(check()));

    // The replacement has the same length, so the size still fits and the digest alone gives it
    // away.
    put(exe_, "daemon bytez");
    EXPECT_EQ(std::get<KeptRefusal>(check()).text, "it does not match its signed manifest (sha256 mismatch)");

    // The program file still has the wrong bytes, but the missing entry is reported, so the entry
    // is looked up before the file is compared.
    keep("");
    EXPECT_EQ(std::get<KeptRefusal>(check()).text, "its kept manifest names no tel-vipd for t-1");

    // This signature comes from the right key but covers another text. It is reported ahead of the
    // missing entry.
    put(dir_ / "manifest.json.sig", sign("something else"));
    EXPECT_EQ(std::get<KeptRefusal>(check()).text, "its kept manifest signature invalid");
}

TEST_F(KeptManifestTest, TelLinkRunsOnlyAsAPrivateFileMatchingItsKeptManifest) {
    const std::filesystem::path link = dir_ / "tel-link";
    const auto check_link = [&] { return check_link_program(link, std::span(&public_key_, 1)); };
    EXPECT_EQ(check_link().error().message, link.string() + " is not installed");

    put(link, "link bytes");
    // One message covers three cases: a file that is not executable (0644), one that others may
    // write (0757) and a symbolic link.
    const std::string refused = link.string() + " is a link, not executable or writable by others";
    ::chmod(link.c_str(), 0644);
    EXPECT_EQ(check_link().error().message, refused);
    ::chmod(link.c_str(), 0757);
    EXPECT_EQ(check_link().error().message, refused);
    ::chmod(link.c_str(), 0755);
    EXPECT_EQ(check_link().error().message, link.string() + " is refused (R-9): no signed manifest is kept beside it");

    // check_link_program is given no target name, so the entry has to be under this platform's
    // own. The digest of the letter a belongs to the target's main binary; tel-link is matched
    // against the inner "link" entry, whose size 10 is the length of "link bytes".
    const std::string manifest = R"({"schema":1,"version":"1.2.60","channel":"stable","issued":1,"targets":{")" +
                                 std::string(platform::release_target()) +
                                 R"(":{"url":"https://r.test/a","sha256":")" + std::string(64, 'a') +
                                 R"(","size":5,"link":{"url":"https://r.test/l","sha256":")" +
                                 sha256_hex("link bytes") + R"(","size":10}}}})";
    put(dir_ / "manifest.json", manifest);
    put(dir_ / "manifest.json.sig", sign(manifest));
    EXPECT_TRUE(check_link().has_value());

    std::filesystem::remove(link);
    // The link points at an existing file and a correctly signed manifest is still in place, so
    // being a link is enough for the refusal.
    std::filesystem::create_symlink(dir_ / "tel-vipd", link);
    EXPECT_EQ(check_link().error().message, refused);
}

}  // namespace
}  // namespace telvoro::testing
