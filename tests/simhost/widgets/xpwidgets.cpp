// The fake widget library: the 13 widget functions the plug-in opens at run time. It keeps no
// state of its own; every call goes to the widgets of the host's world, found through the table
// the host exports (the executable on Linux and macOS, its XPLM_64.dll on Windows).

#include <cstdint>
#include <cstdio>

#include "../widget_bridge.h"
#include "base/dynamic_library.h"

// Forwards each widget call to its counterpart in the host's table, which host() fetches once.
// Without a usable table the calls do nothing, and those with a result return null or 0.
#define WIDGETS_EXPORT SIMHOST_EXPORT

namespace {

// The static is set on the first call and kept for good, a failure included: a missing symbol or
// another version gives null from then on, and the message is printed once.
const simhost_WidgetBridge* host() {
    static const simhost_WidgetBridge* table = [] {
        using Getter = const simhost_WidgetBridge* (*)();
        auto get = reinterpret_cast<Getter>(corvane::loaded_symbol("XPLM_64.dll", "simhost_widget_bridge"));
        const simhost_WidgetBridge* t = get ? get() : nullptr;
        // Compared before any entry is called, since a table of another layout would send calls
        // through the wrong pointers.
        if (t == nullptr || t->version != simhost_widget_bridge_version) {
            std::fputs("XPWidgets (simulated): the host does not export a matching simhost_widget_bridge\n", stderr);
            // The cast gives both returns of the lambda the same type, which its return type
            // deduction needs.
            return static_cast<const simhost_WidgetBridge*>(nullptr);
        }
        return t;
    }();
    return table;
}

}  // namespace

extern "C" {

WIDGETS_EXPORT void* XPCreateWidget(int left, int top, int right, int bottom, int visible, const char* descriptor,
                                    int is_root, void* container, int widget_class) {
    return host() ? host()->create(left, top, right, bottom, visible, descriptor, is_root, container, widget_class)
                  : nullptr;
}

WIDGETS_EXPORT void XPShowWidget(void* widget) {
    if (host()) host()->show(widget);
}

WIDGETS_EXPORT void XPHideWidget(void* widget) {
    if (host()) host()->hide(widget);
}

WIDGETS_EXPORT int XPIsWidgetVisible(void* widget) { return host() ? host()->is_visible(widget) : 0; }

WIDGETS_EXPORT int XPGetWidgetDescriptor(void* widget, char* out, int max_length) {
    return host() ? host()->get_descriptor(widget, out, max_length) : 0;
}

WIDGETS_EXPORT void XPSetWidgetDescriptor(void* widget, const char* descriptor) {
    if (host()) host()->set_descriptor(widget, descriptor);
}

WIDGETS_EXPORT void XPSetWidgetProperty(void* widget, int property, std::intptr_t value) {
    if (host()) host()->set_property(widget, property, value);
}

WIDGETS_EXPORT std::intptr_t XPGetWidgetProperty(void* widget, int property, int* out_exists) {
    if (host()) return host()->get_property(widget, property, out_exists);
    // The host's get_property would clear this; without a table it has to happen here.
    if (out_exists) *out_exists = 0;
    return 0;
}

WIDGETS_EXPORT void XPAddWidgetCallback(void* widget, simhost::WidgetFn callback) {
    if (host()) host()->add_callback(widget, callback);
}

WIDGETS_EXPORT void* XPSetKeyboardFocus(void* widget) { return host() ? host()->set_keyboard_focus(widget) : nullptr; }

WIDGETS_EXPORT void XPBringRootWidgetToFront(void* widget) {
    if (host()) host()->bring_root_to_front(widget);
}

// Without a table the outputs keep what the caller had in them; with one, a dead widget sets them
// to 0.
WIDGETS_EXPORT void XPGetWidgetGeometry(void* widget, int* left, int* top, int* right, int* bottom) {
    if (host()) host()->get_geometry(widget, left, top, right, bottom);
}

WIDGETS_EXPORT void XPDestroyWidget(void* widget, int destroy_children) {
    if (host()) host()->destroy(widget, destroy_children);
}

}  // extern "C"
