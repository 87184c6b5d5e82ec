/*
 * Computes a small RGBA picture from formulas and wraps it as a PNG without needing a compressor.
 * effects_pixels shades the bands by distance from their centres, encode_png_rgba puts a filter
 * byte before each row, zlib_stored packs the rows into stored blocks, and put_chunk frames each
 * part with its length and checksum. The only state kept between calls is the CRC table.
 */
#include "weapons/texture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace corvane::weapons {
namespace {

constexpr std::size_t stored_block_max = 65535;  // RFC 1951 3.2.4

// Clamping comes first so that the cast cannot wrap: 1.2 gives 255, and 0.5 gives 127.5, which
// rounds to 128.
std::uint8_t channel(float fraction) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(fraction, 0.0f, 1.0f) * 255.0f));
}

// f falls from nearly 1 at a band's centre to 0 at its rim. Smoke and fire fade out with it
// through alpha; the other two bands ignore it and stay opaque.
std::array<float, 4> band_colour(int band, float f) {
    switch (band) {
        case 0: return {237 / 255.0f, 237 / 255.0f, 237 / 255.0f, 0.6f * std::pow(f, 1.3f)};  // smoke
        case 1: return {1.0f, 0.55f + 0.4f * f, 0.15f + 0.3f * f, std::pow(f, 0.8f)};        // fire
        case 2: return {158 / 255.0f, 161 / 255.0f, 168 / 255.0f, 1.0f};                     // missile body
        default: return {1.0f, 184 / 255.0f, 64 / 255.0f, 1.0f};                              // exhaust
    }
}

void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data) {
    put_u32_be(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t type_at = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers type and data but not the length, so type_at is taken after the length is
    // written.
    put_u32_be(out, crc32(std::span(out).subspan(type_at)));
}

// A zlib stream (RFC 1950) of stored deflate blocks (RFC 1951 3.2.4).
std::vector<std::uint8_t> zlib_stored(std::span<const std::uint8_t> raw) {
    std::vector<std::uint8_t> out{0x78, 0x01};
    std::size_t at = 0;
    // The body runs once even for empty input, because the stream needs a final block; that block
    // then has length 0.
    do {
        const std::size_t length = std::min(stored_block_max, raw.size() - at);
        const bool last = at + length == raw.size();
        out.push_back(last ? 1 : 0);
        const auto len = static_cast<std::uint16_t>(length);
        const auto nlen = static_cast<std::uint16_t>(~len);
        // The length and its complement go low byte first, unlike the big-endian Adler-32 that
        // ends the stream.
        out.insert(out.end(), {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                               static_cast<std::uint8_t>(nlen), static_cast<std::uint8_t>(nlen >> 8)});
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                   raw.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    } while (at < raw.size());
    put_u32_be(out, adler32(raw));
    return out;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Inverting on entry and again on return lets an earlier result be passed as `crc` to continue
    // over further bytes.
    crc = ~crc;
    for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
    constexpr std::uint32_t mod = 65521;
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : bytes) {
        // Reducing at each byte keeps both sums below 65521, so neither overflows and each fits
        // its 16-bit half.
        a = (a + byte) % mod;
        b = (b + a) % mod;
    }
    return (b << 16) | a;
}

std::vector<std::uint8_t> effects_pixels() {
    std::vector<std::uint8_t> pixels;
    pixels.reserve(std::size_t{texture_width} * texture_height * 4);
    for (int r = 0; r < texture_height; ++r) {
        for (int j = 0; j < texture_width; ++j) {
            const float x = static_cast<float>(j % 32) + 0.5f - 16.0f;
            const float y = static_cast<float>(r) + 0.5f - 16.0f;
            // The factor is 1/16, the band's radius. A corner pixel lies about 21.9 away and would
            // give -0.37; the floor at 0 keeps std::pow from returning NaN for it.
            const float f = std::max(0.0f, 1.0f - std::sqrt(x * x + y * y) * 0.0625f);
            for (float c : band_colour(j / 32, f)) pixels.push_back(channel(c));
        }
    }
    return pixels;
}

// `rgba` must hold at least width * height * 4 bytes, since subspan does not check its range.
std::vector<std::uint8_t> encode_png_rgba(int width, int height, std::span<const std::uint8_t> rgba) {
    const auto row_bytes = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> raw;
    raw.reserve((row_bytes + 1) * static_cast<std::size_t>(height));
    for (std::size_t r = 0; r < static_cast<std::size_t>(height); ++r) {
        raw.push_back(0);  // filter type None
        const auto row = rgba.subspan(r * row_bytes, row_bytes);
        raw.insert(raw.end(), row.begin(), row.end());
    }

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    put_u32_be(header, static_cast<std::uint32_t>(width));
    put_u32_be(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", {});
    return png;
}

std::vector<std::uint8_t> effects_texture() {
    return encode_png_rgba(texture_width, texture_height, effects_pixels());
}

}  // namespace corvane::weapons
