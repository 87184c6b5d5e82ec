// Widgets as the fake widget library keeps them, and what a pilot does with them.

#include <algorithm>
#include <cstring>

#include "widget_bridge.h"
#include "world.h"

namespace simhost {

// Keeps the widgets in a map keyed by handle and serves two sides from it. The functions in the
// bridge table create, change and destroy widgets for the fake library, and each notes the call
// first. The World methods act as the pilot: they check a widget's class and whether it is shown,
// then change its state or send a message that climbs the containers. A handle that is not in the
// map gives null here, so callers must test for it.
Widget* World::widget(const void* handle) {
    auto it = widgets.find(from_ptr(handle));
    return it == widgets.end() ? nullptr : &it->second;
}

// new_handle only counts up and the map sorts by handle, which makes this creation order. A
// pointer stays good until its own widget is erased.
std::vector<const Widget*> World::widget_list() const {
    std::vector<const Widget*> out;
    for (const auto& [id, wd] : widgets) out.push_back(&wd);
    return out;
}

std::vector<Widget*> World::children(Handle parent) {
    std::vector<Widget*> out;
    for (auto& [id, wd] : widgets)
        if (wd.container == parent) out.push_back(&wd);
    return out;
}

// Climbs to the widget without a container; one hidden link is enough for false, so a visible
// button in a hidden window is not shown. An unknown id or a container that is gone also gives
// false.
bool World::widget_shown(Handle id) {
    for (Widget* wd = widget(to_ptr(id)); wd != nullptr; wd = widget(to_ptr(wd->container))) {
        if (!wd->visible) return false;
        if (wd->container == 0) return true;
    }
    return false;
}

int World::send_widget_message(Handle id, int message, std::intptr_t param1, std::intptr_t param2) {
    // Up the container chain until a callback handles it, as the simulator does for button messages.
    for (Handle target = id; target != 0;) {
        Widget* wd = widget(to_ptr(target));
        if (wd == nullptr) return 0;
        const std::vector<WidgetFn> callbacks = wd->callbacks;  // a callback may destroy the widget
        // Read before the callbacks run, because wd dangles once one of them destroys the widget.
        // The climb can then still go on to the parent.
        const Handle parent = wd->container;
        for (WidgetFn cb : callbacks)
            if (cb(message, to_ptr(target), param1, param2) != 0) return 1;
        target = parent;
    }
    return 0;
}

bool World::type_into(Handle id, std::string_view text) {
    Widget* wd = widget(to_ptr(id));
    if (wd == nullptr || wd->widget_class != widget_class_text_field || !widget_shown(id)) return false;
    std::string value(text);
    // A missing or negative limit leaves the text whole, and 0 empties it. The limit counts bytes:
    // with 4, "KSEAX" becomes "KSEA".
    auto max = wd->properties.find(prop_text_field_max_chars);
    if (max != wd->properties.end() && max->second >= 0 && value.size() > static_cast<std::size_t>(max->second))
        value.resize(static_cast<std::size_t>(max->second));
    wd->descriptor = value;
    return true;
}

bool World::press_button(Handle id) {
    Widget* wd = widget(to_ptr(id));
    if (wd == nullptr || wd->widget_class != widget_class_button || !widget_shown(id)) return false;
    // operator[] adds a missing property as 0, so a button whose type was never set counts as a
    // push button.
    if (wd->properties[prop_button_type] != 0) return false;  // not a push button
    // param1 names the button, so a callback on a container can tell which one was pressed. wd may
    // be gone afterwards. Returning true means pressed, not handled.
    send_widget_message(id, msg_push_button_pressed, static_cast<std::intptr_t>(id), 0);
    return true;
}

bool World::set_check_box(Handle id, bool checked) {
    Widget* wd = widget(to_ptr(id));
    if (wd == nullptr || wd->widget_class != widget_class_button || !widget_shown(id)) return false;
    if (wd->properties[prop_button_type] != 1) return false;
    // Stored before the message goes out, so a callback that reads the property sees the new
    // state.
    wd->properties[prop_button_state] = checked ? 1 : 0;
    send_widget_message(id, msg_button_state_changed, static_cast<std::intptr_t>(id), checked ? 1 : 0);
    return true;
}

// Only delivers the message; hiding or destroying the window is left to a callback.
bool World::close_window(Handle id) {
    Widget* wd = widget(to_ptr(id));
    if (wd == nullptr || wd->widget_class != widget_class_main_window || !widget_shown(id)) return false;
    if (wd->properties[prop_main_window_has_close_boxes] == 0) return false;
    send_widget_message(id, msg_close_button_pushed, static_cast<std::intptr_t>(id), 0);
    return true;
}

}  // namespace simhost

using simhost::world;

namespace {

// A null handle counts as misuse too, since no widget has id 0; callers that accept null test for
// it first.
simhost::Widget* live_widget(void* handle, const char* function) {
    simhost::Widget* wd = world().widget(handle);
    if (wd == nullptr) world().note_misuse(std::string(function) + ": not a live widget");
    return wd;
}

void* create(int left, int top, int right, int bottom, int visible, const char* descriptor, int is_root,
             void* container, int widget_class) {
    auto& w = world();
    w.note_call("XPCreateWidget");
    // Checked before a handle is drawn, so a dead container adds no widget. Null is allowed and
    // gives a widget without a container.
    if (container != nullptr && live_widget(container, "XPCreateWidget") == nullptr) return nullptr;
    simhost::Widget wd;
    wd.id = w.new_handle();
    wd.left = left;
    wd.top = top;
    wd.right = right;
    wd.bottom = bottom;
    wd.visible = visible != 0;
    wd.descriptor = descriptor ? descriptor : "";
    wd.is_root = is_root != 0;
    wd.container = simhost::from_ptr(container);
    wd.widget_class = widget_class;
    w.widgets[wd.id] = wd;
    return simhost::to_ptr(wd.id);
}

void show(void* widget) {
    world().note_call("XPShowWidget");
    if (auto* wd = live_widget(widget, "XPShowWidget")) wd->visible = true;
}

void hide(void* widget) {
    world().note_call("XPHideWidget");
    if (auto* wd = live_widget(widget, "XPHideWidget")) wd->visible = false;
}

int is_visible(void* widget) {
    world().note_call("XPIsWidgetVisible");
    auto* wd = live_widget(widget, "XPIsWidgetVisible");
    return wd && wd->visible ? 1 : 0;
}

// Returns the full length even when less was copied, and writes a NUL only if there is room. For
// "KSEA", a max_length of 3 yields "KSE" without a NUL and returns 4. A null out just asks for the
// length.
int get_descriptor(void* widget, char* out, int max_length) {
    world().note_call("XPGetWidgetDescriptor");
    auto* wd = live_widget(widget, "XPGetWidgetDescriptor");
    if (wd == nullptr) return 0;
    const int len = static_cast<int>(wd->descriptor.size());
    if (out != nullptr && max_length > 0) {
        const int n = std::min(len, max_length);
        std::memcpy(out, wd->descriptor.data(), static_cast<std::size_t>(n));
        if (n < max_length) out[n] = '\0';
    }
    return len;
}

void set_descriptor(void* widget, const char* descriptor) {
    world().note_call("XPSetWidgetDescriptor");
    if (auto* wd = live_widget(widget, "XPSetWidgetDescriptor")) wd->descriptor = descriptor ? descriptor : "";
}

void set_property(void* widget, int property, std::intptr_t value) {
    world().note_call("XPSetWidgetProperty");
    if (auto* wd = live_widget(widget, "XPSetWidgetProperty")) wd->properties[property] = value;
}

std::intptr_t get_property(void* widget, int property, int* out_exists) {
    world().note_call("XPGetWidgetProperty");
    auto* wd = live_widget(widget, "XPGetWidgetProperty");
    // Cleared ahead of the early returns, so the caller can tell a stored 0 from a missing
    // property.
    if (out_exists) *out_exists = 0;
    if (wd == nullptr) return 0;
    auto it = wd->properties.find(property);
    if (it == wd->properties.end()) return 0;
    if (out_exists) *out_exists = 1;
    return it->second;
}

void add_callback(void* widget, simhost::WidgetFn callback) {
    world().note_call("XPAddWidgetCallback");
    // The newest callback sees messages first, as in the simulator.
    if (auto* wd = live_widget(widget, "XPAddWidgetCallback")) wd->callbacks.insert(wd->callbacks.begin(), callback);
}

void* set_keyboard_focus(void* widget) {
    auto& w = world();
    w.note_call("XPSetKeyboardFocus");
    // Null is let through and clears the focus; a dead widget leaves the focus as it was.
    if (widget != nullptr && live_widget(widget, "XPSetKeyboardFocus") == nullptr) return nullptr;
    w.keyboard_focus = simhost::from_ptr(widget);
    return widget;
}

void bring_root_to_front(void* widget) {
    auto& w = world();
    w.note_call("XPBringRootWidgetToFront");
    simhost::Widget* wd = live_widget(widget, "XPBringRootWidgetToFront");
    while (wd != nullptr && wd->container != 0) wd = w.widget(simhost::to_ptr(wd->container));
    // The top is the widget whose container is 0; is_root is not consulted.
    if (wd != nullptr) w.front_root = wd->id;
}

void get_geometry(void* widget, int* left, int* top, int* right, int* bottom) {
    world().note_call("XPGetWidgetGeometry");
    simhost::Widget none;
    simhost::Widget* wd = live_widget(widget, "XPGetWidgetGeometry");
    if (wd == nullptr) wd = &none;
    if (left) *left = wd->left;
    if (top) *top = wd->top;
    if (right) *right = wd->right;
    if (bottom) *bottom = wd->bottom;
}

void destroy(void* widget, int destroy_children) {
    auto& w = world();
    w.note_call("XPDestroyWidget");
    if (live_widget(widget, "XPDestroyWidget") == nullptr) return;
    std::vector<simhost::Handle> doomed{simhost::from_ptr(widget)};
    // doomed is also the work list and grows during the walk, hence the index. A window holding a
    // panel holding a button goes from {window} to {window, panel} to all three. Without
    // destroy_children it keeps one entry, and the direct children lose their container.
    for (std::size_t k = 0; k < doomed.size(); ++k) {
        for (simhost::Widget* child : w.children(doomed[k])) {
            if (destroy_children) {
                doomed.push_back(child->id);
            } else {
                child->container = 0;
            }
        }
    }
    for (auto id : doomed) {
        w.widgets.erase(id);
        if (w.keyboard_focus == id) w.keyboard_focus = 0;
        if (w.front_root == id) w.front_root = 0;
    }
}

// Filled by position, so the order must match the fields of simhost_WidgetBridge. The library
// compares the version before it calls any entry.
const simhost_WidgetBridge bridge = {
    simhost_widget_bridge_version,
    create,
    show,
    hide,
    is_visible,
    get_descriptor,
    set_descriptor,
    set_property,
    get_property,
    add_callback,
    set_keyboard_focus,
    bring_root_to_front,
    get_geometry,
    destroy,
};

}  // namespace

extern "C" SIMHOST_EXPORT const simhost_WidgetBridge* simhost_widget_bridge(void) { return &bridge; }
