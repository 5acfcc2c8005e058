/*
 * Computes SHA-256 through one OpenSSL digest context, which the constructor readies, update feeds
 * and finalize reads out; hexDigest runs that whole sequence on a temporary object.
 */
#include "Platform/Crypto/SHA256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform {

struct SHA256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

SHA256::SHA256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context has to be freed
        // here.
        if (impl_->ctx) EVP_MD_CTX_free(impl_->ctx);
        throw std::runtime_error("SHA-256 is not available");
    }
}

SHA256::~SHA256() {
    EVP_MD_CTX_free(impl_->ctx);
}

void SHA256::update(const void* data, size_t size) {
    if (size == 0) return;
    if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

SHA256::Digest SHA256::finalize() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("SHA-256 finalisation failed");
    }
    // A finalised context takes no more data until it is initialised again; this lets the same
    // object hash another message.
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
    return digest;
}

std::string SHA256::hex(const Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : digest) {
        // High four bits first: 0xA7 gives "a", then "7".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string SHA256::hexDigest(const void* data, size_t size) {
    SHA256 sha;
    sha.update(data, size);
    return hex(sha.finalize());
}

}  // namespace platform
