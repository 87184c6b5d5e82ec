/*
 * Keeps one pilot key as a "key=" line in a per-user folder. Reading and saving both get the
 * folder from profile_folder, so they agree on the place, and a saved key comes back through the
 * same prefix.
 */
#include "config/key_store.h"

#include <cstdlib>
#include <system_error>

#include "base/file_name.h"
#include "config/text_file.h"
#include "base/text.h"

namespace corvane {
namespace {

constexpr std::string_view key_file_name = "xp-corvane.txt";
constexpr std::string_view key_prefix = "key=";

}  // namespace

std::optional<std::filesystem::path> profile_folder() {
#if defined(_WIN32)
    // The user's roaming application data, as Windows programs keep their settings.
    const wchar_t* app_data = _wgetenv(L"APPDATA");
    // An empty value would otherwise give the relative path "Orbalan", which depends on the
    // working directory.
    if (app_data == nullptr || *app_data == L'\0') return std::nullopt;
    return std::filesystem::path(app_data) / "Orbalan";
#else
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return path_from_utf8(home) / "Library" / "Application Support" / "Orbalan";
#endif
}

std::optional<std::string> profile_key() {
    const auto folder = profile_folder();
    if (!folder) return std::nullopt;
    const auto text = files::read_text(*folder / key_file_name);
    // A read error and a missing file both count as no key; the error text is dropped.
    if (!text.ok() || !text.value()) return std::nullopt;
    for (const std::string_view line : files::split_lines(files::strip_bom(*text.value()))) {
        if (!line.starts_with(key_prefix)) continue;
        const std::string_view key = trim(line.substr(key_prefix.size()));
        // The first "key=" line decides: an empty one ends the search even if a later line holds a
        // key.
        if (key.empty()) return std::nullopt;
        return std::string(key);
    }
    return std::nullopt;
}

Status save_profile_key(std::string_view key) {
    // The reader works line by line, so a key with a break would come back cut short.
    if (key.find_first_of("\r\n") != std::string_view::npos) return fail("line break in key");
    const auto folder = profile_folder();
    if (!folder) return fail("no profile folder");
    std::error_code ec;
    // Must come before the write, whose temporary file is made in this folder; an existing folder
    // is no error.
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail(ec.message());
    std::string text(key_prefix);
    text.append(key).append("\n");
    return files::replace_private(*folder / key_file_name, text);
}

}  // namespace corvane
