/*
 * Checks a picture sent under a hash and writes it to the data folder under that hash.
 * check_livery() judges the contents while store_livery() looks at the hash alone, so the check
 * has to come first. The file name is built from the hash, which is why storing tests its form
 * before making a path.
 */
#include "stores/livery_store.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "stores/core_helpers.h"

namespace corvane::relay {

Status check_livery_size(std::size_t bytes) {
    if (bytes > max_livery_bytes) {
        return fail("picture larger than " + std::to_string(max_livery_bytes) + " bytes", ErrorKind::too_large);
    }
    return {};
}

Status check_livery(std::string_view hash, std::span<const std::uint8_t> picture) {
    static constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!valid_livery_hash(hash)) return fail("bad hash");
    if (Status size = check_livery_size(picture.size()); !size) return size;
    // The length is tested first, since std::equal would read past the end of a shorter picture.
    if (picture.size() < sizeof png_signature ||
        !std::equal(std::begin(png_signature), std::end(png_signature), picture.begin())) {
        return fail("not a PNG", ErrorKind::wrong_type);
    }
    // Last, because it goes through the whole picture; a wrong size or type is refused before that
    // work.
    if (livery_hash(picture) != hash) return fail("hash does not match the picture");
    return {};
}

std::filesystem::path livery_path(const std::filesystem::path& data_dir, std::string_view hash) {
    // Puts the hash into the path as it stands, so it expects one that valid_livery_hash()
    // accepts.
    return data_dir / "liveries" / (std::string(hash) + ".png");
}

Status store_livery(const std::filesystem::path& data_dir, std::string_view hash,
                    std::span<const std::uint8_t> picture) {
    if (!valid_livery_hash(hash)) return fail("bad hash");
    const std::filesystem::path final_path = livery_path(data_dir, hash);
    std::error_code ec;
    std::filesystem::create_directories(final_path.parent_path(), ec);
    if (ec) return fail("cannot store the picture: " + ec.message());
    if (Status st = replace_file(final_path, picture); !st.ok()) return fail("cannot store the picture: " + st.error());
    return {};
}

bool valid_file_name(std::string_view name) {
    // Refusing a leading dot rules out "." and ".."; with no slash among the characters below, a
    // name stays within one folder.
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_';
    });
}

}  // namespace corvane::relay
