#pragma once

// The update manifest "/plugin/latest.txt": the newest version and the plug-in file of each
// platform, and how versions compare.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::update {

// One platform's plug-in file on the service.
struct ManifestFile {
    std::string path;     // absolute path on the service, starts with "/"
    std::uint64_t size = 0;  // bytes
    std::string sha256;   // 64 hexadecimal characters, lower case
};

// Characters of a version: more than any real one has, few enough to show in one line.
inline constexpr std::size_t max_version_length = 32;

struct Manifest {
    std::string version;  // dotted ASCII letters, digits and "+-_", e.g. "0.6.8"; at most max_version_length
    std::optional<ManifestFile> mac;
    std::optional<ManifestFile> lin;
    std::optional<ManifestFile> win;

    // The file for the platform this plug-in was built for, if the manifest names one.
    const std::optional<ManifestFile>& own_file() const;
};

// The manifest line word of this platform: "mac", "lin" or "win".
std::string_view platform_word();

// The manifest, or nothing when it lacks a version line or a file line, or when a file line's
// size does not read. Lines of other shapes are ignored, so newer manifests stay readable; so is
// a version line whose version holds other characters than ASCII letters, digits, dots and "+-_"
// or is longer than max_version_length: it is shown to the pilot and logged.
std::optional<Manifest> parse_manifest(std::string_view text);

// True when `candidate` is a newer version than `current`.
bool newer(std::string_view candidate, std::string_view current);

}  // namespace corvane::update
