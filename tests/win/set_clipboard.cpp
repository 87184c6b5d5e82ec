// set_clipboard TEXT: puts TEXT on the Windows clipboard as Unicode text, writes "ready" on a line
// of its own, and stays until its standard input closes, so that the clipboard (and, under Wine,
// the server that keeps it) outlives the reader it is set for. Exit status 1 when it cannot.

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "clipboard_win.h"

int main() {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr || count != 2) {
        std::fputs("usage: set_clipboard TEXT\n", stderr);
        return 2;
    }
    if (!corvane::testing::put_clipboard_text(args[1])) {
        std::fprintf(stderr, "set_clipboard: cannot set the clipboard (error %lu)\n", GetLastError());
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}
