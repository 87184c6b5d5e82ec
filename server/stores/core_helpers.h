#pragma once

// Small helpers the relay's core files share; not part of its interface.

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "base/text.h"

namespace corvane::relay {

std::array<unsigned char, 32> sha256(std::span<const std::uint8_t> data);

// Writes the bytes under a temporary name beside `path` ("NAME.tmpN") and renames that into
// place, so that a reader finds the old file or the new one, whole.
Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The text of a file the relay keeps in its data folder; none when there is no such file. Fails
// when it is something other than a regular file, is larger than `max_bytes` or does not read.
Result<std::optional<std::string>> read_kept_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

template <class T>
bool parse_uint(std::string_view text, T& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace corvane::relay
