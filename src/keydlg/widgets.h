#pragma once

// The simulator's widget library, opened at run time: the two windows of the plug-in (pilot key,
// flight number) are built from its widgets. Main thread only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "xplm/host_types.h"

namespace corvane {

// The 13 widget functions in lookup order: X(name, return type, parameter list).
#define CORVANE_WIDGET_FUNCTIONS(X)                                                                      \
    X(XPCreateWidget, xp::WidgetID,                                                                       \
      (int, int, int, int, int, const char*, int, xp::WidgetID, xp::WidgetClass))                         \
    X(XPShowWidget, void, (xp::WidgetID))                                                                 \
    X(XPHideWidget, void, (xp::WidgetID))                                                                 \
    X(XPIsWidgetVisible, int, (xp::WidgetID))                                                             \
    X(XPGetWidgetDescriptor, int, (xp::WidgetID, char*, int))                                             \
    X(XPSetWidgetDescriptor, void, (xp::WidgetID, const char*))                                           \
    X(XPSetWidgetProperty, void, (xp::WidgetID, xp::WidgetPropertyID, std::intptr_t))                     \
    X(XPGetWidgetProperty, std::intptr_t, (xp::WidgetID, xp::WidgetPropertyID, int*))                     \
    X(XPAddWidgetCallback, void, (xp::WidgetID, xp::WidgetCallback))                                      \
    X(XPSetKeyboardFocus, xp::WidgetID, (xp::WidgetID))                                                   \
    X(XPBringRootWidgetToFront, void, (xp::WidgetID))                                                     \
    X(XPGetWidgetGeometry, void, (xp::WidgetID, int*, int*, int*, int*))                                  \
    X(XPDestroyWidget, void, (xp::WidgetID, int))

struct WidgetsApi {
#define CORVANE_WIDGET_FIELD(name, ret, params) ret(*name) params = nullptr;
    CORVANE_WIDGET_FUNCTIONS(CORVANE_WIDGET_FIELD)
#undef CORVANE_WIDGET_FIELD
};

// The widget library's file inside the X-Plane folder, for the platform built for.
std::filesystem::path widgets_library_path(const std::filesystem::path& xplane_folder);

// Opens the library and looks up all 13 functions; any failure, or any name missing, gives
// nothing (and the library is closed again).
std::optional<WidgetsApi> load_widgets(const std::filesystem::path& library);

// The widget functions of this process: looked for on the first call only, in the X-Plane folder
// given then (UTF-8, as the simulator names it); later calls return the same answer, found or not.
// Null when there are none.
const WidgetsApi* widgets_api(std::string_view xplane_folder);

// A widget's text (a text field's content): at most max_bytes, invalid UTF-8 replaced.
std::string widget_text(const WidgetsApi& api, xp::WidgetID widget, int max_bytes);

// A rectangle as the widget functions take it: left, top, right, bottom.
struct WidgetRect {
    int left, top, right, bottom;
};

// Widgets as the two windows build them: every one visible, all but the window inside it.
xp::WidgetID create_main_window(const WidgetsApi& api, WidgetRect r, const char* title);
xp::WidgetID create_caption(const WidgetsApi& api, xp::WidgetID window, WidgetRect r, const char* text);
xp::WidgetID create_text_field(const WidgetsApi& api, xp::WidgetID window, WidgetRect r, int max_chars);
xp::WidgetID create_push_button(const WidgetsApi& api, xp::WidgetID window, WidgetRect r, const char* label);
xp::WidgetID create_check_box(const WidgetsApi& api, xp::WidgetID window, WidgetRect r);

// A check box's state.
bool is_checked(const WidgetsApi& api, xp::WidgetID check_box);
void set_checked(const WidgetsApi& api, xp::WidgetID check_box, bool checked);

}  // namespace corvane
