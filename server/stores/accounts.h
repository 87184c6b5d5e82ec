#pragma once

// The accounts: the keys file and the look-up of a key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::relay {

// The keys file: one "KEY callsign" per line; blank lines and lines starting with "#" are
// ignored. Keys are kept only as SHA-256 digests and compared in constant time. A callsign with
// a control character is refused: it would reach logs and every pilot's screen.
class KeyTable {
public:
    static Result<KeyTable> parse(std::string_view text);
    static Result<KeyTable> load(const std::filesystem::path& path);

    // The account index of a key, or nothing. Looks at every entry whatever matches, so the
    // time taken tells nothing about the stored keys.
    std::optional<std::size_t> find(std::string_view key) const;
    const std::string& callsign(std::size_t account) const { return entries_[account].callsign; }
    // A name of the account that stays the same across restarts and edits of the file and tells
    // nothing usable about its key: 16 hex digits of a hash of the key's digest.
    const std::string& tag(std::size_t account) const { return entries_[account].tag; }
    // The tag as a number: what names the account while the server runs, across reloads of the
    // file, where a position in the table would change.
    std::uint64_t number(std::size_t account) const { return entries_[account].number; }
    static std::string tag_of(std::uint64_t number);
    // Whether an account with this number is in the table.
    bool has_number(std::uint64_t number) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::array<unsigned char, 32> digest{};
        std::string callsign;
        std::string tag;
        std::uint64_t number = 0;
    };
    std::vector<Entry> entries_;
};

}  // namespace corvane::relay
