// Model choice on a small "Aircraft" tree built in a temporary folder.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/models.h"
#include "pipe_file.h"
#include "temp_folder.h"

namespace corvane::models {
namespace {

namespace fs = std::filesystem;

// The number on the second line divided by 100 is the major version the file needs: 1100 gives 11
// and 1200 gives 12.
constexpr const char* old_acf = "I\n1100 Version\nACF\n";  // loads in X-Plane 11 and 12
constexpr const char* new_acf = "I\n1200 Version\nACF\n";  // X-Plane 12 only

// A fresh folder per test holding "X-Plane 12" with an "Aircraft" folder inside.
class ModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        root_ = folder_.path();
        context_.system_folder = root_ / "X-Plane 12";
        fs::create_directories(context_.system_folder / "Aircraft");
    }

    // Writes a file under the X-Plane folder, creating its folders.
    fs::path add(const std::string& rel, const std::string& bytes = old_acf) {
        const fs::path path = context_.system_folder / rel;
        fs::create_directories(path.parent_path());
        // An existing file is replaced, so a test can add the same path again with another
        // version.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        EXPECT_TRUE(out.good()) << path;
        return path;
    }
    fs::path sys(const std::string& rel) const { return context_.system_folder / rel; }

    // The choice once the aircraft index, built on its own thread, is there.
    fs::path chosen(std::string_view acf, std::string_view fallback) {
        // The first call may start the index scan and then answers with a provisional path, so the
        // choice is repeated until index_pending is false.
        ModelChoice choice = choose_model(context_, acf, fallback);
        // 500 rounds of 10 ms bound the wait to about 5 s; an index that is still missing then
        // fails the check below instead of hanging the test.
        for (int i = 0; i < 500 && choice.index_pending; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            choice = choose_model(context_, acf, fallback);
        }
        EXPECT_FALSE(choice.index_pending);
        return choice.path;
    }

    // Declared first and so destroyed last: context_ lets go of its index build before this folder
    // object goes away.
    testing::TempFolder folder_{"corvane-models"};
    fs::path root_;
    ModelContext context_;
};

TEST(XpMajor, IsTheLeadingDigitsOfTheBuild) {
    // The major version is the build number divided by 10000: 120100 gives 12, and anything below
    // 10000 gives 0, which the choice treats as an unknown version that rules nothing out.
    EXPECT_EQ(xp_major_of(120100), 12u);
    EXPECT_EQ(xp_major_of(115000), 11u);
    EXPECT_EQ(xp_major_of(9999), 0u);
    EXPECT_EQ(xp_major_of(0), 0u);
}

TEST(AcfHeadUsable, ReadsTheVersionFromTheSecondLine) {
    // A file is refused only if its version can be read and is too new: 1200 / 100 = 12 is above
    // 11, while 1199 / 100 is still 11. Leading blanks, one plus sign, \r\n line ends and a
    // no-break space after the number are accepted. 4294967295 is the largest 32-bit value and
    // still counts as a version; one more overflows, is unreadable and so passes.
    const struct {
        std::string head;
        std::uint32_t xp_major;
        // Expected result. An xp_major of 0 accepts even a 1200 file, because there is nothing to
        // compare it with.
        bool usable;
    } cases[] = {
        {"I\n1200 Version\n", 11, false},
        {"I\n1200 Version\n", 12, true},
        {"I\n1200 Version\n", 0, true},
        {"I\n1100 Version\n", 11, true},
        {"I\n1199 Version", 11, true},
        {"I\r\n1200\r\nACF", 11, false},
        {"I\n+1200 Version", 11, false},
        {"I\n \t1200 Version", 11, false},
        {"I\n1200\xC2\xA0Version", 11, false},
        {"\xFF\xFE\n1200 Version", 11, false},
        {"I\n4294967295 Version", 11, false},
        // No readable version: the file is given the benefit of the doubt.
        {"1200 Version", 11, true},
        {"", 11, true},
        {"I\n\n1200 Version", 11, true},
        {"I\nVersion 1200", 11, true},
        {"I\n1200Version", 11, true},
        {"I\n-1200 Version", 11, true},
        {"I\n+ 1200", 11, true},
        {"I\n++1200", 11, true},
        {"I\n4294967296 Version", 11, true},
    };
    for (const auto& c : cases) EXPECT_EQ(acf_head_usable(c.head, c.xp_major), c.usable) << c.head;
}

TEST_F(ModelsTest, VersionTestReadsOnlyTheFirst128Bytes) {
    // The letter I, these 100 characters and a line feed are 102 bytes, so the 13 bytes of the
    // version line end at 115, inside the first 128. With the text doubled, the first line alone
    // takes 202 bytes.
    const std::string line(100, 'x');
    EXPECT_FALSE(acf_usable(add("a.acf", "I" + line + "\n1200 Version\n"), 11));
    // The version line starts past byte 128, so it is never seen.
    EXPECT_TRUE(acf_usable(add("b.acf", "I" + line + line + "\n1200 Version\n"), 11));
    // A file that cannot be opened has no readable version, so it counts as usable; whether it
    // exists is not this function's question.
    EXPECT_TRUE(acf_usable(sys("missing.acf"), 11));
    EXPECT_TRUE(acf_usable(add("c.acf", new_acf), 12));
}

TEST_F(ModelsTest, VersionTestDoesNotBlockOnAPipe) {
    testing::PipeFile pipe(context_.system_folder, "pipe.acf");
    // Opening a pipe that has no writer can block, so the call runs on a thread of its own and the
    // test can watch the clock.
    auto usable = std::async(std::launch::async, [&] { return acf_usable(pipe.path(), 11); });
    if (usable.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // The future of std::async waits for its thread when it is destroyed, so leaving the test
        // without this would hang on the blocked reader.
        pipe.release_readers();  // so that the test can end
        FAIL() << "reading the version of a pipe blocked";
    }
    EXPECT_TRUE(usable.get());
}

TEST_F(ModelsTest, ResolveModelPath) {
    add("Aircraft/A/a.acf");
    fs::create_directories(root_ / "Outside");
    std::ofstream(root_ / "Outside" / "out.acf") << old_acf;
    const std::string absolute = sys("Aircraft/A/a.acf").string();

    // Both relative and absolute paths are taken, but they must name an existing file. Any ".." is
    // refused, even in Aircraft/A/../A/a.acf, which would end up inside again. The last case gives
    // its length, 19, so that the NUL stays in the string; a C-style call would stop there and
    // find the real a.acf.
    const struct {
        std::string rel;
        std::optional<fs::path> expected;
    } cases[] = {
        {"Aircraft/A/a.acf", sys("Aircraft/A/a.acf")},
        {absolute, fs::path(absolute)},
        {"", std::nullopt},
        {"Aircraft/A/missing.acf", std::nullopt},
        {"Aircraft/A", std::nullopt},
        {"Aircraft/A/../A/a.acf", std::nullopt},
        {"../Outside/out.acf", std::nullopt},
        {(root_ / "X-Plane 12" / ".." / "Outside" / "out.acf").string(), std::nullopt},
        {std::string("Aircraft/A/a.acf\0/x", 19), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_model_path(context_.system_folder, c.rel), c.expected) << c.rel;
}

TEST_F(ModelsTest, AnotherPilotsPathNamesOnlyAnAircraftInsideTheAircraftFolder) {
    const fs::path a = add("Aircraft/A/a.acf");
    add("Aircraft/A/notes.txt");
    add("Resources/plugins/inside.acf");  // in the X-Plane folder, but not an aircraft
    fs::create_directories(root_ / "Outside");
    std::ofstream(root_ / "Outside" / "out.acf") << old_acf;

    // Stricter than resolve_model_path: absolute paths are refused even for an installed aircraft,
    // the path has to begin with the Aircraft folder itself, without "./", and the file must be an
    // .acf. The length 17 in the last case keeps the trailing NUL, which is enough to refuse it.
    const struct {
        std::string acf;
        bool found;
    } cases[] = {
        {"Aircraft/A/a.acf", true},
        {a.string(), false},                                 // absolute, even inside the folder
        {"/etc/passwd", false},
        {(root_ / "Outside" / "out.acf").string(), false},
        {"Resources/plugins/inside.acf", false},
        {"Aircraft/../Resources/plugins/inside.acf", false},
        {"Aircraft/A/../../../Outside/out.acf", false},
        {"./Aircraft/A/a.acf", false},
        {"Aircraft/A/notes.txt", false},                     // not an aircraft file
        {"Aircraft/A", false},
        {"Aircraft", false},
        {"", false},
        {std::string("Aircraft/A/a.acf\0", 17), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_installed_aircraft(context_.system_folder, c.acf),
                  c.found ? std::optional<fs::path>(a) : std::nullopt)
            << c.acf;
    }
}

TEST_F(ModelsTest, AnAbsoluteOrOutsidePathTakesTheFallbackUnlessItsNameMatches) {
    add(std::string(f4_model));
    const fs::path mine = add("Aircraft/Mine/mine.acf");
    fs::create_directories(root_ / "Outside");
    const fs::path outside = root_ / "Outside" / "out.acf";
    std::ofstream(outside) << old_acf;
    const fs::path in_resources = add("Resources/plugins/inside.acf");

    // Neither path nor name helps in these three cases: the scan covers only the Aircraft folder,
    // so out.acf and inside.acf are not in the index, and the empty setting leads on to f4_model.
    EXPECT_EQ(chosen("/etc/passwd", ""), sys(std::string(f4_model)));
    EXPECT_EQ(chosen(outside.string(), ""), sys(std::string(f4_model)));
    EXPECT_EQ(chosen("Resources/plugins/inside.acf", ""), sys(std::string(f4_model)));
    // The file name still matches through the index of installed aircraft.
    EXPECT_EQ(chosen(mine.string(), ""), mine);
    // The folders in the given path need not exist here; only the file name is looked up.
    EXPECT_EQ(chosen("/elsewhere/mine.acf", ""), mine);
    // The pilot's own fallback setting may name any file, absolute or not.
    EXPECT_EQ(chosen("/etc/passwd", outside.string()), outside);
    // The same relative path was refused as another pilot's aircraft; as the fallback setting it
    // is resolved against the X-Plane folder and accepted.
    EXPECT_EQ(chosen("/etc/passwd", "Resources/plugins/inside.acf"), in_resources);
}

TEST(RelativePath, StripsTheFolderComponentByComponent) {
    // Whole components are compared, so /xp2 does not lie under /xp, and a folder name that turns
    // up further along the path does not count. Trailing slashes and "." are dropped, and a path
    // equal to the folder gives an empty string, which differs from nullopt.
    const struct {
        const char* folder;
        const char* path;
        std::optional<std::string> expected;
    } cases[] = {
        {"/xp/", "/xp/Aircraft/Laminar Research/a.acf", "Aircraft/Laminar Research/a.acf"},
        {"/xp", "/xp/Aircraft/A/", "Aircraft/A"},
        {"/xp/./", "/xp/Aircraft/./B", "Aircraft/B"},
        {"/xp", "/xp", ""},
        {"/xp", "/xp2/Aircraft/a.acf", std::nullopt},
        {"/xp/Aircraft", "/xp", std::nullopt},
        {"/X-Plane 12", "/other/X-Plane 12/a.acf", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_path(c.folder, c.path), c.expected) << c.folder << " " << c.path;
}

TEST_F(ModelsTest, DrawableModelPicksTheUsableSiblingWithTheLongestSharedName) {
    const fs::path jet = add("Aircraft/Jets/Foo/FooJet.acf", new_acf);
    add("Aircraft/Jets/Foo/FooJet_XP12.acf", new_acf);
    add("Aircraft/Jets/Foo/FooJet_XP11.acf", old_acf);
    add("Aircraft/Jets/Foo/Foo.acf", old_acf);
    add("Aircraft/Jets/Foo/FooJet.txt", old_acf);
    // A folder with an .acf name must not be taken for a sibling file.
    fs::create_directories(sys("Aircraft/Jets/Foo/FooJet_dir.acf"));

    EXPECT_EQ(drawable_model(jet, 12), jet);
    // With an unknown version the file itself is kept and no sibling is looked for.
    EXPECT_EQ(drawable_model(jet, 0), jet);
    // FooJet_XP11 shares the six letters of FooJet and Foo only three, so the longer match wins.
    // FooJet_XP12 shares six as well but is too new for 11.
    EXPECT_EQ(drawable_model(jet, 11), sys("Aircraft/Jets/Foo/FooJet_XP11.acf"));

    // Nothing in the folder loads in X-Plane 11.
    const fs::path lone = add("Aircraft/Jets/New/New.acf", new_acf);
    add("Aircraft/Jets/New/Newer.acf", new_acf);
    add("Aircraft/Jets/New/New.txt", old_acf);
    // Newer.acf is too new as well and New.txt is no aircraft file, so there is no answer, not
    // even the file that was asked for.
    EXPECT_EQ(drawable_model(lone, 11), std::nullopt);
}

TEST_F(ModelsTest, DrawableModelPrefersTheLaterListedSiblingOnATie) {
    // PlaneA and PLANEB both share the five letters of Plane once case is ignored, which makes the
    // tie; PlaneC would tie too but is too new.
    const fs::path plane = add("Aircraft/Tie/Plane.acf", new_acf);
    add("Aircraft/Tie/PlaneA.acf", old_acf);
    add("Aircraft/Tie/PLANEB.ACF", old_acf);
    add("Aircraft/Tie/PlaneC.acf", new_acf);
    // Listing order is the file system's: find which of the two tied usable files comes last.
    fs::path last;
    // Relies on an unchanged folder being listed in the same order here and inside drawable_model.
    for (const auto& entry : fs::directory_iterator(sys("Aircraft/Tie"))) {
        const auto name = entry.path().filename();
        if (name == "PlaneA.acf" || name == "PLANEB.ACF") last = entry.path();
    }
    EXPECT_EQ(drawable_model(plane, 11), last);
}

TEST_F(ModelsTest, ScanFindsAcfFilesFiveLevelsDown) {
    add("Aircraft/top.acf");
    // Five folders below Aircraft is the deepest level still scanned; deep6.acf lies one further
    // down and must stay out.
    add("Aircraft/1/2/3/4/5/deep5.acf");
    add("Aircraft/1/2/3/4/5/6/deep6.acf");
    const fs::path upper = add("Aircraft/X/Two.ACF");
    const fs::path lower = add("Aircraft/Y/two.acf");
    add("Aircraft/X/notes.txt");
    add("Aircraft/X/acf");
    add("Aircraft/X/folder.acf/inner.acf");
    // Keys are file names in lower case, so Two.ACF and two.acf share one. A file called just
    // "acf" has no extension and is left out, while folder.acf is entered like any other folder
    // and yields inner.acf.
    std::set<std::string> expected{"top.acf", "deep5.acf", "two.acf", "inner.acf"};
#if !defined(_WIN32)  // Windows keeps pipes out of folders, and MinGW's std::filesystem makes no links
    // Neither the pipe nor the broken link is a regular file, so despite their .acf names both
    // must be missing from the keys.
    ASSERT_EQ(::mkfifo(sys("Aircraft/X/pipe.acf").c_str(), 0600), 0);
    fs::create_symlink(sys("Aircraft/X/gone.acf"), sys("Aircraft/X/broken.acf"));
    // Linked folders are followed, still within the depth limit.
    add("Shared/Linked/linked.acf");
    fs::create_directory_symlink(sys("Shared"), sys("Aircraft/Shared"));
    expected.insert("linked.acf");
#endif

    AircraftIndex index;
    scan_aircraft(sys("Aircraft"), scan_depth, index);
    std::set<std::string> keys;
    for (const auto& [key, paths] : index) keys.insert(key);
    EXPECT_EQ(keys, expected);
    const auto& two = index["two.acf"];
    // The order of paths under a key depends on the file system, so they are compared as sets; the
    // size check that follows catches a duplicate which the set would hide.
    EXPECT_EQ(std::set<fs::path>(two.begin(), two.end()), (std::set<fs::path>{upper, lower}));
    EXPECT_EQ(two.size(), 2u);

    AircraftIndex shallow;
    // Depth 0 looks at the files directly in the folder and enters none of its subfolders.
    scan_aircraft(sys("Aircraft"), 0, shallow);
    EXPECT_EQ(shallow.size(), 1u);
    EXPECT_EQ(shallow.count("top.acf"), 1u);

    AircraftIndex none;
    // A missing folder is not an error: the scan returns and leaves the index empty.
    scan_aircraft(sys("NoSuchFolder"), scan_depth, none);
    EXPECT_TRUE(none.empty());
}

TEST_F(ModelsTest, ScanSkipsUnreadableFolders) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no permission bits that lock a folder";
#else
    // Root can read a folder whatever its permission bits say, so the locked folder would be
    // scanned and the test would fail.
    if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not apply to root";
#endif
    add("Aircraft/Locked/hidden.acf");
    add("Aircraft/Open/seen.acf");
    fs::permissions(sys("Aircraft/Locked"), fs::perms::none);
    AircraftIndex index;
    scan_aircraft(sys("Aircraft"), scan_depth, index);
    // Access is restored right after the scan, so that the folder can be opened and deleted again.
    fs::permissions(sys("Aircraft/Locked"), fs::perms::owner_all);
    // The locked folder costs only its own files; the scan goes on and still finds the one beside
    // it.
    EXPECT_EQ(index.size(), 1u);
    EXPECT_EQ(index.count("seen.acf"), 1u);
}

TEST_F(ModelsTest, SamePathWinsWithoutScanning) {
    const fs::path cessna = add(std::string(cessna_model));
    add("Aircraft/Other/Cessna_172SP.acf");
    EXPECT_EQ(chosen(cessna_model, ""), cessna);
    // An exact path is settled before any search by name: no index exists, and the next check
    // shows that no build was started either.
    EXPECT_FALSE(context_.aircraft_index.has_value());
    EXPECT_EQ(context_.index_build.get(), nullptr);
}

TEST_F(ModelsTest, SameNameElsewhereInAnyLetterCase) {
    const fs::path foo = add("Aircraft/Downloads/Foo Jet 2/FooJet.acf");
    add(std::string(f4_model));
    // The sender's folder does not exist here and the letter case differs, so only the lower-case
    // file name can lead to this match.
    EXPECT_EQ(chosen("Aircraft/Extra/Foo Jet/foojet.acf", ""), foo);
    ASSERT_TRUE(context_.aircraft_index.has_value());
    // A file name without folders matches too.
    EXPECT_EQ(chosen("FOOJET.ACF", ""), foo);
}

TEST_F(ModelsTest, CandidatesRankByWordsSharedWithTheSendersFolder) {
    const fs::path two = add("Aircraft/Downloads/Jet/FooJet.acf");          // aircraft, jet
    const fs::path two_more = add("Aircraft/Other/Jet/foojet.acf");         // aircraft, jet
    const fs::path four = add("Aircraft/Extra Stuff/Foo Jet 2/FOOJET.ACF"); // aircraft, extra, foo, jet
    const fs::path one = add("Aircraft/Misc/foojet.acf");                   // aircraft
    // The sender's folders give the words aircraft, extra, foo and jet. "Stuff" and "2" in the
    // candidate with four matches have no counterpart and add nothing.
    const std::string acf = "Aircraft/Extra/Foo Jet/foojet.acf";

    // The index is filled by hand so that scan order is known.
    context_.aircraft_index = AircraftIndex{{"foojet.acf", {one, two, four}}};
    // The best candidate stands last in the list, so its four shared words decide, not its
    // position.
    EXPECT_EQ(chosen(acf, ""), four);

    // Equal scores keep scan order.
    context_.aircraft_index = AircraftIndex{{"foojet.acf", {one, two, two_more}}};
    EXPECT_EQ(chosen(acf, ""), two);
    context_.aircraft_index = AircraftIndex{{"foojet.acf", {one, two_more, two}}};
    // Both score two words, so swapping them in the list swaps the winner; `one` comes first each
    // time but has just one word.
    EXPECT_EQ(chosen(acf, ""), two_more);
}

TEST_F(ModelsTest, TooNewMatchesGiveWayToSiblingsThenToTheNextCandidate) {
    context_.xp_major = 11;
    add(std::string(f4_model));
    const fs::path best = add("Aircraft/Extra/Foo Jet 2/foojet.acf", new_acf);
    const fs::path second = add("Aircraft/Downloads/Jet/foojet.acf", old_acf);
    // The lower-scoring file is listed first on purpose: `best` shares four words and `second`
    // two, so `best` is tried first all the same.
    context_.aircraft_index = AircraftIndex{{"foojet.acf", {second, best}}};
    const std::string acf = "Aircraft/Extra/Foo Jet/foojet.acf";

    // The best-scoring folder has nothing for X-Plane 11: the next candidate is drawn.
    EXPECT_EQ(chosen(acf, ""), second);

    // With a compatible sibling beside it, that sibling is drawn instead.
    const fs::path sibling = add("Aircraft/Extra/Foo Jet 2/foojet_xp11.acf", old_acf);
    // The index set by hand does not list this sibling. It is found because the candidate's folder
    // is read when the choice is made.
    EXPECT_EQ(chosen(acf, ""), sibling);

    // Every candidate too new: the fallbacks follow.
    fs::remove(sibling);
    // The temporary stream closes at the end of this statement, so the new version is on disk
    // before the next choice reads it.
    std::ofstream(second, std::ios::trunc) << new_acf;
    EXPECT_EQ(chosen(acf, ""), sys(std::string(f4_model)));
}

TEST_F(ModelsTest, DotDotIsNeverResolvedButItsFileNameStillMatches) {
    add("Outside/secret.acf");
    // Taken literally, the path would reach the file just added. It is refused, secret.acf is not
    // under Aircraft, and f4_model is not installed, so the last resort is returned although that
    // file does not exist either.
    EXPECT_EQ(chosen("Aircraft/../Outside/secret.acf", ""), sys(std::string(cessna_model)));
    EXPECT_EQ(chosen("Aircraft/Good/x.acf", "Aircraft/../Outside/secret.acf"),
              sys(std::string(cessna_model)));

    // The index from the choices above was built before jet.acf existed; clearing it makes the
    // next choice scan again.
    context_.aircraft_index.reset();
    const fs::path jet = add("Aircraft/Extra/Jet/jet.acf");
    EXPECT_EQ(chosen("Aircraft/Extra/../Extra/Jet/jet.acf", ""), jet);
    EXPECT_TRUE(context_.aircraft_index.has_value());  // found by name, not by path
}

TEST_F(ModelsTest, TheFirstMatchByNameDoesNotWaitForTheIndex) {
    add(std::string(f4_model));
    const fs::path foo = add("Aircraft/Downloads/Foo Jet 2/FooJet.acf");
    // Enough folders that the scan cannot be over before the first choice returns.
    for (int i = 0; i < 300; ++i) add("Aircraft/Many/" + std::to_string(i) + "/x" + std::to_string(i) + ".acf");
    const ModelChoice first = choose_model(context_, "Aircraft/Extra/Foo Jet/foojet.acf", "");
    EXPECT_TRUE(first.index_pending);
    // While the scan runs, the fallback chain supplies something to draw; a caller has to ask
    // again later to get the better match.
    EXPECT_EQ(first.path, sys(std::string(f4_model)));
    EXPECT_EQ(chosen("Aircraft/Extra/Foo Jet/foojet.acf", ""), foo);
    EXPECT_TRUE(index_ready(context_));
}

TEST_F(ModelsTest, DroppingTheContextStopsTheScan) {
    for (int i = 0; i < 300; ++i) add("Aircraft/Many/" + std::to_string(i) + "/x.acf");
    // Raised before the scan starts, so not a single file may be entered, although 300 are there.
    std::atomic<bool> stop{true};
    AircraftIndex index;
    scan_aircraft(sys("Aircraft"), scan_depth, index, &stop);
    EXPECT_TRUE(index.empty());

    // The handle in the plug-in state raises the flag when it is dropped; the thread keeps its own
    // reference and is never waited for.
    auto build = std::make_shared<IndexBuild>();
    { IndexBuildHandle handle(build); }
    // The inner braces end the handle's life. `build` is a second reference that keeps the object
    // alive, so the flag can still be read here.
    EXPECT_TRUE(build->stop.load());
}

TEST_F(ModelsTest, IndexIsBuiltOnceAndKept) {
    add("Aircraft/A/first.acf");
    EXPECT_EQ(chosen("Aircraft/B/first.acf", ""), sys("Aircraft/A/first.acf"));
    add("Aircraft/A/later.acf");
    // later.acf is installed, but the index dates from the first choice and is not renewed, so the
    // name is unknown and the chain runs to its end.
    EXPECT_EQ(chosen("Aircraft/B/later.acf", ""), sys(std::string(cessna_model)));
}

TEST_F(ModelsTest, FallbackChain) {
    struct File {
        std::string rel;
        const char* bytes;
    };
    // The chain goes from the requested aircraft to the configured fallback or a fitting sibling
    // of it, then f4_model, then cessna_model. The last is returned without conditions: with
    // nothing installed, and also when both defaults are 1200 files and the simulator is 11.
    const struct Case {
        const char* name;
        std::vector<File> files;
        std::uint32_t xp_major;
        std::string acf;
        std::string fallback;
        std::string expected;
    } cases[] = {
        {"empty acf, empty setting", {{std::string(f4_model), old_acf}, {std::string(cessna_model), old_acf}}, 12,
         "", "", std::string(f4_model)},
        {"F-4 missing", {{std::string(cessna_model), old_acf}}, 12, "", "", std::string(cessna_model)},
        {"nothing installed", {}, 12, "Aircraft/X/x.acf", "Aircraft/Mine/mine.acf", std::string(cessna_model)},
        {"configured fallback",
         {{"Aircraft/Mine/mine.acf", old_acf}, {std::string(f4_model), old_acf}},
         12,
         "Aircraft/Unknown/unknown.acf",
         "Aircraft/Mine/mine.acf",
         "Aircraft/Mine/mine.acf"},
        {"configured fallback too new",
         {{"Aircraft/Mine/mine.acf", new_acf}, {std::string(f4_model), old_acf}},
         11,
         "",
         "Aircraft/Mine/mine.acf",
         std::string(f4_model)},
        {"configured fallback too new, sibling fits",
         {{"Aircraft/Mine/mine.acf", new_acf}, {"Aircraft/Mine/mine11.acf", old_acf}, {std::string(f4_model), old_acf}},
         11,
         "",
         "Aircraft/Mine/mine.acf",
         "Aircraft/Mine/mine11.acf"},
        {"every default too new", {{std::string(f4_model), new_acf}, {std::string(cessna_model), new_acf}}, 11, "",
         "", std::string(cessna_model)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the files of the previous case, which could otherwise satisfy this one.
        fs::remove_all(sys("Aircraft"));
        fs::create_directories(sys("Aircraft"));
        for (const auto& file : c.files) add(file.rel, file.bytes);
        // A new context also drops the previous case's index, whose paths no longer exist. The
        // assignment clears the folder and the version, so both are set again.
        context_ = ModelContext{};
        context_.system_folder = root_ / "X-Plane 12";
        context_.xp_major = c.xp_major;
        EXPECT_EQ(chosen(c.acf, c.fallback), sys(c.expected));
    }
}

}  // namespace
}  // namespace corvane::models
