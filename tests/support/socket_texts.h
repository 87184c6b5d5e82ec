#pragma once

// What the system says of a failed socket call, as the modules report it.

#include <string>

namespace corvane::testing {

// A port that another socket holds: POSIX's words, or the text Windows has for WSAEADDRINUSE.
std::string address_in_use_text();

}  // namespace corvane::testing
