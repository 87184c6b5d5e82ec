// Feeds arbitrary bytes to the relay's configuration file reader. Besides not crashing: every
// argument it gives is an option the command line knows, followed by a value where the option
// takes one, so the command line's parser sees only what it could have been given by hand.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto lines = corvane::relay::config_file_lines(text);
    if (!lines.ok()) return 0;
    std::vector<std::string_view> views;
    for (const auto& line : *lines) {
        views.push_back(line.flag);
        if (!line.value.empty()) views.push_back(line.value);
    }
    // A value never reads as an unknown option, and nothing is refused as unknown.
    auto options = corvane::relay::parse_args(views);
    if (!options.ok() && options.error().starts_with("unknown option")) std::abort();
    return 0;
}
