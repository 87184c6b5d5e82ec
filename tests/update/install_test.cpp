#include "update/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace corvane::update {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct InstallFolder : ::testing::Test {
    void SetUp() override {
        dir = fs::temp_directory_path() / ("corvane-install-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        plugin = dir / "lin.xpl";
        std::ofstream(plugin, std::ios::binary) << "old";
        fs::permissions(plugin, fs::perms(0750));
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir, plugin;
};

TEST_F(InstallFolder, ReplacesKeepingModeAndTheOldFile) {
    ASSERT_TRUE(put_in_place(plugin, bytes("new")));
    EXPECT_EQ(read_file(plugin), "new");
    EXPECT_EQ(read_file(dir / "lin.xpl.old"), "old");
    EXPECT_EQ(fs::status(plugin).permissions(), fs::perms(0750));
    EXPECT_FALSE(fs::exists(dir / "lin.xpl.new"));

    // A second install in the same folder replaces the kept copy.
    ASSERT_TRUE(put_in_place(plugin, bytes("newer")));
    EXPECT_EQ(read_file(plugin), "newer");
    EXPECT_EQ(read_file(dir / "lin.xpl.old"), "new");
}

TEST_F(InstallFolder, AFailedWriteLeavesThePlugIn) {
    fs::create_directory(dir / "lin.xpl.new");  // cannot be opened as a file
    const Status s = put_in_place(plugin, bytes("new"));
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("lin.xpl.new"), std::string::npos) << s.error();
    EXPECT_EQ(read_file(plugin), "old");
    fs::remove(dir / "lin.xpl.new");
    cleanup(plugin);  // with nothing to remove
    EXPECT_EQ(read_file(plugin), "old");
}

// Killed at any moment, an install leaves the whole old or the whole new file.
TEST_F(InstallFolder, AKillAtAnyMomentLeavesAWholeFile) {
    const std::string old_text(2 << 20, 'o');
    const std::string new_text(2 << 20, 'n');
    std::ofstream(plugin, std::ios::binary | std::ios::trunc) << old_text;
    for (int round = 0; round < 12; ++round) {
        std::fflush(nullptr);  // the child must not carry a copy of unwritten output
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                (void)put_in_place(plugin, bytes(new_text));
                (void)put_in_place(plugin, bytes(old_text));
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1500 + 2700 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const std::string now = read_file(plugin);
        ASSERT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size() << " bytes";
        cleanup(plugin);
    }
}

}  // namespace
}  // namespace corvane::update
