// The clipboard reader and the opener against stand-in tools on PATH: the order the tools are
// tried in, the bound on a tool that hangs, one argument without a shell, and no zombie left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "keydlg/child_process.h"
#include "keydlg/clipboard.h"
#include "keydlg/open_target.h"
#include "environment.h"
#include "temp_folder.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True when this process has a child that ended and was never reaped (or any child at all).
bool has_children() {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    return !(pid < 0 && errno == ECHILD);
}

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        dir = folder.path();
        // Only our stand-ins and the basic commands they use; never the machine's real tools.
        path.emplace("PATH", (dir.string() + ":/nonexistent").c_str());
    }

    void tool(const std::string& name, const std::string& body) {
        const fs::path file = dir / name;
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(file, fs::perms::owner_all);
    }

    testing::TempFolder folder{"corvane-tools"};
    fs::path dir;
    std::optional<testing::EnvironmentGuard> path;  // the tests set PATH again; the old one comes back
};

TEST_F(Tools, TheFirstToolThatSucceedsGivesTheClipboard) {
#if defined(__APPLE__)
    GTEST_SKIP() << "one clipboard tool on macOS";
#endif
    // wl-paste fails (no Wayland), xclip answers, xsel is never asked
    tool("wl-paste", "echo wayland; exit 1");
    tool("xclip", "[ \"$*\" = '-selection clipboard -o' ] || exit 3; printf '  orb-ab12-cd34-ef56\\n\\377'");
    tool("xsel", "echo xsel");
    EXPECT_EQ(clipboard_text(), "  orb-ab12-cd34-ef56\n\xEF\xBF\xBD");

    fs::remove(dir / "xclip");
    tool("xsel", "[ \"$*\" = '--clipboard --output' ] || exit 3; printf from-xsel");
    EXPECT_EQ(clipboard_text(), "from-xsel");
    EXPECT_FALSE(has_children());
}

TEST_F(Tools, NoToolOrOnlyFailingOnesIsAnEmptyClipboard) {
    EXPECT_EQ(clipboard_text(), std::nullopt);
    for (const auto& t : clipboard_tools()) tool(t[0], "echo partial; exit 1");
    EXPECT_EQ(clipboard_text(), std::nullopt);
    EXPECT_FALSE(has_children());
}

TEST_F(Tools, AHangingToolCostsAtMostTheBoundAndIsKilledAndReaped) {
    const fs::path pid_file = dir / "pid";
    // It says something first, then hangs with its output still open.
    tool(clipboard_tools().front()[0], "echo $$ > '" + pid_file.string() + "'; printf ORB-; exec sleep 30");
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);  // for sleep
    const auto start = Clock::now();
    EXPECT_EQ(clipboard_text(std::chrono::milliseconds(300)), std::nullopt);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));  // the tool would have taken 30 s
    EXPECT_GE(took, std::chrono::milliseconds(300));

    const pid_t pid = std::stoi(read_file(pid_file));
    EXPECT_NE(::kill(pid, 0), 0) << "the hung tool still exists (a zombie or alive)";
    EXPECT_FALSE(has_children());
}

TEST_F(Tools, ATextBeyondTheLimitIsNotRead) {
    tool("big", "head -c 100000 /dev/zero | tr '\\0' a");
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
    const RunResult run = run_and_capture({"big"}, Clock::now() + std::chrono::seconds(5), 1000);
    EXPECT_EQ(run.outcome, RunOutcome::too_long);
    EXPECT_TRUE(run.output.empty());
    const RunResult small = run_and_capture({"big"}, Clock::now() + std::chrono::seconds(5), 200000);
    EXPECT_EQ(small.outcome, RunOutcome::ok);
    EXPECT_TRUE(small.output == std::string(100000, 'a')) << small.output.size() << " bytes";
    EXPECT_FALSE(has_children());
}

TEST_F(Tools, TheOpenerGetsTheTargetAsOneArgumentAndIsNotLeftAsAZombie) {
    const fs::path args = dir / "args";
    // One line per argument, so a split or a shell's reading of the target would show.
    tool(opener_program(), "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args.string() + ".tmp'; mv '" +
                               args.string() + ".tmp' '" + args.string() + "'");
    ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
    const std::string target = "/tmp/My Settings/xp-corvane.ini; rm -rf $HOME `id` 'x'";
    ASSERT_TRUE(open_target(target).ok());
    for (int k = 0; k < 500 && !fs::exists(args); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(args), target + "\n");
    EXPECT_FALSE(has_children());
}

TEST_F(Tools, AMissingOpenerIsAnError) {
    const Status opened = open_target("https://example.invalid/");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), std::string(opener_program()) + " not found");

    // A file that is there but cannot be run.
    std::ofstream(dir / opener_program()) << "#!/bin/sh\n";
    EXPECT_FALSE(open_target("x").ok());
    EXPECT_FALSE(has_children());
}

}  // namespace
}  // namespace corvane
