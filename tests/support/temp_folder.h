#pragma once

// A private folder for one test, made under the system's temporary folder and removed with
// everything in it when the object goes.

#include <filesystem>
#include <string>

namespace corvane::testing {

class TempFolder {
public:
    // A new empty folder named "{prefix}-" and eight random letters; the test fails when none
    // can be made.
    explicit TempFolder(const std::string& prefix = "corvane-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace corvane::testing
