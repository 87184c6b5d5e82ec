#pragma once

// Opening a file or a web address the way the pilot's desktop does.

#include <string>

#include "base/result.h"

namespace corvane {

#if !defined(_WIN32)
// The desktop's opener: "open" on macOS, "xdg-open" elsewhere.
const char* opener_program();
#endif

// Starts the opener with the target as its one argument (no shell) and does not wait for it;
// on Windows asks the shell to open the target (ShellExecuteW). The error ("cannot start ..." or
// "... not found") is one line.
Status open_target(const std::string& target);

}  // namespace corvane
