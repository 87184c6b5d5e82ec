/*
 * Hashes bytes with OpenSSL's one-call digest, and throws if that fails or gives another length,
 * so a caller never receives the zeroed array as a digest.
 */
#include "core_helpers.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace corvane::relay {

std::array<unsigned char, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size()) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    return out;
}

}  // namespace corvane::relay
