// Menus, windows and what the windows draw.

#include <algorithm>

#include "world.h"

namespace simhost {

// Keeps the simulated menus and windows in maps from handle to record, and implements the host's C
// functions on top of them. Each C function notes its call, and those given a handle look it up
// first; a dead handle is recorded as misuse and the call has no effect on the maps. From the
// other side, click_menu_item and draw_windows play the user and the simulator by running the
// plug-in's own callbacks. While a draw callback runs, World::drawing_window names its window, and
// that is how the drawing functions know where to store their boxes and strings.
Menu* World::menu(const void* handle) {
    auto it = menus.find(from_ptr(handle));
    return it == menus.end() ? nullptr : &it->second;
}

// Finds disabled items too, unlike click_menu_item, but skips separators. The result points into
// the menu map, so it must not be kept once that menu is destroyed. Without a match an empty
// ItemRef is returned.
World::ItemRef World::find_menu_item(std::string_view name) {
    // Newest menu first: a menu built again after a restart wins over a stale one.
    for (auto it = menus.rbegin(); it != menus.rend(); ++it) {
        auto& items = it->second.items;
        for (std::size_t k = 0; k < items.size(); ++k)
            if (!items[k].separator && items[k].name == name) return ItemRef{&it->second, static_cast<int>(k)};
    }
    return {};
}

bool World::click_menu_item(std::string_view name) {
    for (auto it = menus.rbegin(); it != menus.rend(); ++it) {
        Menu& m = it->second;
        if (m.handler == nullptr) continue;
        for (const auto& item : m.items) {
            // A disabled match doesn't end the search: an enabled item of the same name further
            // on, or in an older menu, is still clicked.
            if (item.separator || item.name != name || !item.enabled) continue;
            // Copy what the handler needs: it may change or destroy the menu.
            const MenuHandlerFn handler = m.handler;
            void* menu_ref = m.menu_ref;
            void* item_ref = item.item_ref;
            handler(menu_ref, item_ref);
            // Leaves at once, because the handler may have destroyed the menu that both loops are
            // walking through.
            return true;
        }
    }
    return false;
}

Window* World::window(const void* handle) {
    auto it = windows.find(from_ptr(handle));
    return it == windows.end() ? nullptr : &it->second;
}

void World::draw_windows() {
    // The handles are collected first, since a draw callback may create or destroy windows and so
    // change the map during the walk. A window created meanwhile is drawn at the next call.
    std::vector<Handle> ids;
    for (const auto& [id, win] : windows)
        if (win.visible) ids.push_back(id);
    for (Handle id : ids) {
        Window* win = window(to_ptr(id));
        // An earlier callback in this same pass may have destroyed or hidden the window.
        if (win == nullptr || !win->visible) continue;
        // What was drawn last time is dropped first, so boxes and strings hold the latest drawing
        // only. That and the count of draws also apply to a window without a draw callback.
        win->boxes.clear();
        win->strings.clear();
        ++win->draws;
        if (win->record.draw == nullptr) continue;
        drawing_window = id;
        win->record.draw(to_ptr(id), win->record.refcon);
        // win is not used after the callback, which may have destroyed the window it points to.
        drawing_window = 0;
    }
}

}  // namespace simhost

using simhost::world;

namespace {

// The function name passed in only serves the misuse message, which then tells which host call got
// the bad handle.
simhost::Menu* live_menu(void* handle, const char* function) {
    simhost::Menu* m = world().menu(handle);
    if (m == nullptr) world().note_misuse(std::string(function) + ": not a live menu");
    return m;
}

// Separators take up an index like other items, so they count in the range check. The returned
// pointer holds only until the next append, which may move the items.
simhost::MenuItem* live_item(void* menu, int index, const char* function) {
    simhost::Menu* m = live_menu(menu, function);
    if (m == nullptr) return nullptr;
    if (index < 0 || index >= static_cast<int>(m->items.size())) {
        world().note_misuse(std::string(function) + ": no item " + std::to_string(index));
        return nullptr;
    }
    return &m->items[static_cast<std::size_t>(index)];
}

simhost::Window* live_window(void* handle, const char* function) {
    simhost::Window* win = world().window(handle);
    if (win == nullptr) world().note_misuse(std::string(function) + ": not a live window");
    return win;
}

// The window whose draw callback is running; drawing anywhere else is recorded.
simhost::Window* drawing_window(const char* function) {
    auto& w = world();
    // Zero means that no draw callback is running.
    simhost::Window* win = w.drawing_window ? w.window(simhost::to_ptr(w.drawing_window)) : nullptr;
    if (win == nullptr) w.note_misuse(std::string(function) + ": called outside a window's draw callback");
    return win;
}

}  // namespace

extern "C" {

void* XPLMFindPluginsMenu(void) {
    world().note_call("XPLMFindPluginsMenu");
    return simhost::to_ptr(world().plugins_menu);
}

void* XPLMCreateMenu(const char* name, void* parent, int parent_item, simhost::MenuHandlerFn handler,
                     void* menu_ref) {
    auto& w = world();
    w.note_call("XPLMCreateMenu");
    // A parent must be live and must already have the item the submenu hangs on; otherwise the
    // misuse is noted and null returned. A null parent is accepted without a check.
    if (parent != nullptr && live_item(parent, parent_item, "XPLMCreateMenu") == nullptr) return nullptr;
    simhost::Menu m;
    m.id = w.new_handle();
    m.name = name ? name : "";
    m.parent = simhost::from_ptr(parent);
    m.parent_item = parent_item;
    m.handler = handler;
    m.menu_ref = menu_ref;
    w.menus[m.id] = m;
    return simhost::to_ptr(m.id);
}

void XPLMDestroyMenu(void* menu) {
    auto& w = world();
    w.note_call("XPLMDestroyMenu");
    // Destroying the same menu twice ends here with a misuse note.
    if (live_menu(menu, "XPLMDestroyMenu") == nullptr) return;
    if (simhost::from_ptr(menu) == w.plugins_menu) {
        w.note_misuse("XPLMDestroyMenu: the Plugins menu belongs to the simulator");
        return;
    }
    // Submenus go with their parent.
    std::vector<simhost::Handle> doomed{simhost::from_ptr(menu)};
    // Gathers all descendants, level by level: if 7 hangs under 5 and 9 under 7, the list grows
    // from 5 to 5, 7 and then 5, 7, 9. The loop goes by index because push_back may move the
    // vector's contents.
    for (std::size_t k = 0; k < doomed.size(); ++k)
        for (const auto& [id, m] : w.menus)
            if (m.parent == doomed[k]) doomed.push_back(id);
    // Erasing waits until the search is over, as it would break the walk through the map.
    for (auto id : doomed) w.menus.erase(id);
}

// Returns the new item's index, which the plug-in passes to later calls: 0 for the first item, -1
// when the menu isn't live. The last argument is ignored.
int XPLMAppendMenuItem(void* menu, const char* name, void* item_ref, int) {
    world().note_call("XPLMAppendMenuItem");
    simhost::Menu* m = live_menu(menu, "XPLMAppendMenuItem");
    if (m == nullptr) return -1;
    simhost::MenuItem item;
    item.name = name ? name : "";
    item.item_ref = item_ref;
    m->items.push_back(item);
    return static_cast<int>(m->items.size()) - 1;
}

void XPLMAppendMenuSeparator(void* menu) {
    world().note_call("XPLMAppendMenuSeparator");
    simhost::Menu* m = live_menu(menu, "XPLMAppendMenuSeparator");
    if (m == nullptr) return;
    simhost::MenuItem item;
    // The separator is stored among the items, so the item appended after it gets an index one
    // higher.
    item.separator = true;
    m->items.push_back(item);
}

void XPLMSetMenuItemName(void* menu, int index, const char* name, int) {
    world().note_call("XPLMSetMenuItemName");
    if (auto* item = live_item(menu, index, "XPLMSetMenuItemName")) item->name = name ? name : "";
}

void XPLMCheckMenuItem(void* menu, int index, int check) {
    world().note_call("XPLMCheckMenuItem");
    // The valid states are 0 to 2. Another value is noted as misuse and, if the item exists, still
    // stored.
    if (check < 0 || check > 2) world().note_misuse("XPLMCheckMenuItem: check state " + std::to_string(check));
    if (auto* item = live_item(menu, index, "XPLMCheckMenuItem")) item->check = check;
}

void XPLMEnableMenuItem(void* menu, int index, int enabled) {
    world().note_call("XPLMEnableMenuItem");
    if (auto* item = live_item(menu, index, "XPLMEnableMenuItem")) item->enabled = enabled != 0;
}

void* XPLMCreateWindowEx(simhost::WindowCreationRecord* params) {
    auto& w = world();
    w.note_call("XPLMCreateWindowEx");
    if (params == nullptr) {
        w.note_misuse("XPLMCreateWindowEx: null record");
        return nullptr;
    }
    // A wrong size is recorded but doesn't refuse the window.
    if (params->struct_size != static_cast<int>(sizeof(simhost::WindowCreationRecord)))
        w.note_misuse("XPLMCreateWindowEx: record size " + std::to_string(params->struct_size) + ", not 88");
    simhost::Window win;
    win.id = w.new_handle();
    win.record = *params;
    // The window has its own geometry and visibility, which later calls change, while the record
    // keeps the values given at creation.
    win.left = params->left;
    win.top = params->top;
    win.right = params->right;
    win.bottom = params->bottom;
    win.visible = params->visible != 0;
    w.windows[win.id] = win;
    return simhost::to_ptr(win.id);
}

void XPLMDestroyWindow(void* window) {
    auto& w = world();
    w.note_call("XPLMDestroyWindow");
    if (live_window(window, "XPLMDestroyWindow") == nullptr) return;
    // A window may be destroyed from inside its own draw callback. Further drawing in that
    // callback is then noted as misuse.
    if (w.drawing_window == simhost::from_ptr(window)) w.drawing_window = 0;
    w.windows.erase(simhost::from_ptr(window));
}

void XPLMSetWindowIsVisible(void* window, int visible) {
    world().note_call("XPLMSetWindowIsVisible");
    if (auto* win = live_window(window, "XPLMSetWindowIsVisible")) win->visible = visible != 0;
}

void XPLMGetWindowGeometry(void* window, int* left, int* top, int* right, int* bottom) {
    world().note_call("XPLMGetWindowGeometry");
    simhost::Window* win = live_window(window, "XPLMGetWindowGeometry");
    // For a dead handle the outputs are filled from a default Window, so the caller doesn't read
    // unset variables. Null outputs are skipped.
    simhost::Window none;
    if (win == nullptr) win = &none;
    if (left) *left = win->left;
    if (top) *top = win->top;
    if (right) *right = win->right;
    if (bottom) *bottom = win->bottom;
}

void XPLMSetWindowGeometry(void* window, int left, int top, int right, int bottom) {
    world().note_call("XPLMSetWindowGeometry");
    // The four edges are stored as given, without checking that top lies above bottom.
    if (auto* win = live_window(window, "XPLMSetWindowGeometry")) {
        win->left = left;
        win->top = top;
        win->right = right;
        win->bottom = bottom;
    }
}

void XPLMGetScreenBoundsGlobal(int* left, int* top, int* right, int* bottom) {
    world().note_call("XPLMGetScreenBoundsGlobal");
    const auto& s = world().screen;
    // The caller may pass null for an edge it doesn't need.
    if (left) *left = s.left;
    if (top) *top = s.top;
    if (right) *right = s.right;
    if (bottom) *bottom = s.bottom;
}

void XPLMGetScreenSize(int* width, int* height) {
    world().note_call("XPLMGetScreenSize");
    if (width) *width = world().screen.width;
    if (height) *height = world().screen.height;
}

void XPLMDrawTranslucentDarkBox(int left, int top, int right, int bottom) {
    world().note_call("XPLMDrawTranslucentDarkBox");
    // Outside a draw callback there is no window to hold the box, so it is dropped and only the
    // misuse remains.
    if (auto* win = drawing_window("XPLMDrawTranslucentDarkBox")) win->boxes.push_back({left, top, right, bottom});
}

void XPLMDrawString(float* colour_rgb, int x, int y, const char* text, int* word_wrap_width, int font) {
    world().note_call("XPLMDrawString");
    simhost::Window* win = drawing_window("XPLMDrawString");
    if (win == nullptr) return;
    // Checked before anything is stored, so a bad call leaves no half-filled string in the window.
    if (colour_rgb == nullptr || text == nullptr) {
        world().note_misuse("XPLMDrawString: null colour or text");
        return;
    }
    simhost::DrawnString s;
    s.x = x;
    s.y = y;
    // The colour must have at least three floats: red, green and blue.
    std::copy_n(colour_rgb, 3, s.rgb);
    s.text = text;
    // A null width leaves wrap_width at its default.
    if (word_wrap_width) s.wrap_width = *word_wrap_width;
    s.font = font;
    win->strings.push_back(std::move(s));
}

}  // extern "C"
