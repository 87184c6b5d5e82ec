#pragma once

// The livery store and the update files: which names reach the data folder and how pictures
// are stored.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "livery/picture.h"
#include "base/result.h"

namespace corvane::relay {

// The picture's limit and hash are the plug-in's own definitions.
inline constexpr std::size_t max_livery_bytes = livery::max_picture_bytes;

// Exactly 32 lower-case hexadecimal digits: the only names that reach the livery folder.
inline bool valid_livery_hash(std::string_view hash) { return livery::valid_picture_hash(hash); }
// First 16 bytes of the SHA-256 of the picture as 32 lower-case hex digits.
inline std::string livery_hash(std::span<const std::uint8_t> picture) { return livery::picture_hash(picture); }
// Whether a picture of this many bytes may be stored; too_large when not.
Status check_livery_size(std::size_t bytes);
// Why an upload for this hash is refused, or success: too_large, wrong_type (not a PNG), or
// other for a hash that is bad or does not match.
Status check_livery(std::string_view hash, std::span<const std::uint8_t> picture);
std::filesystem::path livery_path(const std::filesystem::path& data_dir, std::string_view hash);
// Writes the picture under a temporary name and renames it into place.
Status store_livery(const std::filesystem::path& data_dir, std::string_view hash,
                    std::span<const std::uint8_t> picture);

// A plain file name that can only name a file inside one folder: letters, digits, ".", "-"
// and "_", not starting with ".".
bool valid_file_name(std::string_view name);

}  // namespace corvane::relay
