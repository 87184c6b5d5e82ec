#include "keydlg/open_target.h"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <system_error>

namespace corvane {
namespace {

std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

}  // namespace

Status open_target(const std::string& target) {
    // The shell's "open" verb: the pilot's browser for an address, the editor of its kind for a file.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) return {};
    return fail("cannot start the shell's opener: " + std::system_category().message(static_cast<int>(result)));
}

}  // namespace corvane
