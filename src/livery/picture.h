#pragma once

// The livery picture as the plug-in and the livery store both judge it: its size limits, PNG
// signature and hash.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::livery {

inline constexpr std::size_t min_picture_bytes = 4;
inline constexpr std::size_t max_picture_bytes = 1'500'000;
inline constexpr std::string_view not_a_png_text = "not a PNG up to 1.5 MB";

// At least 4 and at most 1 500 000 bytes, starting with the PNG signature's first four bytes.
bool acceptable_picture(std::span<const std::uint8_t> picture);

// The first 16 bytes of the picture's SHA-256, as 32 lower-case hexadecimal digits.
std::string picture_hash(std::span<const std::uint8_t> picture);

// Exactly 32 lower-case hexadecimal digits.
bool valid_picture_hash(std::string_view hash);

}  // namespace corvane::livery
