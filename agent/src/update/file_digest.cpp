/*
 * Hashes a file and compares it with an expected digest and size. sha256_file_hex reads the file
 * once in blocks and returns both values; verify_staged_file compares them and puts failures into
 * words, and verify_download does the same with the values of a release entry.
 */
#include "update/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"

namespace telvoro {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unexpected<Error> digest_failure() { return std::unexpected(Error{"sha256: digest failed"}); }

}  // namespace

Result<FileDigest> sha256_file_hex(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO planted at the path cannot stall the open.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(Error::from_errno(errno));
    struct stat info {};
    // Asks about the open descriptor, not the path, so the type checked belongs to the very file
    // that is read. A FIFO, which the non-blocking open lets through, is turned away here with
    // EINVAL.
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(Error::from_errno(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(Error::from_errno(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(Error::from_errno(EINVAL));

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return digest_failure();
    std::vector<char> block(kBlockSize);
    std::uint64_t size = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno(errno));
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1) return digest_failure();
        // Counted from the bytes hashed, not taken from fstat, so size and digest describe the
        // same content even if the file grows meanwhile.
        size += static_cast<std::uint64_t>(n);
    }
    Sha256Digest digest{};
    unsigned int length = 0;
    // The length must fill the whole array; a shorter digest would otherwise be returned with
    // zeros at its end.
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        return digest_failure();
    }
    return FileDigest{.sha256 = hex_lower(digest), .size = size};
}

Status verify_staged_file(const std::filesystem::path& path, std::string_view expected_sha256,
                          std::uint64_t expected_size) {
    const auto digest = sha256_file_hex(path);
    if (!digest) {
        // An errno of 0 marks a failure that did not come from the system, such as digest_failure,
        // so its own message is used. That message is viewed, not copied, and digest has to
        // outlive the formatting.
        const auto words = digest.error().sys_errno != 0 ? io_error_words(digest.error().sys_errno)
                                                         : std::string_view(digest.error().message);
        return fail(fmt::format("read: {}", words));
    }
    // Compared before the digest because it says more: a download cut off at 100 of 250 bytes
    // reports "size 100 != 250" rather than a mismatch.
    if (digest->size != expected_size) return fail(fmt::format("size {} != {}", digest->size, expected_size));
    // hex_lower yields lower case, so an expected digest written as "AB..." has to be lowered to
    // match "ab...".
    if (digest->sha256 != to_lower_ascii(expected_sha256)) return fail("sha256 mismatch");
    return {};
}

Status verify_download(const std::filesystem::path& path, const ReleaseFile& entry) {
    return verify_staged_file(path, entry.sha256, entry.size);
}

}  // namespace telvoro
