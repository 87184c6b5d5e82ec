/*
 * Sets the binary boundary between a plug-in and the host that imitates the simulator: plain
 * C-layout records, callback pointer types and functions with unmangled names. Datarefs, objects,
 * instances, probes, menus and windows cross it as untyped pointers, so the compiler cannot catch
 * a handle of one kind passed for another. A plug-in hands in callbacks with a refcon, which comes
 * back to it untouched when the host calls. The assertions fix the record layouts for 64-bit
 * builds, so a changed field stops the build instead of corrupting a call.
 */
#pragma once

// The simulator's plug-in interface as the simulated host implements it: the record layouts,
// callback types and the C functions it exports. Written from our own interface sheet; the
// plug-in keeps its own separate copy of these declarations, so a mismatch between the two
// shows up as a failing test rather than being hidden by a shared header.

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// Puts a function in the executable's export table, where a plug-in loaded at run time can bind to
// it by name.
#define SIMHOST_EXPORT __declspec(dllexport)
#else
// Keeps the symbol visible even in a build that hides symbols by default.
#define SIMHOST_EXPORT __attribute__((visibility("default")))
#endif

namespace simhost {

using FlightLoopFn = float (*)(float since_last_call, float since_last_loop, int counter, void* refcon);
using PlanesAvailableFn = void (*)(void* refcon);
using MenuHandlerFn = void (*)(void* menu_ref, void* item_ref);
using DrawWindowFn = void (*)(void* window, void* refcon);
using HandleKeyFn = void (*)(void* window, char key, int flags, char virtual_key, void* refcon, int losing_focus);
using MouseClickFn = int (*)(void* window, int x, int y, int mouse_status, void* refcon);
using CursorFn = int (*)(void* window, int x, int y, void* refcon);
using MouseWheelFn = int (*)(void* window, int x, int y, int wheel, int clicks, void* refcon);
using WidgetFn = int (*)(int message, void* widget, std::intptr_t param1, std::intptr_t param2);

// Order, widths and padding are all part of the contract. Six ints fill bytes 0 to 23, six
// pointers 24 to 71, two ints 72 to 79 and the last pointer 80 to 87, so 8-byte pointers need no
// padding.
struct WindowCreationRecord {
    // By the simulator's convention the caller puts the size of its own record here, which tells
    // the receiver how many of the fields are present.
    int struct_size;
    int left;
    int top;
    int right;
    int bottom;
    int visible;
    DrawWindowFn draw;
    MouseClickFn click;
    HandleKeyFn key;
    CursorFn cursor;
    MouseWheelFn wheel;
    void* refcon;
    int decorate_as_floating_window;
    int layer;
    MouseClickFn right_click;
};
// Holds with 8-byte pointers only: with 4-byte ones the eight ints and seven pointers would come
// to 60, and the build would stop here.
static_assert(sizeof(WindowCreationRecord) == 88);
// The total alone would miss fields that traded places. These offsets fix the points where ints
// and pointers meet; the order inside a run of same-typed fields has to be kept by hand.
static_assert(offsetof(WindowCreationRecord, visible) == 20);
static_assert(offsetof(WindowCreationRecord, draw) == 24);
static_assert(offsetof(WindowCreationRecord, refcon) == 64);
static_assert(offsetof(WindowCreationRecord, decorate_as_floating_window) == 72);
static_assert(offsetof(WindowCreationRecord, layer) == 76);
static_assert(offsetof(WindowCreationRecord, right_click) == 80);

// One int and six floats of 4 bytes each, hence 28 with no padding.
struct DrawRecord {
    int struct_size;
    float x, y, z, pitch, heading, roll;
};
static_assert(sizeof(DrawRecord) == 28);

// Filled in by XPLMProbeTerrainXYZ in the caller's memory. Eleven 4-byte fields give 44 bytes;
// is_wet is an int, since a one-byte bool would leave padding behind it.
struct ProbeRecord {
    int struct_size;
    float location_x, location_y, location_z;
    float normal_x, normal_y, normal_z;
    float velocity_x, velocity_y, velocity_z;
    int is_wet;
};
static_assert(sizeof(ProbeRecord) == 44);

// Dataref type bits as the simulator reports them.
enum class DataType : int { Int = 1, Float = 2, Double = 4, FloatArray = 8, IntArray = 16, Bytes = 32 };

// Messages the host sends to plug-ins.
inline constexpr int msg_plane_loaded = 102;
inline constexpr int msg_airport_loaded = 103;
inline constexpr int msg_release_planes = 111;

// Widget classes, properties and messages the fake widget library understands.
inline constexpr int widget_class_main_window = 1;
inline constexpr int widget_class_button = 3;
inline constexpr int widget_class_text_field = 4;
inline constexpr int widget_class_caption = 6;
inline constexpr int prop_main_window_has_close_boxes = 1200;
inline constexpr int prop_button_type = 1300;
inline constexpr int prop_button_behavior = 1301;
inline constexpr int prop_button_state = 1302;
inline constexpr int prop_text_field_max_chars = 1405;
// The message numbers overlap the property numbers: 1200, 1300 and 1301 each stand for one of
// both, so a value means something only together with the parameter that carries it.
inline constexpr int msg_close_button_pushed = 1200;
inline constexpr int msg_push_button_pressed = 1300;
inline constexpr int msg_button_state_changed = 1301;

}  // namespace simhost

// The host functions, exported with C linkage from the executable that links the host.
extern "C" {
SIMHOST_EXPORT void XPLMDebugString(const char* text);
SIMHOST_EXPORT void XPLMEnableFeature(const char* feature, int enable);
// No length is passed, so the caller's buffer must already hold the longest path the host can
// write. The other char outputs below work the same way.
SIMHOST_EXPORT void XPLMGetSystemPath(char* out_path);
SIMHOST_EXPORT int XPLMGetMyID(void);
SIMHOST_EXPORT void XPLMGetPluginInfo(int plugin, char* out_name, char* out_file_path, char* out_signature,
                                      char* out_description);

SIMHOST_EXPORT void* XPLMFindDataRef(const char* name);
// The accessors are split by type to match the DataType bits: i, f and d for single values, vi, vf
// and b for int, float and byte arrays.
SIMHOST_EXPORT int XPLMGetDatai(void* ref);
SIMHOST_EXPORT void XPLMSetDatai(void* ref, int value);
SIMHOST_EXPORT float XPLMGetDataf(void* ref);
SIMHOST_EXPORT void XPLMSetDataf(void* ref, float value);
SIMHOST_EXPORT double XPLMGetDatad(void* ref);
SIMHOST_EXPORT void XPLMSetDatad(void* ref, double value);
// The result is a count because the array may end before offset + max: reading 4 from offset 8 of
// a 10-element array yields 2.
SIMHOST_EXPORT int XPLMGetDatavi(void* ref, int* out_values, int offset, int max);
SIMHOST_EXPORT void XPLMSetDatavi(void* ref, int* values, int offset, int count);
SIMHOST_EXPORT int XPLMGetDatavf(void* ref, float* out_values, int offset, int max);
SIMHOST_EXPORT int XPLMGetDatab(void* ref, void* out_bytes, int offset, int max_bytes);
SIMHOST_EXPORT void XPLMSetDatavf(void* ref, float* values, int offset, int count);
SIMHOST_EXPORT void XPLMSetDatab(void* ref, void* values, int offset, int count);

// By the simulator's convention a positive interval is in seconds, a negative one in frames and
// zero means no call; the callback's return value sets the next interval in the same way.
SIMHOST_EXPORT void XPLMRegisterFlightLoopCallback(simhost::FlightLoopFn callback, float interval, void* refcon);
// Needs the same pair as the registration, since one function may be registered with several
// refcons.
SIMHOST_EXPORT void XPLMUnregisterFlightLoopCallback(simhost::FlightLoopFn callback, void* refcon);

// Both conversions work in doubles, while DrawRecord and the terrain probe take floats, so a
// caller converts first and narrows afterwards.
SIMHOST_EXPORT void XPLMWorldToLocal(double lat, double lon, double alt, double* out_x, double* out_y, double* out_z);
SIMHOST_EXPORT void XPLMLocalToWorld(double x, double y, double z, double* out_lat, double* out_lon, double* out_alt);
SIMHOST_EXPORT void* XPLMLoadObject(const char* path);
SIMHOST_EXPORT void XPLMUnloadObject(void* object);
// No count is passed: the names end with a null pointer, and the values given to
// XPLMInstanceSetPosition follow the same order.
SIMHOST_EXPORT void* XPLMCreateInstance(void* object, const char** dataref_names);
SIMHOST_EXPORT void XPLMDestroyInstance(void* instance);
SIMHOST_EXPORT void XPLMInstanceSetPosition(void* instance, const simhost::DrawRecord* position, const float* values);
SIMHOST_EXPORT void* XPLMCreateProbe(int probe_type);
SIMHOST_EXPORT void XPLMDestroyProbe(void* probe);
SIMHOST_EXPORT int XPLMProbeTerrainXYZ(void* probe, float x, float y, float z, simhost::ProbeRecord* out);

// The result tells whether the planes were obtained at once; the callback serves a plug-in that
// has to wait for them.
SIMHOST_EXPORT int XPLMAcquirePlanes(char** aircraft_paths, simhost::PlanesAvailableFn callback, void* refcon);
SIMHOST_EXPORT void XPLMReleasePlanes(void);
SIMHOST_EXPORT void XPLMSetActiveAircraftCount(int count);
// Index 0 is the user's own aircraft by the simulator's convention.
SIMHOST_EXPORT void XPLMSetAircraftModel(int index, const char* path);
SIMHOST_EXPORT void XPLMDisableAIForPlane(int index);
SIMHOST_EXPORT void XPLMGetNthAircraftModel(int index, char* out_file_name, char* out_path);

SIMHOST_EXPORT void* XPLMFindPluginsMenu(void);
// The handler receives this menu_ref and the item_ref of the chosen item, so one function can
// serve several menus.
SIMHOST_EXPORT void* XPLMCreateMenu(const char* name, void* parent, int parent_item, simhost::MenuHandlerFn handler,
                                    void* menu_ref);
SIMHOST_EXPORT void XPLMDestroyMenu(void* menu);
// Returns the index that the rename, check and enable calls take later.
SIMHOST_EXPORT int XPLMAppendMenuItem(void* menu, const char* name, void* item_ref, int ignored);
SIMHOST_EXPORT void XPLMAppendMenuSeparator(void* menu);
SIMHOST_EXPORT void XPLMSetMenuItemName(void* menu, int index, const char* name, int ignored);
// Three states rather than a flag: 0 shows no mark, 1 an unchecked one, 2 a checked one.
SIMHOST_EXPORT void XPLMCheckMenuItem(void* menu, int index, int check);
SIMHOST_EXPORT void XPLMEnableMenuItem(void* menu, int index, int enabled);

SIMHOST_EXPORT void* XPLMCreateWindowEx(simhost::WindowCreationRecord* params);
SIMHOST_EXPORT void XPLMDestroyWindow(void* window);
SIMHOST_EXPORT void XPLMSetWindowIsVisible(void* window, int visible);
// Heights grow upwards, so top is the larger number: a window 100 high with its bottom at 200 has
// its top at 300.
SIMHOST_EXPORT void XPLMGetWindowGeometry(void* window, int* left, int* top, int* right, int* bottom);
SIMHOST_EXPORT void XPLMSetWindowGeometry(void* window, int left, int top, int right, int bottom);
SIMHOST_EXPORT void XPLMGetScreenBoundsGlobal(int* left, int* top, int* right, int* bottom);
SIMHOST_EXPORT void XPLMGetScreenSize(int* width, int* height);
SIMHOST_EXPORT void XPLMDrawTranslucentDarkBox(int left, int top, int right, int bottom);
SIMHOST_EXPORT void XPLMDrawString(float* colour_rgb, int x, int y, const char* text, int* word_wrap_width, int font);

// Optional flight-plan functions. They are always exported: a host without them cannot be
// simulated at run time, only by building a runner that leaves them out of its symbol list.
SIMHOST_EXPORT int XPLMCountFMSEntries(void);
// Valid indexes run from 0 to one less than XPLMCountFMSEntries returns.
SIMHOST_EXPORT void XPLMGetFMSEntryInfo(int index, int* out_type, char* out_id, int* out_ref, int* out_altitude,
                                        float* out_lat, float* out_lon);
SIMHOST_EXPORT int XPLMCountFMSFlightPlanEntries(int flight_plan);
SIMHOST_EXPORT void XPLMGetFMSFlightPlanEntryInfo(int flight_plan, int index, int* out_type, char* out_id,
                                                  int* out_ref, int* out_altitude, float* out_lat, float* out_lon);

// Bridge for the fake widget library (a separate shared object): it finds this table by name.
struct simhost_WidgetBridge;
// The type is only declared here, so the table can change without touching this header; code that
// reads it needs the full definition.
SIMHOST_EXPORT const simhost_WidgetBridge* simhost_widget_bridge(void);
}
