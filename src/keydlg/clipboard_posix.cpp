#include "keydlg/clipboard.h"

#include "keydlg/child_process.h"
#include "base/text.h"

namespace corvane {
namespace {

// Far more than any key; a clipboard holding more is not read to its end.
constexpr std::size_t max_clipboard_bytes = 64 * 1024;

}  // namespace

const std::vector<std::vector<std::string>>& clipboard_tools() {
#if defined(__APPLE__)
    static const std::vector<std::vector<std::string>> tools{{"pbpaste"}};
#else
    static const std::vector<std::vector<std::string>> tools{
        {"wl-paste"}, {"xclip", "-selection", "clipboard", "-o"}, {"xsel", "--clipboard", "--output"}};
#endif
    return tools;
}

std::optional<std::string> clipboard_text(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const auto& tool : clipboard_tools()) {
        const RunResult run = run_and_capture(tool, deadline, max_clipboard_bytes);
        switch (run.outcome) {
            case RunOutcome::ok: return repair_utf8(run.output);
            case RunOutcome::timed_out:
            case RunOutcome::too_long: return std::nullopt;  // the time is spent, or it is no key
            case RunOutcome::not_found:
            case RunOutcome::not_started:
            case RunOutcome::failed: break;  // the next tool may serve
        }
    }
    return std::nullopt;
}

}  // namespace corvane
