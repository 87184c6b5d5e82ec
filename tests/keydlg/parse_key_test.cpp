// The pilot key rule over the forms a pilot's clipboard or typing really takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "keydlg/parse_key.h"

namespace corvane {
namespace {

struct KeyCase {
    const char* text;
    const char* key;  // nullptr: no key
};

TEST(ParseKey, FormsOfTheSameKeyAndNonKeys) {
    const KeyCase cases[] = {
        {"ORB-AB12-CD34-EF56", "ORB-AB12-CD34-EF56"},
        // copied from a web page: lower case, spaces before, a line break after
        {"   orb-ab12-cd34-ef56\n", "ORB-AB12-CD34-EF56"},
        {"\r\n\torb-ab12-cd34-ef56\r\n", "ORB-AB12-CD34-EF56"},
        // the twelve characters alone, without prefix and dashes
        {"ab12cd34ef56", "ORB-AB12-CD34-EF56"},
        {"AB12 CD34 EF56", "ORB-AB12-CD34-EF56"},
        // the prefix letters directly followed by the twelve
        {"orbab12cd34ef56", "ORB-AB12-CD34-EF56"},
        // twelve characters that happen to begin with the prefix letters are a key of their own
        {"ORB1CD34EF56", "ORB-ORB1-CD34-EF56"},
        {"ORB-ORB1-CD34-EF56", "ORB-ORB1-CD34-EF56"},
        // punctuation and non-ASCII letters are not part of a key
        {"«ORB_AB12.CD34/EF56»", "ORB-AB12-CD34-EF56"},
        {"ORB-AB12-CD34-EF5\xC3\xA9", nullptr},
        // only two groups after the prefix
        {"ORB-AB12-CD34", nullptr},
        // 13 letters and digits
        {"ORB-AB12-CD34-EF567", nullptr},
        {"AB12CD34EF567", nullptr},
        // 15 that do not begin with the prefix letters
        {"XYZAB12CD34EF56", nullptr},
        // the prefix followed by eleven
        {"ORB-AB12-CD34-EF5", nullptr},
        {"", nullptr},
        {"-- -\n", nullptr},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::string> key = parse_key(c.text);
        if (c.key == nullptr) {
            EXPECT_FALSE(key.has_value()) << *key;
        } else {
            ASSERT_TRUE(key.has_value());
            EXPECT_EQ(*key, c.key);
        }
    }
}

TEST(ParseKey, AWholePageOnTheClipboardIsNoKey) {
    std::string page(100000, 'a');
    EXPECT_FALSE(parse_key(page).has_value());
    // a key somewhere inside a longer text is not picked out of it
    EXPECT_FALSE(parse_key("your key is ORB-AB12-CD34-EF56").has_value());
}

}  // namespace
}  // namespace corvane
