#pragma once

// The simulated host's world: everything the exported host functions read and change, open to
// tests and to the runner for control and observation. One world per process (`world()`), reset
// between tests with `world().reset()`. Only the main thread may touch it; host calls from any
// other thread are recorded as misuse.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "xplm_abi.h"

namespace simhost {

using Handle = std::uintptr_t;

inline void* to_ptr(Handle h) { return reinterpret_cast<void*>(h); }
inline Handle from_ptr(const void* p) { return reinterpret_cast<Handle>(p); }

enum class XPlaneVersion { xp11, xp12 };

// ---------------------------------------------------------------------------------------------
// Datarefs

// Who may write a dataref beside its being writable at all.
enum class WriteGuard {
    none,
    planes_holder,  // only the plug-in that holds the multiplayer aircraft
    tcas_override,  // only while the TCAS override is on
};

struct Dataref {
    std::string name;
    DataType type = DataType::Int;
    bool writable = true;        // by plug-ins; tests may always write
    WriteGuard guard = WriteGuard::none;
    // A TCAS target array: element 0 (the first 8 bytes of a byte array) is the user's aircraft.
    bool tcas_targets = false;
    bool registered = true;      // an unregistered dataref is not found by name
    bool variable_size = false;  // a byte array whose size follows its content
    int i = 0;
    float f = 0.0f;
    double d = 0.0;
    std::vector<int> vi;
    std::vector<float> vf;
    std::vector<std::uint8_t> bytes;
    int plugin_writes = 0;  // writes through the host functions
    // Arrays: the frame (World::frame_counter) of each element's last write by the plug-in; 0 never.
    std::vector<int> written_frame;

    // Element count of an array dataref (bytes for a byte array), 1 for a scalar.
    int size() const;
};

class Datarefs {
public:
    // Defines a dataref (or redefines one of the same name, keeping its handle) and registers it.
    Dataref& define(const std::string& name, DataType type, int size = 1, bool writable = true);
    // Registered datarefs only, as XPLMFindDataRef sees them.
    Dataref* find(std::string_view name);
    // Any defined dataref, registered or not; throws std::out_of_range for an unknown name.
    Dataref& at(std::string_view name);
    // Whether a handle is one of the records: a range check, as cheap as the simulator's own
    // handle, which is a pointer to the value.
    bool is_handle(const void* handle) const {
        const auto p = reinterpret_cast<std::uintptr_t>(handle), base = reinterpret_cast<std::uintptr_t>(records_.get());
        return p >= base && p < base + used_ * sizeof(Dataref) && (p - base) % sizeof(Dataref) == 0;
    }

    // Makes a dataref act missing, and brings it back with its value kept.
    void unregister(std::string_view name) { at(name).registered = false; }
    void register_again(std::string_view name) { at(name).registered = true; }
    void unregister_all();

    // Test access: typed reads and writes by name (no type conversion; throws on a wrong type).
    void set_int(std::string_view name, int value);
    void set_float(std::string_view name, float value);
    void set_double(std::string_view name, double value);
    void set_ints(std::string_view name, const std::vector<int>& values, int offset = 0);
    void set_floats(std::string_view name, const std::vector<float>& values, int offset = 0);
    // Byte arrays: fixed-size ones are zero-filled after the text; variable-size ones take the
    // text's length plus a terminating NUL.
    void set_text(std::string_view name, std::string_view text);
    int get_int(std::string_view name);
    float get_float(std::string_view name);
    double get_double(std::string_view name);
    std::vector<int> ints(std::string_view name);
    std::vector<float> floats(std::string_view name);
    std::string text(std::string_view name);  // bytes up to the first NUL

    std::vector<const Dataref*> all() const;

private:
    Dataref& typed(std::string_view name, DataType type);
    // Records live in one block and are never freed, so a handle stays valid (and recognisable)
    // across resets.
    static constexpr std::size_t capacity = 2048;
    std::unique_ptr<Dataref[]> records_ = std::make_unique<Dataref[]>(capacity);
    std::size_t used_ = 0;
    std::map<std::string, Dataref*, std::less<>> refs_;
};

// Registers every dataref the plug-in uses with the simulator's names, types, sizes and defaults.
void define_default_datarefs(Datarefs& refs, XPlaneVersion version);

// ---------------------------------------------------------------------------------------------
// Local frame and terrain

struct Geo {
    double lat = 0.0, lon = 0.0, alt = 0.0;
};
struct Local {
    double x = 0.0, y = 0.0, z = 0.0;
};

// +x east, +y up (y = elevation in metres), -z north, around a reference point: an azimuthal
// equidistant projection on a sphere, so meridians converge away from the reference the way they
// do in the simulator's own frame, and the two directions invert each other to rounding.
struct LocalFrame {
    static constexpr double earth_radius = 6371000.0;
    double ref_lat = 0.0;
    double ref_lon = 0.0;

    Local to_local(double lat, double lon, double alt) const;
    Geo to_world(double x, double y, double z) const;
    // Angle (deg) from local -z to true north at a point, measured towards +x: a true heading h
    // is the local heading h + north_offset.
    double north_offset(double lat, double lon) const;
};

struct Terrain {
    double height = 0.0;                                // m, used when `height_fn` is empty
    std::function<double(double, double)> height_fn;  // (lat, lon) -> m
    bool probe_misses = false;                          // every probe returns 2
    bool wet = false;
    double height_at(double lat, double lon) const { return height_fn ? height_fn(lat, lon) : height; }
};

struct Probe {
    Handle id = 0;
    int type = 0;
    int probes = 0;
};

// ---------------------------------------------------------------------------------------------
// Multiplayer aircraft

enum class PlanesHolder { none, plugin, other };

struct Planes {
    static constexpr int count = 19;  // plane indices 1..19; 0 is the user's aircraft
    PlanesHolder holder = PlanesHolder::none;
    bool other_waiting = false;  // another plug-in asked for them while the plug-in held them
    PlanesAvailableFn pending_callback = nullptr;
    void* pending_refcon = nullptr;
    int callbacks_fired = 0;
    int active_count = 1;
    std::array<std::string, count + 1> models{};  // by plane index; [0] unused
    std::array<bool, count + 1> ai_disabled{};
    std::string user_acf_path;  // full path of the user's .acf
};

// ---------------------------------------------------------------------------------------------
// TCAS targets, as the simulator takes them from the plug-in that holds the planes and has set
// "sim/operation/override/override_TCAS"

inline constexpr int tcas_slots = 64;               // index 0 is the user's aircraft
inline constexpr int tcas_forget_after_frames = 10;  // a target not moved for this long is dropped
inline constexpr int tcas_id_bytes = 8;              // per target in flight_id and icao_type

// What a target's wake is cast from (X-Plane 12).
struct TcasWake {
    float wing_span = 0;  // m
    float wing_area = 0;  // m²
    int category = 0;     // 0 light, 1 medium, 2 heavy, 3 super
    float mass = 0;       // kg
    float aoa = 0;        // degrees
    float lift = 0;       // N
};

struct TcasTarget {
    int index = 0;
    int mode_s = 0;  // 24-bit id
    std::string flight_id, icao_type;
    int ssr_mode = 0;
    Local at;                    // local x, y, z (m)
    float vx = 0, vy = 0, vz = 0;  // m/s, local
    float vertical_speed = 0;      // ft/min
    float psi = 0, the = 0, phi = 0;
    bool on_ground = false;
    int lights = 0;
    std::optional<TcasWake> wake;  // none where the simulator has no wake datarefs
};

// ---------------------------------------------------------------------------------------------
// Menus

struct MenuItem {
    std::string name;
    void* item_ref = nullptr;
    int check = 0;  // 0 no mark, 1 unchecked, 2 checked
    bool enabled = true;
    bool separator = false;
};

struct Menu {
    Handle id = 0;
    std::string name;
    Handle parent = 0;
    int parent_item = -1;
    MenuHandlerFn handler = nullptr;
    void* menu_ref = nullptr;
    std::vector<MenuItem> items;
};

// ---------------------------------------------------------------------------------------------
// Windows and drawing

struct DrawnString {
    int x = 0, y = 0;
    float rgb[3] = {0, 0, 0};
    std::string text;
    std::optional<int> wrap_width;
    int font = 0;
};
struct DrawnBox {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct Window {
    Handle id = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
    bool visible = false;
    WindowCreationRecord record{};  // callbacks, refcon, decoration and layer as given
    std::vector<DrawnBox> boxes;    // captured during the last draw
    std::vector<DrawnString> strings;
    int draws = 0;
};

struct Screen {
    int width = 1920, height = 1080;
    int left = 0, top = 1080, right = 1920, bottom = 0;  // global desktop bounds
};

// ---------------------------------------------------------------------------------------------
// Objects and instances

// What the simulator reads from an OBJ8 file.
struct ObjFile {
    std::string texture;
    int point_count = 0;  // POINT_COUNTS: vertices
    int index_count = 0;  // POINT_COUNTS: indices
    std::vector<std::array<float, 8>> vertices;  // VT: x y z nx ny nz s t
    std::vector<int> indices;                    // IDX and IDX10
    std::vector<std::string> attributes;         // ATTR_* lines, in order
    std::vector<std::pair<int, int>> tris;       // TRIS offset count
};

// Parses an OBJ8 text as the simulator does: the header ("I" or "A", "800", "OBJ"), the counts,
// the vertex and index tables matching them, and every TRIS inside the index table. Gives the
// error text for a file the simulator would refuse.
std::optional<ObjFile> parse_obj8(const std::string& text, std::string* error);

struct Object {
    Handle id = 0;
    std::string path;      // as the plug-in gave it
    std::string resolved;  // the file it names
    ObjFile obj;
};

struct Instance {
    Handle id = 0;
    Handle object = 0;
    std::vector<std::string> dataref_names;
    std::optional<DrawRecord> position;
    std::vector<float> values;
    int moves = 0;
};

// ---------------------------------------------------------------------------------------------
// Flight loop

struct FlightLoop {
    FlightLoopFn fn = nullptr;
    void* refcon = nullptr;
    bool active = false;     // false after the callback returned 0 (or was registered with 0)
    double due_time = 0.0;   // for a positive interval
    int due_frames = 0;      // for a negative interval: frames still to pass
    double last_call = 0.0;  // registration time before the first call
    int calls = 0;
};

// ---------------------------------------------------------------------------------------------
// Flight plan

struct FmsEntry {
    int type = 1;  // 1 airport
    std::string id;
    int ref = 0;
    int altitude = 0;
    float lat = 0.0f, lon = 0.0f;
};

struct Fms {
    std::vector<FmsEntry> entries;
    // The functions are always exported; a pair can only be made to report no entries.
    bool new_pair_has_entries = true;  // XPLMCountFMSFlightPlanEntries / ...FlightPlanEntryInfo
    bool old_pair_has_entries = true;  // XPLMCountFMSEntries / XPLMGetFMSEntryInfo
};

// ---------------------------------------------------------------------------------------------
// Widgets (kept here, driven through the fake widget library)

struct Widget {
    Handle id = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
    bool visible = false;
    std::string descriptor;
    bool is_root = false;
    Handle container = 0;
    int widget_class = 0;
    std::map<int, std::intptr_t> properties;
    std::vector<WidgetFn> callbacks;
};

// ---------------------------------------------------------------------------------------------

struct PluginInfo {
    int id = 7;
    std::string name, signature, description, file_path;
};

struct World {
    World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Back to a fresh simulator: default datarefs, nothing registered by a plug-in. Dataref
    // handles stay valid; every other handle becomes stale.
    void reset(XPlaneVersion version = XPlaneVersion::xp12);

    XPlaneVersion version = XPlaneVersion::xp12;
    Datarefs datarefs;
    LocalFrame frame;
    Terrain terrain;
    std::map<Handle, Probe> probes;
    Planes planes;
    std::map<Handle, Menu> menus;  // includes the Plugins menu
    Handle plugins_menu = 0;
    std::map<Handle, Window> windows;
    Screen screen;
    std::map<Handle, Object> objects;
    std::map<Handle, Instance> instances;
    std::vector<FlightLoop> flight_loops;
    Fms fms;
    std::map<Handle, Widget> widgets;
    Handle keyboard_focus = 0;
    Handle front_root = 0;  // the root widget last brought to the front
    PluginInfo plugin;
    std::string system_path;  // with a trailing separator
    std::map<std::string, bool> features;

    // Host clock (seconds) and frame counter, advanced by `run_frame`.
    double now = 0.0;
    int frame_counter = 0;
    int flight_loop_calls = 0;  // over all callbacks since the reset

    // Every XPLMDebugString text in order; `on_log` sees each as it comes.
    std::vector<std::string> log;
    bool echo_log = false;
    std::function<void(const std::string&)> on_log;
    // Host calls the real simulator would reject, crash on or ignore; empty in a clean run.
    std::vector<std::string> misuse;
    std::function<void(const std::string&)> on_misuse;
    // Delivers a message to the loaded plug-in (set by the loader).
    std::function<void(int message, std::intptr_t param)> send_to_plugin;

    // --- datarefs, shorthand
    Dataref& ref(std::string_view name) { return datarefs.at(name); }

    // --- TCAS: whether the override is on, and the targets the simulator has now: those with a
    // mode S id whose position was written in the last 10 frames, while the override is on.
    bool tcas_overridden();
    std::vector<TcasTarget> tcas_targets();

    // --- frame: runs the due flight-loop callbacks at host time `now`.
    void run_frame(double now);
    int registered_flight_loops() const;

    // --- terrain
    int live_probes() const { return static_cast<int>(probes.size()); }

    // --- planes: another plug-in asks for the multiplayer aircraft. Takes them when free and
    // returns true; while the plug-in holds them it sends the plug-in message 111 and waits.
    bool other_plugin_takes_planes();
    // The other plug-in gives them back: the plug-in's stored planes-available callback fires once.
    void other_plugin_releases_planes();
    std::string user_acf_file_name() const;

    // --- menus
    struct ItemRef {
        Menu* menu = nullptr;
        int index = -1;
        MenuItem* item() const { return menu ? &menu->items[static_cast<std::size_t>(index)] : nullptr; }
    };
    Menu* menu(const void* handle);
    // The item with this name in the newest menu that has one (separators never match).
    ItemRef find_menu_item(std::string_view name);
    // Clicks an enabled item of a menu with a handler; false when there is no such item.
    bool click_menu_item(std::string_view name);

    // --- windows
    Window* window(const void* handle);
    // Calls every visible window's draw callback, capturing what each one draws.
    void draw_windows();
    Handle drawing_window = 0;  // the window whose callback is running

    // --- objects
    int live_objects() const { return static_cast<int>(objects.size()); }
    int live_instances() const { return static_cast<int>(instances.size()); }

    // --- widgets
    Widget* widget(const void* handle);
    std::vector<const Widget*> widget_list() const;  // creation order
    // Children of a widget, in creation order.
    std::vector<Widget*> children(Handle parent);
    // Sends a message to a widget's callbacks, then up its containers until one handles it.
    int send_widget_message(Handle widget, int message, std::intptr_t param1, std::intptr_t param2);
    // What a pilot does: type into a text field, press a push button, toggle a check box, push
    // the close box of a main window. Each returns false for a widget of the wrong kind.
    bool type_into(Handle text_field, std::string_view text);
    bool press_button(Handle button);
    bool set_check_box(Handle check_box, bool checked);
    bool close_window(Handle main_window);
    // Whether the widget and all its containers are visible (what a pilot can see and press).
    bool widget_shown(Handle widget);

    // --- bookkeeping used by the host functions
    Handle new_handle();
    // Every host function starts with this: a call off the main thread is misuse. Nothing else is
    // kept per call, so a host call costs what the simulator's does (a dataref access is a handle
    // to a value).
    void note_call(const char* function);
    void note_misuse(std::string text);

    std::thread::id main_thread;

private:
    std::mutex mutex_;  // guards `misuse` against calls from stray threads
};

World& world();

// Every exported host function by name, for checks that all of them are present.
struct ExportedFunction {
    const char* name;
    void* address;
};
const std::vector<ExportedFunction>& exported_functions();

}  // namespace simhost
