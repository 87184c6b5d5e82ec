#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace corvane::update {

namespace {

std::filesystem::path with_suffix(const std::filesystem::path& plugin, const char* suffix) {
    std::filesystem::path p = plugin;
    p += suffix;
    return p;
}

// The system's text for errno, safe to call from any thread (strerror is not).
Error system_error(const std::string& what) {
    return fail(what + ": " + std::generic_category().message(errno));
}

// Writes every byte and flushes it to the disk before returning.
Status write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return system_error(path.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const Error error = system_error(path.string());
            ::close(fd);
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    // The permission bits of the old file, whatever the process's umask made of `mode`.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        const Error error = system_error(path.string());
        ::close(fd);
        return error;
    }
    if (::close(fd) != 0) return system_error(path.string());
    return {};
}

// Makes a finished rename in `folder` survive a power cut.
void flush_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Status put_in_place(const std::filesystem::path& plugin, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path fresh = with_suffix(plugin, ".new");
    const std::filesystem::path old = with_suffix(plugin, ".old");

    struct stat current {};
    const mode_t mode = ::stat(plugin.c_str(), &current) == 0 ? (current.st_mode & 07777) : 0755;

    if (Status written = write_file(fresh, bytes, mode); !written) {
        ::unlink(fresh.c_str());
        return written;
    }
    // Keep the old file under a second name; where the file system has no hard links the rename
    // below still replaces the plug-in in one step, only without the copy kept.
    ::unlink(old.c_str());
    if (::link(plugin.c_str(), old.c_str()) != 0 && errno != ENOENT && errno != EPERM && errno != ENOTSUP &&
        errno != EXDEV) {
        const Error error = system_error(old.string());
        ::unlink(fresh.c_str());
        return error;
    }
    if (::rename(fresh.c_str(), plugin.c_str()) != 0) {
        const Error error = system_error(plugin.string());
        ::unlink(fresh.c_str());
        return error;
    }
    flush_folder(plugin.parent_path());
    return {};
}

void cleanup(const std::filesystem::path& plugin) {
    ::unlink(with_suffix(plugin, ".old").c_str());
    ::unlink(with_suffix(plugin, ".new").c_str());
}

}  // namespace corvane::update
