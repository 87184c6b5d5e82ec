#pragma once

// The pilot key rule: "ORB-" and three groups of four upper-case letters or digits.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The pilot key a text holds, written the one normal way ("ORB-ABCD-1234-WXYZ"), or none.
// Only the text's ASCII letters and digits count, in any case: the twelve alone, or the prefix
// letters followed by the twelve, with any dashes, spaces or line breaks around or between them.
std::optional<std::string> parse_key(std::string_view text);

}  // namespace corvane
