/*
 * Replaces what the system clipboard holds with Unicode text or with nothing, trying for about a
 * second to open it first.
 */
#include "clipboard_win.h"

#include <windows.h>

#include <cstring>

namespace corvane::testing {
namespace {

// Another program may hold the clipboard a moment.
bool open_clipboard() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (OpenClipboard(nullptr)) return true;
        Sleep(10);
    }
    return false;
}

}  // namespace

bool put_clipboard_text(std::wstring_view text) {
    // The extra character is the final NUL, which GMEM_ZEROINIT supplies: "ab" takes 6 bytes, of
    // which 4 are copied.
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    // The clipboard takes only movable memory.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    if (memory == nullptr) return false;
    std::memcpy(GlobalLock(memory), text.data(), text.size() * sizeof(wchar_t));
    GlobalUnlock(memory);
    if (!open_clipboard()) {
        GlobalFree(memory);
        return false;
    }
    const bool ok = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    CloseClipboard();
    if (!ok) GlobalFree(memory);  // the clipboard owns it once set
    return ok;
}

bool empty_clipboard() {
    if (!open_clipboard()) return false;
    const bool ok = EmptyClipboard();
    CloseClipboard();
    return ok;
}

}  // namespace corvane::testing
