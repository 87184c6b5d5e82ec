// Clipboard or typed text of any bytes: a key, when found, has the one normal form, and that form
// is a fixed point of the rule.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "keydlg/parse_key.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool upper_or_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> key = corvane::parse_key(text);
    if (!key) return 0;
    check(key->size() == 18 && key->starts_with("ORB-"));
    for (std::size_t i = 4; i < key->size(); ++i) {
        check(i % 5 == 3 ? (*key)[i] == '-' : upper_or_digit((*key)[i]));
    }
    check(corvane::parse_key(*key) == key);
    return 0;
}
