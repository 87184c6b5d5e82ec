#pragma once

#include <string_view>

namespace corvane::online {

// Request lines are built from the caller's values; a line break or other control character in
// one of them would let it add headers of its own, so such values are refused.
inline bool safe_in_request(std::string_view text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

}  // namespace corvane::online
