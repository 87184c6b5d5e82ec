/*
 * Claims a randomly named folder and deletes it on destruction; after a failure path_ stays empty
 * and nothing is removed.
 */
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <random>
#include <system_error>

namespace corvane::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const char* letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::error_code ec;
    const fs::path parent = fs::temp_directory_path(ec);
    // Creating a folder fails when the name is taken, so the one made is this test's alone.
    for (int attempt = 0; !ec && attempt < 100; ++attempt) {
        std::string name = prefix + "-";
        for (int i = 0; i < 8; ++i) name += letters[random() % 36];
        // A folder that already exists gives false with ec clear, so another name is tried; a real
        // error sets ec and ends the loop.
        if (fs::create_directory(parent / name, ec)) {
            path_ = parent / name;
            fs::permissions(path_, fs::perms::owner_all, ec);
            return;
        }
    }
    ADD_FAILURE() << "cannot make a temporary folder in " << parent << ": " << ec.message();
}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace corvane::testing
