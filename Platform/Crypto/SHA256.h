/*
 * Declares an incremental SHA-256 hasher that owns its state and cannot be copied, with static
 * helpers for one-shot hex digests.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

// Incremental SHA-256 (OpenSSL's libcrypto).
class SHA256 {
public:
    using Digest = std::array<uint8_t, 32>;

    SHA256();
    ~SHA256();
    SHA256(const SHA256&) = delete;
    SHA256& operator=(const SHA256&) = delete;

    // Pieces join up: "ab" then "c" hashes like "abc". A size of 0 changes nothing.
    void update(const void* data, size_t size);
    Digest finalize();

    static std::string hex(const Digest& digest);  // 64 lower-case hexadecimal characters
    static std::string hexDigest(const void* data, size_t size);
    static std::string hexDigest(const std::string& data) { return hexDigest(data.data(), data.size()); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
