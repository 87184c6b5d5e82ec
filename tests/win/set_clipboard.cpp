// set_clipboard TEXT: puts TEXT on the Windows clipboard as Unicode text, writes "ready" on a line
// of its own, and stays until its standard input closes, so that the clipboard (and, under Wine,
// the server that keeps it) outlives the reader it is set for. Exit status 1 when it cannot.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

bool put_text(const wchar_t* text) {
    const std::size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr) return false;
    std::memcpy(GlobalLock(memory), text, bytes);
    GlobalUnlock(memory);
    // Another program may hold the clipboard a moment.
    for (int attempt = 0; attempt < 100 && !OpenClipboard(nullptr); ++attempt) Sleep(10);
    const bool ok = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    CloseClipboard();
    if (!ok) GlobalFree(memory);  // the clipboard owns it once set
    return ok;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr || count != 2) {
        std::fputs("usage: set_clipboard TEXT\n", stderr);
        return 2;
    }
    if (!put_text(args[1])) {
        std::fprintf(stderr, "set_clipboard: cannot set the clipboard (error %lu)\n", GetLastError());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
