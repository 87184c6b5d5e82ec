#include "keydlg/clipboard.h"

#include <windows.h>

#include <cwchar>
#include <thread>

#include "base/text.h"

namespace corvane {
namespace {

// Far more than any key; a clipboard holding more is not one.
constexpr std::size_t max_clipboard_chars = 64 * 1024;

// The text of an open clipboard; none when it holds no text or too much.
std::optional<std::string> open_clipboard_text() {
    const HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) return std::nullopt;
    const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (text == nullptr) return std::nullopt;
    // The block's size bounds the text even when another program left out its final NUL.
    const std::size_t room = GlobalSize(data) / sizeof(wchar_t);
    const std::size_t length = wcsnlen(text, room < max_clipboard_chars + 1 ? room : max_clipboard_chars + 1);
    std::optional<std::string> result;
    if (length <= max_clipboard_chars) {
        const int wide = static_cast<int>(length);
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, wide, nullptr, 0, nullptr, nullptr);
        std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
        if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, wide, bytes.data(), size, nullptr, nullptr);
        result = repair_utf8(bytes);
    }
    GlobalUnlock(data);
    return result;
}

}  // namespace

std::optional<std::string> clipboard_text(std::chrono::milliseconds bound) {
    // Another program may hold the clipboard open for a moment: try again until the bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!OpenClipboard(nullptr)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::optional<std::string> text = open_clipboard_text();
    CloseClipboard();
    return text;
}

}  // namespace corvane
