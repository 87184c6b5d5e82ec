/*
 * Makes a path that opens but yields no data, and can free a reader stuck on it. On Windows the
 * object holds the pipe's server handles, and closing them ends the wait; elsewhere the FIFO is
 * just a name that stays in its folder after the object goes.
 */
#include "pipe_file.h"

#include <gtest/gtest.h>

#include <random>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace corvane::testing {

#if defined(_WIN32)

PipeFile::PipeFile(const std::filesystem::path&, const std::string& name)
    : path_(L"\\\\.\\pipe\\" + std::filesystem::path(name).wstring() + L"-" + std::to_wstring(std::random_device()())) {
    for (void*& instance : instances_) {
        instance = CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096,
                                    4096, 0, nullptr);
        if (instance == INVALID_HANDLE_VALUE) ADD_FAILURE() << "cannot make the pipe " << path_ << ": " << GetLastError();
    }
}

PipeFile::~PipeFile() { release_readers(); }

void PipeFile::release_readers() {
    for (void*& instance : instances_) {
        if (instance != INVALID_HANDLE_VALUE && instance != nullptr) CloseHandle(instance);
        // Lets the destructor follow an explicit release without closing a handle twice.
        instance = nullptr;
    }
}

#else

PipeFile::PipeFile(const std::filesystem::path& folder, const std::string& name) : path_(folder / name) {
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make the FIFO " << path_;
}

PipeFile::~PipeFile() = default;

void PipeFile::release_readers() {
    // A writer that opens and closes at once gives a waiting reader its end of file.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    // With no reader waiting, the non-blocking open fails at once and there is nothing to close.
    if (fd >= 0) ::close(fd);
}

#endif

}  // namespace corvane::testing
