// The pilot key dialog in the running plug-in: opened from the menu, pasting from a clipboard
// tool, saving the key to both files and restarting the relay.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "corvane/build_config.h"
#include "keydlg/clipboard.h"
#include "keydlg/open_target.h"
#include "plugin/flight_loop.h"
#include "plugin/lifecycle.h"
#include "plugin/presentation.h"
#include "plugin_fixture.h"


namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Fixture whose private directory comes first on PATH and holds small shell scripts in place of
// the clipboard tool and the desktop opener. A press in the dialog then reads and writes files the
// test controls: clipboard() sets what a paste will find, wait_opened() reads what the opener was
// given.
class KeyDialogTest : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // root is read only after the base SetUp has run, so this order has to stay.
        tools = root / "bin";
        fs::create_directories(tools);
        const char* path = std::getenv("PATH");
        // An unset PATH is remembered as an empty string, because building a std::string from a
        // null pointer is undefined.
        old_path = path ? path : "";
        ::setenv("PATH", (tools.string() + ":/usr/bin:/bin").c_str(), 1);
        // The clipboard tool the platform tries first prints the clipboard file; the opener
        // writes its arguments, one a line.
        tool(clipboard_tools().front()[0], "cat '" + (tools / "clipboard").string() + "'");
        // The script writes to a .tmp name and then renames it. wait_opened() polls for the final
        // name, and with the rename it cannot find a half-written file.
        tool(opener_program(), "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + opened.string() + ".tmp'; mv '" +
                                   opened.string() + ".tmp' '" + opened.string() + "'");
    }
    void TearDown() override {
        // PATH belongs to the whole process, so it has to be put back for the tests that run after
        // this one. The base teardown goes first and still sees the test's PATH.
        PluginTest::TearDown();
        ::setenv("PATH", old_path.c_str(), 1);
    }
    // Writing a name again replaces the earlier script, which is how one test swaps in a hanging
    // clipboard tool.
    void tool(const std::string& name, const std::string& body) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before it is made executable; Linux refuses to run a file that is still open for
        // writing.
        std::ofstream(tools / name) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(tools / name, fs::perms::owner_all);
    }
    // Binary mode keeps line ends such as "\r\n" as given. Each call truncates, so an empty text
    // leaves an empty file and the tool succeeds with no output.
    void clipboard(const std::string& text) { std::ofstream(tools / "clipboard", std::ios::binary) << text; }
    std::string wait_opened() {
        // The opener is a process of its own, so its result may come later than the click. The
        // wait ends after 500 rounds of 10 ms, about 5 s.
        for (int k = 0; k < 500 && !fs::exists(opened); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return read_file(opened);
    }

    // Hides the base version and adds a frame at 0.1, so the tests begin with a plug-in that has
    // already run once.
    void start_enabled(const std::string& settings = "") {
        PluginTest::start_enabled(settings);
        frame_at(0.1);
    }
    // at(0) throws when no text field is shown, which fails the test instead of reading past an
    // empty list.
    std::string field() { return shown_widgets(simhost::widget_class_text_field).at(0)->descriptor; }
    // Relies on the status line being the last caption, after the two lines of instructions. The
    // dialog must be open, since back() on an empty list is undefined.
    std::string status() { return shown_widgets(simhost::widget_class_caption).back()->descriptor; }

    fs::path tools;
    // The process id keeps test programs running side by side apart. Tests in one process share
    // the name, so a test that causes this file must remove it, or the next wait_opened() would
    // return the old one at once.
    fs::path opened = fs::temp_directory_path() / ("corvane-opened-" + std::to_string(::getpid()));
    std::string old_path;
};

TEST_F(KeyDialogTest, OpensFromTheMenuWithItsTextsAndTheKeyFieldFocused) {
    start_enabled("key = ORB-AAAA-BBBB-CCCC\n");
    ASSERT_TRUE(w.click_menu_item("Pilot key..."));
    simhost::Widget* window = shown_widget(simhost::widget_class_main_window, "XP Corvane - pilot key");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->right - window->left, 470);
    // Window coordinates grow upwards, so the height is top minus bottom.
    EXPECT_EQ(window->top - window->bottom, 158);
    EXPECT_NE(window->properties[simhost::prop_main_window_has_close_boxes], 0);
    EXPECT_EQ(w.front_root, window->id);

    std::vector<std::string> captions;
    for (auto* caption : shown_widgets(simhost::widget_class_caption)) captions.push_back(caption->descriptor);
    std::string status_line;
    with_state([&](PluginState& state) { status_line = state.overlay.status_text; });
    EXPECT_EQ(captions, (std::vector<std::string>{
                            std::string("Sign in with Google at ") + site + " -> Settings -> Account,",
                            "copy your pilot key there, then Paste and Save here. It is kept for good.",
                            status_line,
                        }));
    std::vector<std::string> buttons;
    for (auto* b : shown_widgets(simhost::widget_class_button)) buttons.push_back(b->descriptor);
    EXPECT_EQ(buttons, (std::vector<std::string>{"Paste", "Save", "Get my key..."}));
    EXPECT_EQ(field(), "ORB-AAAA-BBBB-CCCC");
    EXPECT_EQ(w.keyboard_focus, shown_widgets(simhost::widget_class_text_field).at(0)->id);
    // A key in full form has 18 characters; 24 leaves room for some blanks around it, such as the
    // 20 characters the save test types.
    EXPECT_EQ(shown_widgets(simhost::widget_class_text_field).at(0)->properties[simhost::prop_text_field_max_chars],
              24);
}

// A group's pilot gets the key from the group's admin: the dialog says so, has no button to the
// service's page, and turns back when the settings name the service again.
TEST_F(KeyDialogTest, AGroupsRelaySendsThePilotToTheGroupsAdmin) {
    start_enabled("relay = wss://relay.example.org:8443/api/traffic\n");
    ASSERT_TRUE(w.click_menu_item("Pilot key..."));
    const auto texts = [&](int widget_class) {
        std::vector<std::string> out;
        for (auto* widget : shown_widgets(widget_class)) out.push_back(widget->descriptor);
        return out;
    };
    std::vector<std::string> captions = texts(simhost::widget_class_caption);
    ASSERT_EQ(captions.size(), 3u);
    // Only the host of the relay address is shown: the scheme, port 8443 and path are left out.
    EXPECT_EQ(captions[0], "Your pilot key for relay.example.org comes from your group's admin:");
    EXPECT_EQ(captions[1], "copy it, then Paste and Save here. It is kept for good.");
    EXPECT_EQ(texts(simhost::widget_class_button), (std::vector<std::string>{"Paste", "Save"}));
    clipboard("");
    ASSERT_TRUE(press("Paste"));
    EXPECT_EQ(status(), "No pilot key on the clipboard - copy the one your group's admin gave you first");

    // The new file has no relay line, so the reload drops the group's address. The dialog was not
    // closed in between; the menu click must still bring its captions and buttons up to date.
    std::ofstream(settings_path) << "map_port = 0\n";
    ASSERT_TRUE(w.click_menu_item("Reload settings"));
    ASSERT_TRUE(w.click_menu_item("Pilot key..."));
    EXPECT_EQ(texts(simhost::widget_class_caption).at(0), std::string("Sign in with Google at ") + site + " -> Settings -> Account,");
    EXPECT_EQ(texts(simhost::widget_class_button), (std::vector<std::string>{"Paste", "Save", "Get my key..."}));
}

TEST_F(KeyDialogTest, PasteTakesEveryFormOfTheKeyAndSaysWhenThereIsNone) {
    start_enabled();
    ASSERT_TRUE(w.click_menu_item("Pilot key..."));
    // Blanks and line ends around the key, lower case, missing dashes and a missing ORB prefix are
    // all accepted, and each form ends up as the same full key.
    for (const char* text : {"   orb-ab12-cd34-ef56\n", "ab12cd34ef56", "ORBAB12CD34EF56\r\n"}) {
        SCOPED_TRACE(text);
        clipboard(text);
        ASSERT_TRUE(press("Paste"));
        EXPECT_EQ(field(), "ORB-AB12-CD34-EF56");
        EXPECT_EQ(status(), "Pasted - press Save");
    }
    // Nothing at all, 8 characters after the prefix, and 13 characters where 12 are needed: none
    // is cut or padded into a key.
    for (const char* text : {"", "ORB-AB12-CD34", "ab12cd34ef567"}) {
        SCOPED_TRACE(text);
        clipboard(text);
        ASSERT_TRUE(press("Paste"));
        EXPECT_EQ(status(), std::string("No pilot key on the clipboard - copy it on ") + site + " first");
    }
    // Pasting alone keeps nothing.
    with_state([](PluginState& state) { EXPECT_EQ(state.config.key, ""); });
}

TEST_F(KeyDialogTest, EditSettingsWithoutAnOpenerSaysWhereTheFileIs) {
    start_enabled();
    // Both steps are needed: the script goes, and PATH loses /usr/bin and /bin, where a real
    // opener could be found.
    fs::remove(tools / opener_program());
    ::setenv("PATH", tools.string().c_str(), 1);  // no desktop opener anywhere
    ASSERT_TRUE(w.click_menu_item("Edit settings (xp-corvane.ini)"));
    const std::string told = "cannot open " + settings_path.string() + ": " + opener_program() +
                             " not found - edit that file in any text editor, then Plugins > XP Corvane > Reload settings";
    EXPECT_TRUE(logged(told));
    with_state([&](PluginState& state) {
        // A failed ASSERT leaves only the lambda, which is enough to keep back() off an empty
        // list.
        ASSERT_FALSE(state.notices.recent.empty());
        EXPECT_EQ(state.notices.recent.back().text, told);
    });
}

TEST_F(KeyDialogTest, WhatPasteFoundStaysReadableBeforeTheStatusLineReturns) {
    start_enabled();
    ASSERT_TRUE(w.click_menu_item("Pilot key..."));
    clipboard("ORB-AB12-CD34-EF56");
    double pasted = 0;
    // Taken before the press, so the message goes up at this time or slightly later. The last
    // refresh adds a second to message_hold to cover that gap.
    with_state([&](PluginState& state) { pasted = state.now(); });
    ASSERT_TRUE(press("Paste"));
    std::string line;
    with_state([&](PluginState& state) {
        // The pilot list's next refreshes leave the dialog's message alone...
        refresh_presentation(state, pasted + 0.5);
        // This refresh must still fall within the hold, so the test needs message_hold to be
        // longer than about 4 s.
        refresh_presentation(state, pasted + 4.0);
        EXPECT_EQ(status(), "Pasted - press Save");
        // ...until it has been up a while.
        refresh_presentation(state, pasted + KeyDialog::message_hold + 1.0);
        line = state.overlay.status_text;
    });
    EXPECT_EQ(status(), line);
    // Equality with the overlay's text would also hold if both showed the paste message; this
    // shows that it really gave way.
    EXPECT_NE(line, "Pasted - press Save");
}

TEST_F(KeyDialogTest, SaveAdoptsTheKeyInBothFilesAndRestartsTheRelay) {
    // A relay address nobody listens on: the connection is started, and fails in its own thread.
    start_enabled("ask_flight = 0\nonline = 1\nrelay = ws://127.0.0.1:9/api/traffic\n");
    ASSERT_TRUE(w.click_menu_item("Pilot key..."));
    ASSERT_TRUE(w.type_into(shown_widgets(simhost::widget_class_text_field).at(0)->id, "orb ab12"));
    ASSERT_TRUE(press("Save"));
    EXPECT_EQ(status(), "That is not a pilot key (ORB-XXXX-XXXX-XXXX)");

    ASSERT_TRUE(w.type_into(shown_widgets(simhost::widget_class_text_field).at(0)->id, " orb-ab12-cd34-ef56 "));
    // Marked after the rejected save, so the comparison below sees only what the second save logs:
    // exactly one line, the new connection.
    const std::size_t before = w.log.size();
    ASSERT_TRUE(press("Save"));
    EXPECT_EQ(field(), "ORB-AB12-CD34-EF56");
    EXPECT_EQ(status(), "Saved for good - connecting...");
    EXPECT_EQ(log_lines(before), std::vector<std::string>{
                                     "connecting to ws://127.0.0.1:9/api/traffic (fly with everyone: true, on "
                                     "everyone's map: false)"});
    // The settings file has other lines too, so it is parsed for the key, while the second file is
    // compared whole.
    EXPECT_EQ(Config::parse(read_file(settings_path)).key, "ORB-AB12-CD34-EF56");
    EXPECT_EQ(read_file(home / "Library/Application Support/Orbalan/xp-corvane.txt"), "key=ORB-AB12-CD34-EF56\n");
    with_state([](PluginState& state) {
        EXPECT_EQ(state.config.key, "ORB-AB12-CD34-EF56");
        EXPECT_NE(state.links.online, nullptr);
    });

    // The next refresh of the pilot list shows the live status in the dialog.
    frame_at(5.0);
    EXPECT_NE(status(), "Saved for good - connecting...");
    with_state([&](PluginState& state) { EXPECT_EQ(status(), state.overlay.status_text); });

    // Closed and opened again, it shows the stored key.
    ASSERT_TRUE(w.close_window(shown_widget(simhost::widget_class_main_window, "XP Corvane - pilot key")->id));
    EXPECT_TRUE(shown_widgets(simhost::widget_class_main_window).empty());
    ASSERT_TRUE(w.click_menu_item("Pilot key..."));
    EXPECT_EQ(field(), "ORB-AB12-CD34-EF56");
    // Opening again must not leave a second window beside the first.
    EXPECT_EQ(shown_widgets(simhost::widget_class_main_window).size(), 1u);
}

TEST_F(KeyDialogTest, GetMyKeyOpensTheWebServiceInTheBrowser) {
    start_enabled();
    ASSERT_TRUE(w.click_menu_item("Pilot key..."));
    ASSERT_TRUE(press("Get my key..."));
    // The script prints one argument a line, so the exact match also shows that the address was
    // the only argument.
    EXPECT_EQ(wait_opened(), std::string("https://") + site + "/\n");
    fs::remove(opened);
}

TEST_F(KeyDialogTest, AHangingClipboardToolCostsTheClickAtMostTheBound) {
    // Part of a key comes out before the tool hangs. exec turns the shell itself into the sleeper,
    // so ending that process leaves no child behind that keeps the output pipe open.
    tool(clipboard_tools().front()[0], "printf ORB-AB12; exec sleep 30");
    start_enabled();
    ASSERT_TRUE(w.click_menu_item("Pilot key..."));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(press("Paste"));
    const auto took = std::chrono::steady_clock::now() - start;
    // The extra second allows for slow process starts on a loaded machine, and is still far from
    // the tool's own time.
    EXPECT_LT(took, clipboard_bound + std::chrono::milliseconds(1000));  // the tool would take 30 s
    // The "ORB-AB12" that did arrive is too short to be a key, so the message is the same as for
    // an empty clipboard.
    EXPECT_EQ(status(), std::string("No pilot key on the clipboard - copy it on ") + site + " first");
}

}  // namespace
}  // namespace corvane::testing
