/*
 * Checks the binding of host functions by passing a fake lookup that records each name and can
 * refuse one. A complete run supplies the list of names, and each of them is then refused in turn.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xplm/host_api.h"

namespace corvane {
namespace {

// Every name the binding asks for, in order, and a lookup that lacks one chosen name.
std::vector<std::string> asked;
std::string missing_name;
// Only its address is used, as a non-null result; nothing here calls through it.
int dummy_function;

void* fake_lookup(const char* name) {
    asked.emplace_back(name);
    return missing_name == name ? nullptr : &dummy_function;
}

TEST(BindTable, AsksForAll52InOrderAndFailsAtTheFirstMissingName) {
    missing_name.clear();
    asked.clear();
    HostApi table{};
    ASSERT_TRUE(bind_table(table, fake_lookup));
    ASSERT_EQ(asked.size(), static_cast<std::size_t>(host_function_count));
    EXPECT_EQ(asked.front(), "XPLMDebugString");
    EXPECT_EQ(asked.back(), "XPLMDrawString");
    EXPECT_NE(table.XPLMDrawString, nullptr);

    // A copy, because the loop clears asked before each run.
    const std::vector<std::string> all = asked;
    for (std::size_t i = 0; i < all.size(); ++i) {
        missing_name = all[i];
        asked.clear();
        HostApi partial{};
        EXPECT_FALSE(bind_table(partial, fake_lookup)) << all[i];
        EXPECT_EQ(asked.size(), i + 1) << "lookup must stop at " << all[i];
    }
}

}  // namespace
}  // namespace corvane
