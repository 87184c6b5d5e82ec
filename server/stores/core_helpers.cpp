/*
 * Hashes bytes, and reads and replaces whole small files for the stores. File failures come back
 * as a Status or Result, while a failing hash throws, so no caller can mistake zeros for a digest.
 * The writer completes the new contents beside the target before renaming, so the old file stays
 * until then.
 */
#include "stores/core_helpers.h"

#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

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

Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // Gives each write in this process a name of its own, even for the same path. It starts at 0
    // on each run, so a leftover of that name may exist and is truncated.
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path tmp = path;
    tmp += ".tmp" + std::to_string(counter.fetch_add(1));
    std::error_code ec;
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes what is still buffered, so a full disk may show only here; the test must
        // come after it.
        out.close();
        if (!out) {
            std::filesystem::remove(tmp, ec);
            return fail("cannot write " + tmp.string());
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return fail("cannot write " + path.string() + ": " + ec.message());
    }
    return {};
}

Result<std::optional<std::string>> read_kept_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Tested before `ec`, which may be set for a missing file as well.
    if (status.type() == std::filesystem::file_type::not_found) return std::optional<std::string>();
    if (ec || status.type() != std::filesystem::file_type::regular) return fail(path.string() + " is not a file");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > max_bytes) return fail("cannot read " + path.string());
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return fail("cannot read " + path.string());
    return std::optional<std::string>(std::move(text));
}

}  // namespace corvane::relay
