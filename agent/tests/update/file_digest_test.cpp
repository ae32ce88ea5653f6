/*
 * Tests hashing a file from disk and checking a staged file against an expected digest and size.
 * Inputs are written into a temporary folder, and results are compared with a known digest, with
 * the in-memory hash or with the exact error text.
 */
#include "update/file_digest.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include <gtest/gtest.h>

#include "base/crypto.h"

#include "fakes/temp_dir.h"

namespace telvoro {
namespace file_digest_test {

using testing::TempDir;

constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Binary mode keeps the bytes as given, and the temporary stream is closed at the end of the
// statement, so the file is complete before a test reads it.
void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Sha256File, DigestAndLength) {
    TempDir dir("sha256-file");
    write(dir / "abc", "abc");
    const auto digest = sha256_file_hex(dir / "abc");
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(digest->sha256, kAbcDigest);
    EXPECT_EQ(digest->size, 3u);

    // More than one 64 KiB block, with a tail.
    const std::string big(3 * 65536 + 5, 'z');
    // 196613 bytes: three full blocks and a tail of 5. The expected digest comes from hashing the
    // same string in memory.
    write(dir / "big", big);
    const auto big_digest = sha256_file_hex(dir / "big");
    ASSERT_TRUE(big_digest);
    EXPECT_EQ(big_digest->sha256, sha256_hex(big));
    EXPECT_EQ(big_digest->size, big.size());
}

TEST(VerifyStagedFile, Outcomes) {
    TempDir dir("staged-file");
    write(dir / "abc", "abc");
    write(dir / "ab", "ab");
    // Nobody opens the writing end, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string upper_digest(kAbcDigest);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* what;
        std::filesystem::path path;
        std::string sha256;
        std::uint64_t size;
        std::string error;  // empty for success
    };
    // Size is judged before content: "ab" against size 3 is wrong in both respects but reports the
    // size. With size 2 expected it gets as far as the digest.
    const Case cases[] = {
        {"exact", dir / "abc", std::string(kAbcDigest), 3, ""},
        {"upper-case digest", dir / "abc", upper_digest, 3, ""},
        {"one byte short", dir / "ab", std::string(kAbcDigest), 3, "size 2 != 3"},
        {"other bytes", dir / "ab", std::string(kAbcDigest), 2, "sha256 mismatch"},
        {"missing", dir / "none", std::string(kAbcDigest), 3, "read: entity not found"},
        {"a folder", dir.path(), std::string(kAbcDigest), 3, "read: is a directory"},
        // A pipe in its place is refused at once instead of waiting for a writer.
        {"a pipe", dir / "fifo", std::string(kAbcDigest), 3, "read: invalid input parameter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = verify_staged_file(c.path, c.sha256, c.size);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the check fails, so error() is not
            // called on a success.
            EXPECT_TRUE(result) << result.error().message;
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        }
    }
    // Same file and expectations as the first row, now handed over as a manifest entry. The two
    // results must match those of verify_staged_file.
    const ReleaseFile entry{.url = "https://x", .sha256 = std::string(kAbcDigest), .size = 3};
    EXPECT_TRUE(verify_download(dir / "abc", entry));
    EXPECT_EQ(verify_download(dir / "ab", entry).error().message, "size 2 != 3");
}

}  // namespace file_digest_test
}  // namespace telvoro
