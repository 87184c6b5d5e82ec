#pragma once

// The effect objects' shared texture: a small RGBA picture in four bands, as PNG file bytes.

#include <cstdint>
#include <span>
#include <vector>

namespace corvane::weapons {

inline constexpr int texture_width = 128;
inline constexpr int texture_height = 32;

// Row-major RGBA pixels of the texture: smoke, fire, missile body, exhaust flame, 32 columns each.
std::vector<std::uint8_t> effects_pixels();

// The texture as a PNG file.
std::vector<std::uint8_t> effects_texture();

// A PNG file of 8-bit RGBA pixels, its image data in stored (uncompressed) deflate blocks.
std::vector<std::uint8_t> encode_png_rgba(int width, int height, std::span<const std::uint8_t> rgba);

// Standard CRC-32 (as in PNG chunks) and Adler-32 (as in zlib streams).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

}  // namespace corvane::weapons
