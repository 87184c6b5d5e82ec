// Manifest text of any bytes: a manifest that parses names a version of at most 32 ASCII letters,
// digits, dots and "+-_" and at least one file whose path starts with "/" and whose digest is 64 lower-case
// characters; version comparison never claims both orders at once.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_file(const std::optional<corvane::update::ManifestFile>& file) {
    if (!file) return;
    check(file->path.starts_with('/'));
    check(file->sha256.size() == 64);
    for (const char c : file->sha256) check(!(c >= 'A' && c <= 'Z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto m = corvane::update::parse_manifest(text)) {
        check(m->mac || m->lin || m->win);
        check(!m->version.empty() && m->version.size() <= corvane::update::max_version_length);
        for (const char c : m->version) {
            check(c == '.' || c == '+' || c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                  (c >= 'A' && c <= 'Z'));
        }
        check_file(m->mac);
        check_file(m->lin);
        check_file(m->win);
        check(!(corvane::update::newer(m->version, "0.6.7") && corvane::update::newer("0.6.7", m->version)));
    }
    const std::size_t half = size / 2;
    const std::string_view a = text.substr(0, half), b = text.substr(half);
    check(!(corvane::update::newer(a, b) && corvane::update::newer(b, a)));
    return 0;
}
