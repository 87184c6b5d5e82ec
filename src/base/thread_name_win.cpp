#include "base/thread_name.h"

#include <windows.h>

#include <string>

namespace corvane {

void set_thread_name(const char* name) {
    // SetThreadDescription came with Windows 10 1607: looked up, so that the plug-in still loads
    // without it (the name is then only missing from debuggers).
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    const int size = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
    if (size <= 0) return;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), size);
    set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace corvane
