/*
 * Runs the text helpers over tables of input and expected output, and fills the log queue from
 * four threads at once. Each table row is compared as a whole string, so the bytes kept and the
 * number of replacement marks both count. The queue is shared by the whole process, so its test
 * empties it first and takes the lines only after all threads have joined.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log_queue.h"
#include "base/text.h"

namespace corvane {
namespace {

TEST(RepairUtf8, KeepsValidTextAndReplacesEachInvalidSequence) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // A bad sequence costs one mark, not one per byte: the three bytes ED A0 80 give a single
    // mark. The last row passes its length, 3, because the NUL would end the string early.
    const Case cases[] = {
        {"", ""},
        {"EGLL \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xA1", "EGLL \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xA1"},
        {"a\xFFz", "a" + r + "z"},
        {"\xC3", r},                      // cut short at the end
        {"\xC3(", r + "("},               // lead byte without continuation
        {"\xC0\xAF", r},                  // overlong form
        {"\xED\xA0\x80", r},              // surrogate
        {"\xF4\x90\x80\x80", r},          // above U+10FFFF
        {"\x80\x80x", r + "x"},           // stray continuation bytes
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
}

TEST(PrintableText, ReplacesControlCharactersAndInvalidUtf8) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // Here each control character gets its own mark: CR, TAB, NUL and ESC give four, "[2J" stays,
    // DEL gives a fifth.
    const Case cases[] = {
        {"ABC 123 \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xA1", "ABC 123 \xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xA1"},
        {"a\nXP Corvane: forged", "a" + r + "XP Corvane: forged"},
        {std::string("\r\t\0\x1b[2J\x7f", 8), r + r + r + r + "[2J" + r},
        {"\xC2\x85\xC2\x9F\xC2\xA0", r + r + "\xC2\xA0"},       // C1 controls; no-break space stays
        {"x\xE2\x80\xA8y\xE2\x80\xA9", "x" + r + "y" + r},        // line and paragraph separators
        {"bad\xFF", "bad" + r},
    };
    for (const Case& c : cases) EXPECT_EQ(printable_text(c.in), c.out) << c.in;
}

TEST(Text, TrimAndLower) {
    EXPECT_EQ(trim(" \t key = 1 \r\n"), "key = 1");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(ascii_lower("Online = YES \xC3\x89"), "online = yes \xC3\x89");
}

TEST(LogQueue, KeepsTheOrderOfEachThreadAndEmptiesOnTake) {
    take_pending_log();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) queue_log(std::to_string(t) + ":" + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = take_pending_log();
    ASSERT_EQ(lines.size(), 400u);
    std::vector<int> next(4, 0);
    // Threads may interleave, but "2:17" must come after "2:16": next[t] holds the number due from
    // thread t.
    for (const auto& line : lines) {
        const int t = line[0] - '0';
        EXPECT_EQ(line.substr(2), std::to_string(next[static_cast<std::size_t>(t)]++));
    }
    EXPECT_TRUE(take_pending_log().empty());
}

}  // namespace
}  // namespace corvane
