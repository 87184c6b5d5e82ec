/*
 * Reads the line-based update manifest and compares dotted version numbers. Each line is split
 * into tokens at white space, and its first word and token count decide whether it sets the
 * version, fills one platform's file slot or is passed over. The tokens are views into the
 * caller's text, so whatever the manifest keeps is copied into strings. Comparison works on lists
 * of numbers and is independent of parsing. Nothing here keeps state between calls.
 */
#include "update/manifest.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/text.h"

namespace corvane::update {

namespace {

// Unicode white space in UTF-8 (the manifest is repaired UTF-8): its length at `i`, or 0.
std::size_t space_length(std::string_view s, std::size_t i) {
    // The cast matters because plain char may be signed, and bytes such as 0xC2 would then compare
    // as negative. The caller must pass an `i` inside the string.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && i + 2 < s.size() && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && i + 2 < s.size()) {
        const unsigned char b1 = byte(i + 1), b2 = byte(i + 2);
        if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
        if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    }
    if (c == 0xE3 && i + 2 < s.size() && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    bool in_token = false;
    while (i < line.size()) {
        const std::size_t space = space_length(line, i);
        if (space > 0) {
            if (in_token) out.push_back(line.substr(start, i - start));
            in_token = false;
            i += space;
        } else {
            if (!in_token) start = i;
            in_token = true;
            // Stepping one byte at a time through a multi-byte character is harmless: continuation
            // bytes are 0x80 to 0xBF, so none matches a lead byte tested in space_length.
            ++i;
        }
    }
    if (in_token) out.push_back(line.substr(start));
    return out;
}

std::optional<std::uint64_t> read_size(std::string_view token) {
    // from_chars takes no leading plus sign, so one is dropped here: "+120" reads as 120, while
    // "++120" does not read.
    if (token.starts_with('+')) token.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The whole token must be digits that fit 64 bits; "12k", "-5" and a lone "+" give nothing.
    if (token.empty() || ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

// Dotted parts of ASCII letters, digits and "+-_": a part that is not a number counts as 0 when
// versions are compared, so "0.x.9" is 0.0.9; nothing that could change a log line or the panel.
bool plain_version(std::string_view version) {
    return !version.empty() && version.size() <= max_version_length &&
           std::all_of(version.begin(), version.end(), [](char c) {
               return c == '.' || c == '+' || c == '-' || c == '_' || (c >= '0' && c <= '9') ||
                      (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

std::uint32_t version_part(std::string_view part) {
    part = trim(part);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Text, an empty part, trailing characters ("8-rc1") and a number beyond 32 bits all count as
    // 0.
    if (ec != std::errc() || end != part.data() + part.size()) return 0;
    return value;
}

// The result has at least one part: "1.2." gives 1, 2, 0 and an empty string gives a single 0.
std::vector<std::uint32_t> version_parts(std::string_view version) {
    std::vector<std::uint32_t> parts;
    while (true) {
        const std::size_t dot = version.find('.');
        parts.push_back(version_part(version.substr(0, dot)));
        if (dot == std::string_view::npos) return parts;
        version.remove_prefix(dot + 1);
    }
}

}  // namespace

// The choice is made at compile time and must agree with platform_word, which names the same
// platform in messages. The reference lives only as long as the manifest.
const std::optional<ManifestFile>& Manifest::own_file() const {
#if defined(__APPLE__)
    return mac;
#elif defined(_WIN32)
    return win;
#else
    return lin;
#endif
}

std::string_view platform_word() {
#if defined(__APPLE__)
    return "mac";
#elif defined(_WIN32)
    return "win";
#else
    return "lin";
#endif
}

std::optional<Manifest> parse_manifest(std::string_view text) {
    Manifest manifest;
    bool have_version = false;
    while (!text.empty()) {
        std::string_view line = take_line(text);
        if (line.ends_with('\r')) line.remove_suffix(1);

        const std::vector<std::string_view> t = tokens(line);
        if (t.size() == 2 && t[0] == "version") {
            if (plain_version(t[1])) {
                // A later valid version line replaces an earlier one; an unusable one leaves the
                // earlier value standing.
                manifest.version = std::string(t[1]);
                have_version = true;
            }
            continue;
        }
        std::optional<ManifestFile>* slot = t.empty()        ? nullptr
                                            : t[0] == "mac" ? &manifest.mac
                                            : t[0] == "lin" ? &manifest.lin
                                            : t[0] == "win" ? &manifest.win
                                                            : nullptr;
        // The count is tested first, so the indexing after it stays in range. An accepted line has
        // the form: platform word, path, size, digest.
        if (t.size() != 4 || slot == nullptr || !t[1].starts_with('/') || t[3].size() != 64) continue;
        const std::optional<std::uint64_t> size = read_size(t[2]);
        if (!size) return std::nullopt;  // a file line with a broken size spoils the whole manifest
        // The digest is lowered because it is later compared as text with the lower-case output of
        // sha256_hex. With two lines for one platform the last wins.
        ManifestFile file{std::string(t[1]), *size, ascii_lower(t[3])};
        *slot = std::move(file);
    }
    if (!have_version || (!manifest.mac && !manifest.lin && !manifest.win)) return std::nullopt;
    return manifest;
}

bool newer(std::string_view candidate, std::string_view current) {
    const std::vector<std::uint32_t> a = version_parts(candidate);
    const std::vector<std::uint32_t> b = version_parts(current);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return a[i] > b[i];
    // When all shared parts are equal the longer version is newer: "1.2.0" beats "1.2", but not
    // the reverse. Parts compare as numbers, so "0.10.0" beats "0.9.9".
    return a.size() > b.size();
}

}  // namespace corvane::update
