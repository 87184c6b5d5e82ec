/*
 * Binds the simulator's widget library at run time and wraps its functions in helpers for windows,
 * captions, fields, buttons and check boxes. widgets_api finds the library file, loads it once and
 * keeps the table of function pointers, which callers then pass to each helper. The helpers keep
 * no state of their own: what a widget shows or holds is read from and written to the library.
 */
#include "keydlg/widgets.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/dynamic_library.h"
#include "base/file_name.h"
#include "base/text.h"

namespace corvane {

std::filesystem::path widgets_library_path(const std::filesystem::path& xplane_folder) {
#if defined(__APPLE__)
    return xplane_folder / "Resources/plugins/XPWidgets.framework/XPWidgets";
#elif defined(_WIN32)
    return xplane_folder / "Resources/plugins/XPWidgets_64.dll";
#else
    return xplane_folder / "Resources/plugins/XPWidgets_64.so";
#endif
}

std::optional<WidgetsApi> load_widgets(const std::filesystem::path& library) {
    void* handle = open_library(library);
    if (handle == nullptr) return std::nullopt;
    WidgetsApi api;
    bool complete = true;
// One expansion per function in the list. After the first missing name the remaining lookups are
// skipped, so complete stays false and the partly filled table is never returned.
#define CORVANE_WIDGET_LOOKUP(name, ret, params)                          \
    if (complete) {                                                     \
        void* symbol = library_symbol(handle, #name);                   \
        complete = symbol != nullptr;                                   \
        api.name = reinterpret_cast<ret(*) params>(symbol);             \
    }
    CORVANE_WIDGET_FUNCTIONS(CORVANE_WIDGET_LOOKUP)
#undef CORVANE_WIDGET_LOOKUP
    if (!complete) {
        // The pointers found so far lead into this library, so the table is dropped together with
        // the handle.
        close_library(handle);
        return std::nullopt;
    }
    // Kept open for the life of the process: the windows built from it live as long.
    return api;
}

const WidgetsApi* widgets_api(std::string_view xplane_folder) {
    // The static is initialised on the first call only, so a failed load is remembered too and a
    // different folder passed later has no effect.
    static const std::optional<WidgetsApi> api = load_widgets(widgets_library_path(path_from_utf8(xplane_folder)));
    return api ? &*api : nullptr;
}

std::string widget_text(const WidgetsApi& api, xp::WidgetID widget, int max_bytes) {
    // The extra zero byte keeps the buffer terminated even when max_bytes bytes are written.
    std::vector<char> buffer(static_cast<std::size_t>(max_bytes) + 1, '\0');
    const int full = api.XPGetWidgetDescriptor(widget, buffer.data(), max_bytes);
    // The returned count is not taken as a length unchecked: with max_bytes 63, a result of 80
    // becomes 63 and -1 becomes 0, so the view stays inside the buffer.
    const auto length = static_cast<std::size_t>(std::clamp(full, 0, max_bytes));
    std::string_view text(buffer.data(), length);
    // Text ends at the first NUL. Without one, find gives npos and substr keeps the whole view.
    text = text.substr(0, text.find('\0'));
    return repair_utf8(text);
}

namespace {

xp::WidgetID create(const WidgetsApi& api, xp::WidgetID window, WidgetRect r, const char* text,
                    xp::WidgetClass kind) {
    // A null window makes the new widget a root without a container; otherwise it goes inside the
    // given window. The 1 before the text makes it visible at once.
    return api.XPCreateWidget(r.left, r.top, r.right, r.bottom, 1, text, window == nullptr ? 1 : 0, window, kind);
}

}  // namespace

xp::WidgetID create_main_window(const WidgetsApi& api, WidgetRect r, const char* title) {
    xp::WidgetID window = create(api, nullptr, r, title, xp::widget_main_window);
    api.XPSetWidgetProperty(window, xp::prop_main_window_has_close_boxes, 1);
    return window;
}

xp::WidgetID create_caption(const WidgetsApi& api, xp::WidgetID window, WidgetRect r, const char* text) {
    return create(api, window, r, text, xp::widget_caption);
}

xp::WidgetID create_text_field(const WidgetsApi& api, xp::WidgetID window, WidgetRect r, int max_chars) {
    xp::WidgetID field = create(api, window, r, "", xp::widget_text_field);
    api.XPSetWidgetProperty(field, xp::prop_max_characters, max_chars);
    return field;
}

xp::WidgetID create_push_button(const WidgetsApi& api, xp::WidgetID window, WidgetRect r, const char* label) {
    xp::WidgetID button = create(api, window, r, label, xp::widget_button);
    api.XPSetWidgetProperty(button, xp::prop_button_type, xp::push_button);
    api.XPSetWidgetProperty(button, xp::prop_button_behavior, xp::button_behavior_push);
    return button;
}

xp::WidgetID create_check_box(const WidgetsApi& api, xp::WidgetID window, WidgetRect r) {
    xp::WidgetID box = create(api, window, r, "", xp::widget_button);
    // A check box is a button widget: the radio type sets its look, the check box behaviour makes
    // a click toggle it.
    api.XPSetWidgetProperty(box, xp::prop_button_type, xp::radio_button);
    api.XPSetWidgetProperty(box, xp::prop_button_behavior, xp::button_behavior_check_box);
    return box;
}

bool is_checked(const WidgetsApi& api, xp::WidgetID check_box) {
    return api.XPGetWidgetProperty(check_box, xp::prop_button_state, nullptr) != 0;
}

void set_checked(const WidgetsApi& api, xp::WidgetID check_box, bool checked) {
    api.XPSetWidgetProperty(check_box, xp::prop_button_state, checked ? 1 : 0);
}

}  // namespace corvane
