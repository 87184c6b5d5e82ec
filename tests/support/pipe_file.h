#pragma once

// A name that opens like a file but is a pipe nobody writes to: a reader that waited for its
// data would wait for ever. A FIFO in the given folder on POSIX; on Windows, where pipes live
// in a namespace of their own, a named pipe "\\.\pipe\{name}-{random number}" with a few
// instances listening, each taking one opener.

#include <filesystem>
#include <string>

namespace corvane::testing {

class PipeFile {
public:
    // The test fails when the pipe cannot be made.
    PipeFile(const std::filesystem::path& folder, const std::string& name);
    ~PipeFile();
    PipeFile(const PipeFile&) = delete;
    PipeFile& operator=(const PipeFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Ends the wait of a reader that blocked on the pipe all the same.
    void release_readers();

private:
    std::filesystem::path path_;
#if defined(_WIN32)
    static constexpr int instance_count = 4;
    void* instances_[instance_count] = {};
#endif
};

}  // namespace corvane::testing
