// Settings file reads and writes, and the pilot key kept in the profile.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/text_file.h"
#include "config/key_store.h"
#include "environment.h"
#include "pipe_file.h"
#include "temp_folder.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvironmentGuard;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << p;
}

#if !defined(_WIN32)
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777u;
}
#endif

// Where the profile folder lies below the user's folder.
#if defined(_WIN32)
const fs::path profile_below_home = "Orbalan";
#else
const fs::path profile_below_home = fs::path("Library") / "Application Support" / "Orbalan";
#endif

// A fresh folder per test; the user's folder points into it so the real profile is never read
// or written.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        dir_ = folder_.path();
        home_ = dir_ / "home";
        fs::create_directory(home_);
        home_guard_.emplace(testing::profile_variable(), home_.string().c_str());
    }
    void TearDown() override {
        home_guard_.reset();
        std::error_code ec;
        fs::permissions(dir_ / "locked", fs::perms::owner_all, ec);
    }
    fs::path key_file() const { return home_ / profile_below_home / "xp-corvane.txt"; }
    void write_key_file(const std::string& bytes) {
        fs::create_directories(key_file().parent_path());
        write_bytes(key_file(), bytes);
    }

    testing::TempFolder folder_{"corvane-config"};
    fs::path dir_;
    fs::path home_;
    std::optional<EnvironmentGuard> home_guard_;
};

// --- save_key ---

TEST_F(FilesTest, SaveKeyRewritesOnlyTheFirstMatchingLine) {
    struct Case {
        const char* before;
        const char* name;
        const char* value;
        const char* after;
    };
    const Case cases[] = {
        {"# key = x\nkey = a # old\nonline = 1\nKey = b\n", "key", "NEW", "# key = x\nkey = NEW\nonline = 1\nKey = b\n"},
        {"online = 1", "key", "K", "online = 1\nkey = K\n"},
        // A CRLF file (the Windows template, Notepad) stays one.
        {"a = 1\r\nkey = x\r\n\r\nb = 2\r\n", "key", "K", "a = 1\r\nkey = K\r\n\r\nb = 2\r\n"},
        {"a = 1\r\r\nb = 2\r", "key", "K", "a = 1\r\nb = 2\r\nkey = K\r\n"},
        {"a = 1\nb = 2\r\n", "key", "K", "a = 1\nb = 2\nkey = K\n"},
        {"", "port", "5", "port = 5\n"},
        {"\xEF\xBB\xBF" "online = 0\n", "online", "1", "\xEF\xBB\xBF" "online = 1\n"},
        {"  ONLINE=0\n# trailing\n\n", "online", "1", "online = 1\n# trailing\n\n"},
    };
    const fs::path ini = dir_ / "xp-corvane.ini";
    for (const auto& tc : cases) {
        write_bytes(ini, tc.before);
        const Status s = Config::save_key(ini, tc.name, tc.value);
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(read_bytes(ini), tc.after) << "before: " << tc.before;
    }
}

TEST_F(FilesTest, SaveKeyCreatesAMissingFileAndLoadReadsItBack) {
    const fs::path ini = dir_ / "new.ini";
    ASSERT_TRUE(Config::save_key(ini, "flight_number", "AFL123").ok());
    EXPECT_EQ(read_bytes(ini), "flight_number = AFL123\n");
    ASSERT_TRUE(Config::save_key(ini, "online", "0").ok());
    const Config c = Config::load(ini);
    EXPECT_EQ(c.flight_number, "AFL123");
    EXPECT_FALSE(c.online);
}

TEST_F(FilesTest, LoadFindsARelativeAuthorityFileBesideTheSettings) {
    const fs::path ini = dir_ / "xp-corvane.ini";
    ASSERT_TRUE(Config::save_key(ini, "relay_ca", "group/ca.pem").ok());
    EXPECT_EQ(Config::load(ini).relay_ca, dir_ / "group" / "ca.pem");
#if defined(_WIN32)
    const std::string absolute = "C:/groups/ca.pem";
#else
    const std::string absolute = "/etc/group-ca.pem";
#endif
    ASSERT_TRUE(Config::save_key(ini, "relay_ca", absolute).ok());
    EXPECT_EQ(Config::load(ini).relay_ca, fs::path(absolute));
    ASSERT_TRUE(Config::save_key(ini, "relay_ca", "").ok());
    EXPECT_TRUE(Config::load(ini).relay_ca.empty());
}

TEST_F(FilesTest, SaveKeyRefusesToClobberOrInject) {
    const fs::path ini = dir_ / "xp-corvane.ini";
    const std::string latin1 = "# caf\xE9\nport = 1\n";  // not UTF-8: must not be wiped
    write_bytes(ini, latin1);
    const Status s = Config::save_key(ini, "key", "K");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "not UTF-8 text");
    EXPECT_EQ(read_bytes(ini), latin1);

    write_bytes(ini, "port = 1\n");
    EXPECT_FALSE(Config::save_key(ini, "key", "K\nrelay = ws://elsewhere").ok());
    EXPECT_FALSE(Config::save_key(ini, "key\r", "K").ok());
    EXPECT_FALSE(Config::save_key(ini, "a=b", "K").ok());
    EXPECT_FALSE(Config::save_key(ini, " ", "K").ok());
    EXPECT_EQ(read_bytes(ini), "port = 1\n");

    // A folder in the way, or a missing parent folder, is an error with a message.
    const Status in_folder = Config::save_key(dir_, "key", "K");
    EXPECT_FALSE(in_folder.ok());
    EXPECT_FALSE(in_folder.error().empty());
    EXPECT_FALSE(Config::save_key(dir_ / "missing" / "x.ini", "key", "K").ok());
}

TEST_F(FilesTest, SaveKeyReplacesTheFileWholeKeepingItsModeAndHidesAKey) {
    const fs::path ini = dir_ / "xp-corvane.ini";
    write_bytes(ini, "online = 1\n");
    fs::permissions(ini, static_cast<fs::perms>(0640));
    // A second name for the old file: rewritten in place, it would show the new text too.
    fs::create_hard_link(ini, dir_ / "before.ini");
    ASSERT_TRUE(Config::save_key(ini, "online", "0").ok());
    EXPECT_EQ(read_bytes(dir_ / "before.ini"), "online = 1\n");  // a new file renamed over the old one
    EXPECT_EQ(read_bytes(ini), "online = 0\n");
    fs::remove(dir_ / "before.ini");
#if !defined(_WIN32)
    EXPECT_EQ(mode_of(ini), 0640u);
#endif

    // Once the pilot key is in it, only its owner may read it; taking it out keeps it so. Windows
    // has no such mode: there the access rights of the profile folder, which the file inherits, do it.
    ASSERT_TRUE(Config::save_key(ini, "key", "ORB-AAAA-BBBB-CCCC").ok());
#if !defined(_WIN32)
    EXPECT_EQ(mode_of(ini), 0600u);
#endif
    EXPECT_EQ(read_bytes(ini), "online = 0\nkey = ORB-AAAA-BBBB-CCCC\n");
    ASSERT_TRUE(Config::save_key(dir_ / "new.ini", "key", "ORB-AAAA-BBBB-CCCC").ok());
#if !defined(_WIN32)
    EXPECT_EQ(mode_of(dir_ / "new.ini"), 0600u);
#endif

    std::vector<std::string> expected{"home", "new.ini", "xp-corvane.ini"};
#if !defined(_WIN32)
    // A linked settings file stays linked; its target gets the text. (MinGW's std::filesystem
    // makes no symbolic links on Windows.)
    const fs::path target = dir_ / "elsewhere.ini";
    write_bytes(target, "port = 1\n");
    const fs::path link = dir_ / "linked.ini";
    fs::create_symlink(target, link);
    ASSERT_TRUE(Config::save_key(link, "port", "2").ok());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_bytes(target), "port = 2\n");
    expected.insert(expected.end(), {"elsewhere.ini", "linked.ini"});
#endif

    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// A settings file that exists but cannot be read: why, and nothing that goes out.
void expect_offline(const Config& c, const std::string& why) {
    ASSERT_TRUE(c.unreadable);
    EXPECT_EQ(*c.unreadable, why);
    EXPECT_FALSE(c.online);
    EXPECT_FALSE(c.map_public);
    EXPECT_EQ(c.map_port, 0);
    EXPECT_EQ(c.update, Mode::Off);
    EXPECT_EQ(c.relay, "");
}

TEST_F(FilesTest, OnlyRegularFilesOfAFewKilobytesAreRead) {
    const testing::PipeFile pipe_file(dir_, "fifo.ini");
    const fs::path fifo = pipe_file.path();
#if defined(_WIN32)
    const fs::path zero = "NUL";  // a device
#else
    const fs::path zero = dir_ / "zero.ini";
    fs::create_symlink("/dev/zero", zero);
#endif
    const fs::path big = dir_ / "big.ini";
    write_bytes(big, "port = 4000\n" + std::string(70 * 1024, '#') + "\n");
    const fs::path fits = dir_ / "fits.ini";
    write_bytes(fits, "port = 4000\n" + std::string(60 * 1024, '#') + "\n");
    const std::pair<fs::path, const char*> refused[] = {
        {fifo, "not a regular file"}, {zero, "not a regular file"}, {big, "larger than 64 KiB"}};
    for (const auto& [path, error] : refused) {
        SCOPED_TRACE(path.string());
        // Neither waits for a writer nor reads without end; the file is left as it was.
        expect_offline(Config::load(path), error);
        const Status s = Config::save_key(path, "port", "1");
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), error);
    }
#if !defined(_WIN32)
    EXPECT_TRUE(fs::is_fifo(fifo));
#endif
    EXPECT_EQ(fs::file_size(big), 70u * 1024 + 13);
    EXPECT_EQ(Config::load(fits).port, 4000);

#if !defined(_WIN32)
    // The profile key file follows the same rule.
    fs::create_directories(key_file().parent_path());
    ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0);
    EXPECT_EQ(profile_key(), std::nullopt);
#endif
}

// --- load ---

TEST_F(FilesTest, LoadWritesTheTemplateWhenMissingAndLeavesAnExistingFileAlone) {
    const fs::path ini = dir_ / "xp-corvane.ini";
    EXPECT_EQ(Config::load(ini), Config::defaults());
    EXPECT_EQ(read_bytes(ini), settings_template(files::native_line_end()));
    // Notepad's own line ends on Windows.
#if defined(_WIN32)
    EXPECT_TRUE(read_bytes(ini).starts_with("# XP Corvane settings. Edit, save, then Plugins > XP Corvane > Reload settings.\r\n\r\n"));
#else
    EXPECT_EQ(read_bytes(ini).find('\r'), std::string::npos);
#endif

    const std::string mine = "port = 4000\r\n# my notes\n";
    write_bytes(ini, mine);
    const Config c = Config::load(ini);
    EXPECT_EQ(c.port, 4000);
    EXPECT_EQ(read_bytes(ini), mine);

    // A folder that does not exist: defaults, nothing created.
    EXPECT_EQ(Config::load(dir_ / "nowhere" / "xp-corvane.ini"), Config::defaults());
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(FilesTest, LoadOfUnreadableFileSaysWhyKeepsEveryNetworkServiceOffAndKeepsTheFile) {
    const fs::path ini = dir_ / "xp-corvane.ini";
    const std::string bad = "port = 4000\nonline = 0 \xFF\xFE\n";
    write_bytes(ini, bad);
    expect_offline(Config::load(ini), "not UTF-8 text");
    EXPECT_EQ(read_bytes(ini), bad);

    const fs::path folder = dir_ / "folder.ini";
    fs::create_directory(folder);
    expect_offline(Config::load(folder), "not a regular file");
    EXPECT_TRUE(fs::is_directory(folder));

    const fs::path locked = dir_ / "locked";
    write_bytes(locked, "port = 4000\n");
#if defined(_WIN32)
    // Windows has no mode that keeps the owner out; a program holding the file open without
    // sharing it (an editor, a backup tool) does.
    const HANDLE holder = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Config::load(locked).unreadable);
    CloseHandle(holder);
    EXPECT_EQ(read_bytes(locked), "port = 4000\n");
#else
    if (::geteuid() != 0) {  // root reads files whatever their mode
        fs::permissions(locked, fs::perms::none);
        EXPECT_TRUE(Config::load(locked).unreadable);
        fs::permissions(locked, fs::perms::owner_all);
        EXPECT_EQ(read_bytes(locked), "port = 4000\n");
    }
#endif
}

TEST_F(FilesTest, LoadTakesTheProfileKeyOnlyWhenTheFileHasNone) {
    write_key_file("key=ORB-PROF-ILE0-KEY0\n");
    const fs::path ini = dir_ / "xp-corvane.ini";

    EXPECT_EQ(Config::load(ini).key, "ORB-PROF-ILE0-KEY0");  // missing file (template has "key =")
    EXPECT_EQ(read_bytes(ini), settings_template(files::native_line_end()));
    EXPECT_EQ(Config::load(ini).key, "ORB-PROF-ILE0-KEY0");  // the template's empty key

    write_bytes(ini, "key = ORB-FILE-FILE-FILE\n");
    EXPECT_EQ(Config::load(ini).key, "ORB-FILE-FILE-FILE");

    write_bytes(ini, "key = ORB-FILE-FILE-FILE\n\xC0\n");  // unreadable as text: offline, no key needed
    EXPECT_EQ(Config::load(ini).key, "");

    write_bytes(ini, "key = !!!\n");  // nothing survives the filter
    EXPECT_EQ(Config::load(ini).key, "ORB-PROF-ILE0-KEY0");

    // Both places holding the key, as adopting a key leaves them: the settings file's wins.
    ASSERT_TRUE(Config::save_key(ini, "key", "ORB-NEW0-NEW0-NEW0").ok());
    ASSERT_TRUE(save_profile_key("ORB-NEW0-NEW0-NEW0").ok());
    EXPECT_EQ(Config::load(ini).key, "ORB-NEW0-NEW0-NEW0");
}

// --- profile key store ---

TEST_F(FilesTest, NoProfileFolderWithoutHome) {
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        EnvironmentGuard guard(testing::profile_variable(), home);
        EXPECT_FALSE(profile_folder().has_value());
        EXPECT_FALSE(profile_key().has_value());
        const Status s = save_profile_key("ORB-AAAA-BBBB-CCCC");
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "no profile folder");
        // Loading still works, just without a profile key.
        EXPECT_TRUE(Config::load(dir_ / "x.ini").key.empty());
    }
    EXPECT_EQ(profile_folder(), home_ / profile_below_home);
}

TEST_F(FilesTest, ProfileKeyReadsTheFirstKeyLine) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"key=ORB-AAAA-BBBB-CCCC\n", "ORB-AAAA-BBBB-CCCC"},
        {"key=\n", std::nullopt},
        {"key=   \nkey=second\n", std::nullopt},  // the first key= line decides
        {"KEY=abc\n", std::nullopt},
        {"key = abc\n", std::nullopt},
        {" key=abc\n", std::nullopt},
        {"# mine\nother=1\nkey=  a b!c \r\nkey=later\n", "a b!c"},  // trimmed, not filtered
        {"key=last-line-no-newline", "last-line-no-newline"},
        {"", std::nullopt},
        {"key=abc\n\xFF\n", std::nullopt},  // not text
    };
    EXPECT_FALSE(profile_key().has_value());  // no file yet
    for (const auto& [text, expected] : cases) {
        write_key_file(text);
        EXPECT_EQ(profile_key(), expected) << "file: " << text;
    }
}

TEST_F(FilesTest, SaveProfileKeyWritesAPrivateFileWhole) {
    ASSERT_TRUE(save_profile_key("ORB-AAAA-BBBB-CCCC").ok());  // creates the folders
    EXPECT_EQ(read_bytes(key_file()), "key=ORB-AAAA-BBBB-CCCC\n");
#if !defined(_WIN32)
    EXPECT_EQ(mode_of(key_file()), 0600u);
#endif
    EXPECT_EQ(profile_key(), "ORB-AAAA-BBBB-CCCC");

    // An old file readable by everyone is replaced by a private one.
    write_bytes(key_file(), "key=old\nextra line\n");
    fs::permissions(key_file(), fs::perms::all);
    ASSERT_TRUE(save_profile_key("ORB-DDDD-EEEE-FFFF").ok());
    EXPECT_EQ(read_bytes(key_file()), "key=ORB-DDDD-EEEE-FFFF\n");
#if !defined(_WIN32)
    EXPECT_EQ(mode_of(key_file()), 0600u);
#endif

    // No temporary files are left beside it.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(key_file().parent_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    EXPECT_FALSE(save_profile_key("abc\nkey=other").ok());
    EXPECT_EQ(profile_key(), "ORB-DDDD-EEEE-FFFF");
}

TEST_F(FilesTest, SaveProfileKeyFailsWhenTheFolderCannotBeMade) {
    const fs::path in_the_way = home_ / *profile_below_home.begin();
    write_bytes(in_the_way, "a file where a folder belongs");
    const Status s = save_profile_key("ORB-AAAA-BBBB-CCCC");
    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(s.error().empty());
    EXPECT_EQ(read_bytes(in_the_way), "a file where a folder belongs");
}

}  // namespace
}  // namespace corvane
