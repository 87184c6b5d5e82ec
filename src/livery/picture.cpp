/*
 * Judges a livery picture by size and leading bytes, and names it by a shortened SHA-256 in
 * hexadecimal that valid_picture_hash can check.
 */
#include "livery/picture.h"

#include <openssl/evp.h>

#include <array>

namespace corvane::livery {

bool acceptable_picture(std::span<const std::uint8_t> picture) {
    static constexpr std::array<std::uint8_t, 4> png_start{0x89, 0x50, 0x4E, 0x47};
    // The size test comes first because equal reads four bytes without checking the picture's end.
    return picture.size() >= min_picture_bytes && picture.size() <= max_picture_bytes &&
           std::equal(png_start.begin(), png_start.end(), picture.begin());
}

std::string picture_hash(std::span<const std::uint8_t> picture) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A failed digest gives an empty string, which valid_picture_hash rejects.
    if (EVP_Digest(picture.data(), picture.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length < 16)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        // High half first: the byte 0xA3 becomes "a3", so 16 bytes give 32 digits.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

bool valid_picture_hash(std::string_view hash) {
    if (hash.size() != 32) return false;
    for (char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace corvane::livery
