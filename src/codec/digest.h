#pragma once
// SHA-1 content hashes, written as 40 lower-case hexadecimal characters.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace lks {

class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(Sha1&&) noexcept;
    Sha1& operator=(Sha1&&) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // Finishes the digest; the object may not be updated afterwards.
    std::string hexDigest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha1Hex(std::string_view data);

// Streams the file through SHA-1 in fixed-size pieces (constant memory).
// Throws std::system_error when the file cannot be opened or read.
std::string sha1FileHex(const std::filesystem::path& path);

} // namespace lks
