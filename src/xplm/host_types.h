#pragma once

// The simulator's C interface as this plug-in uses it: our own declarations, written to match the
// host's binary interface byte for byte (64-bit, plug-in interface 4.x, X-Plane 11 and 12).

#include <cstddef>
#include <cstdint>

namespace corvane::xp {

// The same on the LP64 systems (Linux, macOS) and on LLP64 Windows, where `long` has 4 bytes
// instead of 8: no declaration here or in the widget table uses `long` (the widget properties are
// intptr_t, as wide as a pointer everywhere). x86-64 Windows has one calling convention, so the
// function types need no annotation either.
static_assert(sizeof(int) == 4 && sizeof(float) == 4 && sizeof(double) == 8);
static_assert(sizeof(void*) == 8 && sizeof(std::intptr_t) == 8);

using PluginID = int;
using MenuCheck = int;
using ProbeType = int;
using ProbeResult = int;
using NavType = int;
using NavRef = int;
using FlightPlan = int;
using FontID = int;

using DataRef = void*;
using MenuID = void*;
using WindowID = void*;
using ObjectRef = void*;
using InstanceRef = void*;
using ProbeRef = void*;
using WidgetID = void*;
using WidgetClass = int;
using WidgetPropertyID = int;
using WidgetMessage = int;

// Messages the host sends to XPluginReceiveMessage.
inline constexpr int msg_plane_loaded = 102;
inline constexpr int msg_airport_loaded = 103;
inline constexpr int msg_release_planes = 111;

inline constexpr ProbeType probe_y = 0;
inline constexpr ProbeResult probe_hit = 0;
inline constexpr MenuCheck menu_unchecked = 1;
inline constexpr MenuCheck menu_checked = 2;
inline constexpr int window_layer_floating = 1;
inline constexpr int nav_type_airport = 1;

// The widget library's classes, properties, button kinds and messages.
inline constexpr WidgetClass widget_main_window = 1;
inline constexpr WidgetClass widget_button = 3;
inline constexpr WidgetClass widget_text_field = 4;
inline constexpr WidgetClass widget_caption = 6;
inline constexpr WidgetPropertyID prop_main_window_has_close_boxes = 1200;
inline constexpr WidgetPropertyID prop_button_type = 1300;
inline constexpr WidgetPropertyID prop_button_behavior = 1301;
inline constexpr WidgetPropertyID prop_button_state = 1302;
inline constexpr WidgetPropertyID prop_max_characters = 1405;
inline constexpr int push_button = 0;
inline constexpr int radio_button = 1;  // the type of check boxes too
inline constexpr int button_behavior_push = 0;
inline constexpr int button_behavior_check_box = 1;
inline constexpr WidgetMessage msg_close_button_pushed = 1200;
inline constexpr WidgetMessage msg_push_button_pressed = 1300;
inline constexpr WidgetMessage msg_button_state_changed = 1301;

extern "C" {
using FlightLoopCallback = float (*)(float since_last_call, float since_last_loop, int counter, void* refcon);
using PlanesAvailableCallback = void (*)(void* refcon);
using MenuHandler = void (*)(void* menu_ref, void* item_ref);
using DrawWindowCallback = void (*)(WindowID, void* refcon);
using HandleKeyCallback = void (*)(WindowID, char key, int flags, char virtual_key, void* refcon, int losing_focus);
using MouseClickCallback = int (*)(WindowID, int x, int y, int mouse_status, void* refcon);
using CursorCallback = int (*)(WindowID, int x, int y, void* refcon);
using MouseWheelCallback = int (*)(WindowID, int x, int y, int wheel, int clicks, void* refcon);
using WidgetCallback = int (*)(WidgetMessage, WidgetID, std::intptr_t param1, std::intptr_t param2);
}

struct WindowCreationRecord {
    int struct_size;
    int left;
    int top;
    int right;
    int bottom;
    int visible;
    DrawWindowCallback draw;
    MouseClickCallback mouse_click;
    HandleKeyCallback handle_key;
    CursorCallback cursor;
    MouseWheelCallback mouse_wheel;
    void* refcon;
    int decorate_as_floating_window;
    int layer;
    MouseClickCallback right_click;
};
static_assert(sizeof(WindowCreationRecord) == 88);
static_assert(offsetof(WindowCreationRecord, draw) == 24);
static_assert(offsetof(WindowCreationRecord, refcon) == 64);
static_assert(offsetof(WindowCreationRecord, layer) == 76);
static_assert(offsetof(WindowCreationRecord, right_click) == 80);

struct DrawRecord {
    int struct_size;
    float x, y, z, pitch, heading, roll;
};
static_assert(sizeof(DrawRecord) == 28);

struct ProbeRecord {
    int struct_size;
    float location_x, location_y, location_z;
    float normal_x, normal_y, normal_z;
    float velocity_x, velocity_y, velocity_z;
    int is_wet;
};
static_assert(sizeof(ProbeRecord) == 44);

}  // namespace corvane::xp
