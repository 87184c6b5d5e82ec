#include "update/install.h"

#include <windows.h>

#include <string>
#include <system_error>

#include "base/file_name.h"

namespace corvane::update {

namespace {

std::filesystem::path with_suffix(const std::filesystem::path& plugin, const char* suffix) {
    std::filesystem::path p = plugin;
    p += suffix;
    return p;
}

Error system_error(const std::filesystem::path& path) {
    return fail(utf8_name(path) + ": " + std::system_category().message(static_cast<int>(GetLastError())));
}

// Writes every byte and flushes it to the disk before returning.
Status write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return system_error(path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = bytes.size() - done;
        const DWORD chunk = left > (1u << 20) ? (1u << 20) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            const Error error = system_error(path);
            CloseHandle(file);
            return error;
        }
        done += written;
    }
    if (!FlushFileBuffers(file)) {
        const Error error = system_error(path);
        CloseHandle(file);
        return error;
    }
    if (!CloseHandle(file)) return system_error(path);
    return {};
}

bool move(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

// Windows lets no one write over or delete a library that a process has loaded, but lets it be
// renamed: the running plug-in moves aside to "{plugin}.old" first, and the new file takes its
// name. Between the two renames the plug-in's path is empty for a moment; a failure of the second
// puts the old file back.
Status put_in_place(const std::filesystem::path& plugin, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path fresh = with_suffix(plugin, ".new");
    const std::filesystem::path old = with_suffix(plugin, ".old");

    if (Status written = write_file(fresh, bytes); !written) {
        DeleteFileW(fresh.c_str());
        return written;
    }
    // An older "{plugin}.old" goes first. One that this process still has loaded (a second update
    // in one session) cannot go, and the rename below then fails with the system's text.
    DeleteFileW(old.c_str());
    const bool had_plugin = GetFileAttributesW(plugin.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (had_plugin && !move(plugin, old)) {
        const Error error = system_error(old);
        DeleteFileW(fresh.c_str());
        return error;
    }
    if (!move(fresh, plugin)) {
        const Error error = system_error(plugin);
        if (had_plugin) move(old, plugin);
        DeleteFileW(fresh.c_str());
        return error;
    }
    return {};
}

void cleanup(const std::filesystem::path& plugin) {
    DeleteFileW(with_suffix(plugin, ".old").c_str());
    DeleteFileW(with_suffix(plugin, ".new").c_str());
}

}  // namespace corvane::update
