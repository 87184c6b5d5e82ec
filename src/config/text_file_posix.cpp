#include "config/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <system_error>

#include "base/text.h"

namespace corvane::files {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Closes the descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now and reports a failure of close (which may be a delayed write error).
    Status close() {
        const int f = fd;
        fd = -1;
        if (::close(f) != 0) return fail(errno_text(errno));
        return {};
    }
};

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status write_and_close(Fd& file, std::string_view text) {
    if (auto s = write_all(file.fd, text); !s) return s;
    return file.close();
}

// A new file beside `path` that nobody else has open: ".{name}.{random}"; its descriptor is
// put in `file`.
Result<std::string> create_temporary(const std::filesystem::path& path, mode_t create_mode, Fd& file) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char suffix[16];
        const auto end = std::to_chars(suffix, suffix + sizeof suffix, random(), 36).ptr;
        std::string name =
            (path.parent_path() / ("." + path.filename().string() + "." + std::string(suffix, end))).string();
        file.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (file.fd >= 0) return name;
        if (errno != EEXIST) return fail(errno_text(errno));
    }
    return fail(errno_text(EEXIST));
}

// Writes a temporary file, gives it `mode` (none: the usual mode of a new file), flushes it
// to the disk and renames it over `path`.
Status replace_with_mode(const std::filesystem::path& path, std::string_view text, std::optional<mode_t> mode) {
    // Created private whenever it will end up private, so the text is never readable by others.
    const bool private_mode = mode && (*mode & (S_IRWXG | S_IRWXO)) == 0;
    Fd file(-1);
    auto name = create_temporary(path, private_mode ? S_IRUSR | S_IWUSR : 0666, file);
    if (!name) return fail(name.error());
    Status status;
    if (mode && ::fchmod(file.fd, *mode) != 0) status = fail(errno_text(errno));
    if (status) status = write_all(file.fd, text);
    if (status && ::fsync(file.fd) != 0) status = fail(errno_text(errno));
    if (status) status = file.close();
    if (status && ::rename(name->c_str(), path.c_str()) != 0) status = fail(errno_text(errno));
    if (!status) ::unlink(name->c_str());
    return status;
}

}  // namespace

Result<std::optional<std::string>> read_text(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever.
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(errno_text(errno));
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return fail(errno_text(errno));
    if (!S_ISREG(info.st_mode)) return fail("not a regular file");
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > max_text_file) return fail(too_large());
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > max_text_file) return fail(too_large());  // it grew while we read
    }
    if (repair_utf8(bytes) != bytes) return fail("not UTF-8 text");
    return std::optional<std::string>(std::move(bytes));
}

Status create_new(const std::filesystem::path& path, std::string_view text) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.fd < 0) return fail(errno_text(errno));
    return write_and_close(file, text);
}

Status replace_private(const std::filesystem::path& path, std::string_view text) {
    return replace_with_mode(path, text, S_IRUSR | S_IWUSR);
}

Status replace(const std::filesystem::path& path, std::string_view text, bool owner_only) {
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        target = std::filesystem::weakly_canonical(path, ec);
        if (ec) return fail(ec.message());
    }
    struct stat old {};
    std::optional<mode_t> mode;
    if (::stat(target.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fail(errno_text(errno));
    }
    if (owner_only) mode = mode.value_or(S_IRUSR | S_IWUSR) & S_IRWXU;
    return replace_with_mode(target, text, mode);
}

std::string_view native_line_end() { return "\n"; }

}  // namespace corvane::files
