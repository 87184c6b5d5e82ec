/*
 * Opens the file, turns away handles that are not disk files, and appends chunks until end of file
 * or the limit. Each chunk is read straight into the grown string, which is then cut to what
 * arrived.
 */
#include "base/regular_file.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace corvane {

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    const auto system_text = [] { return std::system_category().message(static_cast<int>(GetLastError())); };
    // Full sharing lets other programs write, rename or delete the file while it is being read.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(system_text());
    struct Closer {
        HANDLE handle;
        ~Closer() { CloseHandle(handle); }
    } closer{file};
    // A named pipe or a device is never waited on.
    if (GetFileType(file) != FILE_TYPE_DISK) return fail("not a regular file", ErrorKind::wrong_type);
    std::string bytes;
    for (;;) {
        // For a limit of 100000 the rooms are 65536, 34464 and then 0, which ends the loop.
        const std::size_t room = std::min<std::size_t>(limit - bytes.size(), 65536);
        if (room == 0) break;
        const std::size_t at = bytes.size();
        bytes.resize(at + room);
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + at, static_cast<DWORD>(room), &got, nullptr)) return fail(system_text());
        // Cut after each read, so the next chunk starts right behind the last byte received.
        bytes.resize(at + got);
        if (got == 0) break;
    }
    return bytes;
}

}  // namespace corvane
