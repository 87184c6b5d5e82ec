/*
 * Reduces a text to its upper-cased ASCII letters and digits, judges those by count and prefix
 * alone, then writes the key in its dashed form.
 */
#include "keydlg/parse_key.h"

namespace corvane {
namespace {

constexpr std::string_view prefix_letters = "ORB";
constexpr std::size_t key_chars = 12;
constexpr std::size_t group_chars = 4;

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::string> parse_key(std::string_view text) {
    std::string chars;
    for (char c : text) {
        if (is_ascii_alnum(c)) chars.push_back(ascii_upper(c));
        // a clipboard may hold a whole page: anything this long is no key anyway
        if (chars.size() > prefix_letters.size() + key_chars) return std::nullopt;
    }
    // "orb-abcd 1234 wxyz" gives 15 characters and loses its first three. Twelve characters that
    // happen to begin with ORB are kept whole, since the prefix is dropped only at length 15.
    if (chars.size() == prefix_letters.size() + key_chars && chars.starts_with(prefix_letters)) {
        chars.erase(0, prefix_letters.size());
    }
    if (chars.size() != key_chars) return std::nullopt;
    std::string key = "ORB";
    for (std::size_t group = 0; group < key_chars; group += group_chars) {
        key += '-';
        key.append(chars, group, group_chars);
    }
    return key;
}

}  // namespace corvane
