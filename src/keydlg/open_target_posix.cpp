/*
 * Hands the target to the desktop's opener program as one argument of a detached child process.
 */
#include "keydlg/open_target.h"

#include "keydlg/child_process.h"

namespace corvane {

const char* opener_program() {
#if defined(__APPLE__)
    return "open";
#else
    return "xdg-open";
#endif
}

Status open_target(const std::string& target) { return start_detached({opener_program(), target}); }

}  // namespace corvane
