/*
 * Splits the process's wide command line and converts the arguments after the program name to
 * UTF-8, with the narrow argv as fallback when the split fails.
 */
#include <windows.h>
#include <shellapi.h>

#include "arguments.h"

namespace simhost {

namespace {

std::string utf8_text(const wchar_t* text) {
    // The size includes the terminating NUL, so 1 means empty text and 0 a failed conversion.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminating NUL
    return out;
}

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return {argv + 1, argv + argc};
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) out.push_back(utf8_text(wide[i]));
    LocalFree(wide);
    return out;
}

}  // namespace simhost
