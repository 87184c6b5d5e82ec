/*
 * Opens first, checks the type on the open descriptor, then reads until end of file or the limit.
 * The size from fstat only sets the first buffer; what read returns decides the result's length.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace corvane {

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    const auto system_text = [] { return std::system_category().message(errno); };
    // Non-blocking open: a FIFO in the file's place must not hold the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(system_text());
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asked of the descriptor, not the path, so the file checked is the file read even if the name
    // is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return fail(system_text());
    if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::wrong_type);
    std::string bytes;
    bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), limit));
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() >= limit) break;
            // Also reached when the size was right: with 40 bytes and a limit of 100, the buffer
            // grows to 100, read returns 0, and the result is cut back to 40.
            bytes.resize(std::min(limit, bytes.size() + 65536));  // the file grew since fstat
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_text());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace corvane
