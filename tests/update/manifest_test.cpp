#include "update/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::update {
namespace {

const std::string digest(64, 'a');

TEST(Manifest, ReadsVersionAndEachPlatformsFile) {
    const auto m = parse_manifest("version 0.6.8\r\nmac /plugin/mac.xpl 1234 " + std::string(64, 'B') +
                                  "\nlin\t/plugin/lin.xpl  +99 " + digest + "\nwin /plugin/win.xpl 7 " + digest + "\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "0.6.8");
    ASSERT_TRUE(m->mac);
    EXPECT_EQ(m->mac->path, "/plugin/mac.xpl");
    EXPECT_EQ(m->mac->size, 1234u);
    EXPECT_EQ(m->mac->sha256, std::string(64, 'b'));  // digest kept in lower case
    ASSERT_TRUE(m->lin);
    EXPECT_EQ(m->lin->size, 99u);
    ASSERT_TRUE(m->win);
    EXPECT_EQ(m->win->path, "/plugin/win.xpl");
    const auto* own = platform_word() == "mac" ? &m->mac : platform_word() == "win" ? &m->win : &m->lin;
    EXPECT_EQ(&m->own_file(), own);
}

TEST(Manifest, EdgeCases) {
    const std::string mac = "mac /p.xpl 5 " + digest + "\n";
    struct Case {
        std::string text;
        bool exists;
        std::string version;
    } cases[] = {
        {"version 0.6.8\n" + mac, true, "0.6.8"},
        {"version 0.6.8\nversion 0.7.0\n" + mac, true, "0.7.0"},                // the later line counts
        {mac, false, ""},                                                       // no version
        {"version 0.6.8\n", false, ""},                                         // no file line
        {"version 0.6.8\nmac p.xpl 5 " + digest + "\n", false, ""},             // path without "/"
        {"version 0.6.8\nmac /p.xpl 5 " + digest.substr(1) + "\n", false, ""},  // 63-character digest
        {"version 0.6.8\nmac /p.xpl 12a " + digest + "\n", false, ""},          // broken size spoils all
        {"version 0.6.8\nmac /p.xpl 18446744073709551616 " + digest + "\n", false, ""},  // past u64
        {"version 0.6.8 extra\n" + mac, false, ""},                             // not exactly 2 tokens
        {"version\xC2\xA0" "0.6.9\n" + mac, true, "0.6.9"},                    // Unicode white space
        {"# a comment\nbsd /b.xpl 5 " + digest + "\nversion 1.0\n" + mac, true, "1.0"},  // unknown lines
        {"version 0.6.8\nwin /w.xpl 5 " + digest + "\n", true, "0.6.8"},                  // Windows alone
        // ASCII letters, digits, dots and "+-_", at most 32 of them, are a version: it is shown
        // and logged; a part that is not a number counts as 0.
        {"version 99." + std::string(28000, '9') + "\n" + mac, false, ""},
        {"version " + std::string(32, '1') + "\n" + mac, true, std::string(32, '1')},
        {"version " + std::string(33, '1') + "\n" + mac, false, ""},
        {"version 0.x.9\n" + mac, true, "0.x.9"},
        {"version 0.6.8-beta+2_a\n" + mac, true, "0.6.8-beta+2_a"},
        {"version 0.6.8<b>\n" + mac, false, ""},
        {"version 0.6/../8\n" + mac, false, ""},
        {"version 0.6.8\nversion 0.7\x1b[2J\n" + mac, true, "0.6.8"},  // a refused line changes nothing
        {"version \xD9\xA1.0\n" + mac, false, ""},                      // digits of another script
    };
    for (const Case& c : cases) {
        const auto m = parse_manifest(c.text);
        EXPECT_EQ(m.has_value(), c.exists) << c.text;
        if (m) {
            EXPECT_EQ(m->version, c.version) << c.text;
        }
    }
}

TEST(Manifest, VersionOrder) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"0.6.10", "0.6.9", true}, {"1.0", "0.9.9", true},   {"0.6.7", "0.6.7", false},
        {"0.7", "0.6.9", true},    {"0.6.7.1", "0.6.7", true}, {"0.6.7.0", "0.6.7", true},
        {"0.x.9", "0.0.8", true},  {"0.x.9", "0.1", false},  {"0.6.6", "0.6.7", false},
        {" 0 . 6 . 8 ", "0.6.7", true}, {"4294967296", "1", false},  // a part past u32 counts as 0
    };
    for (const Case& c : cases) EXPECT_EQ(newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace corvane::update
