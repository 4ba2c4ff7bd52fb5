/*
 * Computes SHA-1 hashes through OpenSSL's EVP interface, with Impl owning the digest context and
 * freeing it on destruction. Callers feed bytes with update() and then call hexDigest() once,
 * which finishes the digest and writes each byte as two lower-case hex characters.
 */
#include "codec/digest.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

namespace lks {

struct Sha1::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

// A failed start throws, and since impl_ is already built, its destructor frees any context that
// was made.
Sha1::Sha1() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("Cannot start a SHA-1 digest");
    }
}

Sha1::~Sha1() = default;
Sha1::Sha1(Sha1&&) noexcept = default;
Sha1& Sha1::operator=(Sha1&&) noexcept = default;

void Sha1::update(const void* data, std::size_t size) {
    if (size != 0) {
        EVP_DigestUpdate(impl_->ctx, data, size);
    }
}

std::string Sha1::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first, so the byte 0xA7 becomes "a7".
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    return text;
}

std::string sha1Hex(std::string_view data) {
    Sha1 sha;
    sha.update(data);
    return sha.hexDigest();
}

std::string sha1FileHex(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // When opening fails without setting errno, ENOENT is reported.
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
    }
    Sha1 sha;
    std::vector<char> buffer(1 << 20);
    // The read at end of file sets failbit but leaves gcount() at the bytes it got, so a short
    // last piece is still hashed. bad() then tells a read error apart from a plain end.
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        sha.update(buffer.data(), static_cast<std::size_t>(file.gcount()));
    }
    if (file.bad()) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(), path.string());
    }
    return sha.hexDigest();
}

} // namespace lks
