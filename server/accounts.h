#pragma once

// The accounts: the keys file and the look-up of a key.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xplm/result.h"

namespace corvane::relay {

// The keys file: one "KEY callsign" per line; blank lines and lines starting with "#" are
// ignored. Keys are kept only as SHA-256 digests and compared in constant time.
class KeyTable {
public:
    static Result<KeyTable> parse(std::string_view text);
    static Result<KeyTable> load(const std::filesystem::path& path);

    // The account index of a key, or nothing. Looks at every entry whatever matches, so the
    // time taken tells nothing about the stored keys.
    std::optional<std::size_t> find(std::string_view key) const;
    const std::string& callsign(std::size_t account) const { return entries_[account].callsign; }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::array<unsigned char, 32> digest{};
        std::string callsign;
    };
    std::vector<Entry> entries_;
};

}  // namespace corvane::relay
