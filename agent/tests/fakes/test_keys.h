#pragma once
// Device keys for tests: a PEM key made once per test program, and writing a
// test's own key to a file.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace telvoro::testing {

// An RSA key of 1024 bits (enough for a test, quick to make) as a PEM private key.
inline const std::string& test_key_pem() {
    static const std::string pem = [] {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long len = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(len));
    }();
    return pem;
}

// Writes the key as PEM: the private key, or only its public half.
inline void write_key_pem(EVP_PKEY* key, const std::filesystem::path& path, bool public_half) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    const int written = public_half ? PEM_write_PUBKEY(file, key)
                                    : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
    ASSERT_EQ(written, 1) << path;
}

}  // namespace telvoro::testing
