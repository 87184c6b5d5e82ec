// Reading the Windows clipboard: the text as UTF-8, bounded in size and in time.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "clipboard_win.h"
#include "keydlg/clipboard.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using testing::put_clipboard_text;

// Each case puts its text on the clipboard and reads it back. The limit is 64 * 1024 = 65536
// characters: a text of that length comes back whole, while 65537 gives nothing at all, not a
// shortened text. A lone surrogate has no UTF-8 form, so it turns into U+FFFD, the bytes EF BF BD.
TEST(WindowsClipboard, TheTextAsUtf8OrNothing) {
    struct Case {
        const char* name;
        std::wstring text;
        std::optional<std::string> read;
    } cases[] = {
        {"a key with spaces", L"  orb-ab12-cd34-ef56  ", "  orb-ab12-cd34-ef56  "},
        {"beyond ASCII", L"Z\u00fcrich \u2708 \U0001F4E1", "Z\xC3\xBCrich \xE2\x9C\x88 \xF0\x9F\x93\xA1"},
        {"a lone surrogate", std::wstring(L"a") + wchar_t(0xD800) + L"b", "a\xEF\xBF\xBD" "b"},
        {"the most it takes", std::wstring(64 * 1024, L'k'), std::string(64 * 1024, 'k')},
        {"one character more", std::wstring(64 * 1024 + 1, L'k'), std::nullopt},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(put_clipboard_text(c.text)) << c.name;
        EXPECT_EQ(clipboard_text(), c.read) << c.name;
    }
    // The last case left a text on the clipboard that also reads as nothing, so the clipboard is
    // emptied first to test the absence of text by itself.
    ASSERT_TRUE(testing::empty_clipboard());
    EXPECT_EQ(clipboard_text(), std::nullopt) << "no text";
}

// Another program holding the clipboard open: waited for until the bound, no longer.
TEST(WindowsClipboard, AClipboardHeldOpenCostsAtMostTheBound) {
    ASSERT_TRUE(put_clipboard_text(L"ORB-AB12-CD34-EF56"));
    using std::chrono::milliseconds;
    struct Case {
        milliseconds held;
        milliseconds bound;
        std::optional<std::string> read;
    } cases[] = {{milliseconds(100), clipboard_bound, "ORB-AB12-CD34-EF56"}, {milliseconds(5000), milliseconds(500), {}}};
    for (const auto& [held, bound, read] : cases) {
        HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        bool open = false;
        std::thread holder([&] {
            // Held by a window, as a program holds it; the reader opens it without one.
            const HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
            open = window != nullptr && OpenClipboard(window);
            SetEvent(opened);
            // The hold ends after held or as soon as the reader has returned, whichever is first,
            // so the 5000 ms case does not make the test last 5 s.
            WaitForSingleObject(release, static_cast<DWORD>(held.count()));
            if (open) CloseClipboard();
            if (window != nullptr) DestroyWindow(window);
        });
        // The clock may start only once the holder has tried to open the clipboard, otherwise the
        // reader could get in first and find it free.
        WaitForSingleObject(opened, INFINITE);
        const auto start = Clock::now();
        const std::optional<std::string> text = clipboard_text(bound);
        const auto took = Clock::now() - start;
        // Release and join come before the assertions: a failing ASSERT_TRUE returns at once, and
        // destroying a thread that is still joinable terminates the program. The join also makes
        // it sound to read open here.
        SetEvent(release);
        holder.join();
        CloseHandle(opened);
        CloseHandle(release);
        ASSERT_TRUE(open) << "the holder could not open the clipboard";
        EXPECT_EQ(text, read) << "held for " << held.count() << " ms";
        if (!read) {
            EXPECT_GE(took, bound);
            EXPECT_LT(took, bound + std::chrono::seconds(2));  // not the whole 5 s
        }
    }
}

}  // namespace
}  // namespace corvane
