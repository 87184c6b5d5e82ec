#include "config/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "xplm/text.h"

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

}  // namespace

Result<std::optional<std::string>> read_text(const std::filesystem::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(errno_text(errno));
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));  // a folder ends up here too (EISDIR)
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (repair_utf8(bytes) != bytes) return fail("not UTF-8 text");
    return std::optional<std::string>(std::move(bytes));
}

Status write(const std::filesystem::path& path, std::string_view text) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd < 0) return fail(errno_text(errno));
    return write_and_close(file, text);
}

Status create_new(const std::filesystem::path& path, std::string_view text) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file.fd < 0) return fail(errno_text(errno));
    return write_and_close(file, text);
}

Status replace_private(const std::filesystem::path& path, std::string_view text) {
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    Fd file(::mkstemp(temp.data()));  // mkstemp creates the file with mode 0600
    if (file.fd < 0) return fail(errno_text(errno));
    Status status;
    if (::fchmod(file.fd, S_IRUSR | S_IWUSR) != 0) status = fail(errno_text(errno));
    if (status) status = write_all(file.fd, text);
    if (status && ::fsync(file.fd) != 0) status = fail(errno_text(errno));
    if (status) status = file.close();
    if (status && ::rename(temp.c_str(), path.c_str()) != 0) status = fail(errno_text(errno));
    if (!status) ::unlink(temp.c_str());
    return status;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        // All of them, and also on a last line without its line feed, so that a rewritten
        // file never gains a CRLF it did not have.
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

std::string_view strip_bom(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
    return text;
}

}  // namespace corvane::files
