#include "config/text_file.h"

#include <windows.h>

#include <random>
#include <system_error>

#include "base/text.h"

namespace corvane::files {
namespace {

std::string error_text(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

// Closes the handle when it goes out of scope.
struct File {
    HANDLE handle = INVALID_HANDLE_VALUE;
    explicit File(HANDLE h) : handle(h) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
    bool valid() const { return handle != INVALID_HANDLE_VALUE; }
    Status close() {
        const HANDLE h = handle;
        handle = INVALID_HANDLE_VALUE;
        if (!CloseHandle(h)) return fail(error_text(GetLastError()));
        return {};
    }
};

// Other programs may read, rename or delete the file while it is open, as they may on POSIX.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE create_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    return CreateFileW(path.c_str(), access, share_all, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

Status write_all(const File& file, std::string_view text) {
    while (!text.empty()) {
        const DWORD chunk = text.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(text.size());
        DWORD written = 0;
        if (!WriteFile(file.handle, text.data(), chunk, &written, nullptr)) return fail(error_text(GetLastError()));
        text.remove_prefix(written);
    }
    return {};
}

// Writes a new file beside `path` that nobody else has open (".{name}.{random}"), flushes it to
// the disk and moves it over `path`. The folders we write in (the user's profile, the plug-in's
// folder) carry the access rights of their owner, which a new file inherits: Windows has no
// per-file mode to keep or take away here.
Status replace_file(const std::filesystem::path& path, std::string_view text) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::filesystem::path name =
            path.parent_path() / (L"." + path.filename().wstring() + L"." + std::to_wstring(random()));
        File file(create_file(name, GENERIC_WRITE, CREATE_NEW));
        if (!file.valid()) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return fail(error_text(GetLastError()));
        }
        Status status = write_all(file, text);
        if (status && !FlushFileBuffers(file.handle)) status = fail(error_text(GetLastError()));
        if (status) status = file.close();
        if (status && !MoveFileExW(name.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            status = fail(error_text(GetLastError()));
        }
        if (!status) DeleteFileW(name.c_str());
        return status;
    }
    return fail(error_text(ERROR_FILE_EXISTS));
}

}  // namespace

Result<std::optional<std::string>> read_text(const std::filesystem::path& path) {
    File file(create_file(path, GENERIC_READ, OPEN_EXISTING));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
        // A folder cannot be opened as a file at all; say what it is rather than "Access denied".
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return fail("not a regular file");
        }
        return fail(error_text(error));
    }
    // A pipe or a device is never waited on.
    if (GetFileType(file.handle) != FILE_TYPE_DISK) return fail("not a regular file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.handle, &size)) return fail(error_text(GetLastError()));
    if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > max_text_file) return fail(too_large());
    std::string bytes;
    char buffer[8192];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.handle, buffer, sizeof buffer, &got, nullptr)) return fail(error_text(GetLastError()));
        if (got == 0) break;
        bytes.append(buffer, got);
        if (bytes.size() > max_text_file) return fail(too_large());  // it grew while we read
    }
    if (repair_utf8(bytes) != bytes) return fail("not UTF-8 text");
    return std::optional<std::string>(std::move(bytes));
}

Status create_new(const std::filesystem::path& path, std::string_view text) {
    File file(create_file(path, GENERIC_WRITE, CREATE_NEW));
    if (!file.valid()) return fail(error_text(GetLastError()));
    if (auto s = write_all(file, text); !s) return s;
    return file.close();
}

Status replace_private(const std::filesystem::path& path, std::string_view text) { return replace_file(path, text); }

Status replace(const std::filesystem::path& path, std::string_view text, bool) {
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        target = std::filesystem::weakly_canonical(path, ec);
        if (ec) return fail(ec.message());
    }
    return replace_file(target, text);
}

std::string_view native_line_end() { return "\r\n"; }

}  // namespace corvane::files
