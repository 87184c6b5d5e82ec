// Words of folder paths and the lower case used for aircraft file names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "models/words.h"

namespace corvane::models {
namespace {

using Words = std::set<std::string>;

TEST(WordSet, SplitsLowersAndCollapses) {
    const struct {
        std::string text;
        Words words;
    } cases[] = {
        {"Aircraft/Laminar Research/Cessna 172SP", {"aircraft", "laminar", "research", "cessna", "172sp"}},
        {"", {}},
        {"/-_ ./", {}},
        {"Foo-Jet_2 FOO foo", {"foo", "jet", "2"}},
        {"Aircraft/Extra/Foo Jet", {"aircraft", "extra", "foo", "jet"}},
        // Accented Latin, Greek and Cyrillic letters are part of words and are lowered.
        {"Flugzeuge/ÜBERFLÜGEL Ätna", {"flugzeuge", "überflügel", "ätna"}},
        {"ŁÓDŹ Śmigło", {"łódź", "śmigło"}},
        {"ΑΕΡΟΠΛΑΝΟ Ту-154М", {"αεροπλανο", "ту", "154м"}},
        // Other scripts and digits count as word characters; NFD accents stay inside the word.
        {"東方航空 A320", {"東方航空", "a320"}},
        {"Cafe\xCC\x81 ½", {"cafe\xCC\x81", "½"}},
        // Punctuation and symbols outside ASCII separate words.
        {"Boeing™ 747·8 «Jumbo» ✈ x×y — z", {"boeing", "747", "8", "jumbo", "x", "y", "z"}},
        {"A\xC2\xA0" "B\xE3\x80\x80" "C", {"a", "b", "c"}},
        // Invalid bytes become U+FFFD, which separates.
        {"ab\xFF" "cd", {"ab", "cd"}},
    };
    for (const auto& c : cases) EXPECT_EQ(word_set(c.text), c.words) << c.text;
}

TEST(LowerText, CoversLatinGreekCyrillicAndKeepsTheRest) {
    EXPECT_EQ(lower_text("CESSNA_172SP.ACF"), "cessna_172sp.acf");
    EXPECT_EQ(lower_text("ÀÉÎÕÜÝÞ×"), "àéîõüýþ×");
    EXPECT_EQ(lower_text("ĀĆĘĞĲŁŃŊŒŠŸŹŽ"), "āćęğĳłńŋœšÿźž");
    EXPECT_EQ(lower_text("ΆΈΊΌΎΏΣΩ"), "άέίόύώσω");
    EXPECT_EQ(lower_text("ЁЖЯѢҐӁ"), "ёжяѣґӂ");
    EXPECT_EQ(lower_text("東方 ß ÿ"), "東方 ß ÿ");
    EXPECT_EQ(lower_text("a\xC3"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvane::models
