#include "update/install.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "temp_folder.h"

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
        ASSERT_FALSE(folder.path().empty());
        dir = folder.path();
        plugin = dir / "lin.xpl";
        std::ofstream(plugin, std::ios::binary) << "old";
        fs::permissions(plugin, fs::perms(0750));
    }
    testing::TempFolder folder{"corvane-install"};
    fs::path dir, plugin;
};

TEST_F(InstallFolder, ReplacesKeepingModeAndTheOldFile) {
    ASSERT_TRUE(put_in_place(plugin, bytes("new")));
    EXPECT_EQ(read_file(plugin), "new");
    EXPECT_EQ(read_file(dir / "lin.xpl.old"), "old");
#if !defined(_WIN32)  // Windows has no mode bits to keep
    EXPECT_EQ(fs::status(plugin).permissions(), fs::perms(0750));
#endif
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

#if !defined(_WIN32)
// Killed at any moment, an install leaves the whole old or the whole new file. (The killed
// installer is a forked child, which Windows cannot make.)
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
#endif

#if defined(_WIN32)
fs::path program_folder() {
    wchar_t name[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, name, MAX_PATH);
    return fs::path(std::wstring(name, n)).parent_path();
}

// The running plug-in is a library the simulator has loaded, which Windows lets no one write
// over or delete, only rename: it moves aside and its name takes the new file. The copy still
// loaded cannot be replaced, so a second update in the same session fails and changes nothing.
TEST_F(InstallFolder, TheLoadedLibraryMovesAsideForTheNewFile) {
    const fs::path library = program_folder() / "update_test_library.dll";
    const fs::path loaded = dir / "win.xpl";
    fs::copy_file(library, loaded);
    const HMODULE module = LoadLibraryW(loaded.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();

    ASSERT_TRUE(put_in_place(loaded, bytes("new")));
    EXPECT_EQ(read_file(loaded), "new");
    EXPECT_EQ(read_file(dir / "win.xpl.old"), read_file(library));
    EXPECT_FALSE(fs::exists(dir / "win.xpl.new"));
    EXPECT_NE(GetProcAddress(module, "corvane_test_loaded"), nullptr);

    const Status second = put_in_place(loaded, bytes("newer"));
    EXPECT_FALSE(second);
    EXPECT_NE(second.error().find("win.xpl"), std::string::npos) << second.error();
    EXPECT_EQ(read_file(loaded), "new");
    EXPECT_EQ(read_file(dir / "win.xpl.old"), read_file(library));
    EXPECT_FALSE(fs::exists(dir / "win.xpl.new"));

    // The next start's clean-up removes the old copy once nothing has it loaded.
    FreeLibrary(module);
    cleanup(loaded);
    EXPECT_FALSE(fs::exists(dir / "win.xpl.old"));
    EXPECT_EQ(read_file(loaded), "new");
}
#endif

}  // namespace
}  // namespace corvane::update
