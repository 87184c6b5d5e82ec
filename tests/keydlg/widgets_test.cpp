// Loading the widget library: all 13 functions or none.
#include <gtest/gtest.h>

#include "keydlg/widgets.h"

namespace corvane {
namespace {

TEST(LoadWidgets, AllThirteenOrNone) {
    const std::optional<WidgetsApi> full = load_widgets(SIMHOST_WIDGETS_LIB);
    ASSERT_TRUE(full.has_value());
// CORVANE_WIDGET_FUNCTIONS applies the given macro to each entry of its list, so name becomes a
// member of the API struct here, and a function added to the list is checked without touching this
// test.
#define CORVANE_EXPECT_FOUND(name, ret, params) EXPECT_NE(full->name, nullptr) << #name;
    CORVANE_WIDGET_FUNCTIONS(CORVANE_EXPECT_FOUND)
#undef CORVANE_EXPECT_FOUND

    EXPECT_FALSE(load_widgets(PARTIAL_WIDGETS_LIB).has_value());
    EXPECT_FALSE(load_widgets("/nonexistent/XPWidgets_64.so").has_value());
}

// Only the branch of the platform being built is compiled, so each expected path is checked by a
// build on its own system.
TEST(LoadWidgets, ThePlatformsLibraryInsideTheSimulatorFolder) {
#if defined(__APPLE__)
    EXPECT_EQ(widgets_library_path("/X-Plane 12"), "/X-Plane 12/Resources/plugins/XPWidgets.framework/XPWidgets");
#elif defined(_WIN32)
    EXPECT_EQ(widgets_library_path("C:/X-Plane 12"), "C:/X-Plane 12/Resources/plugins/XPWidgets_64.dll");
#else
    EXPECT_EQ(widgets_library_path("/X-Plane 12"), "/X-Plane 12/Resources/plugins/XPWidgets_64.so");
#endif
}

}  // namespace
}  // namespace corvane
