/*
 * Runs one plug-in against the simulated X-Plane held in world() and writes what happens as JSON
 * objects, one per line. run_session() makes a Session, whose run() prepares the simulator folder,
 * loads and starts the plug-in, then steps through frames at a fixed rate until the duration is
 * over. In a frame the due events come first, then the own aircraft and the missiles are placed,
 * the flight loops run, the windows are drawn, and last the outcome is reported. These steps share
 * the world's state, so their order decides what the plug-in and the output see. A summary line
 * closes the run and carries the exit code.
 */
#include "runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/file_name.h"
#include "base/text.h"
#include "json.h"
#include "missiles.h"
#include "picture.h"
#include "plugin_loader.h"
#include "process_usage.h"
#include "sim_folder.h"

namespace simhost {

namespace {

using Clock = std::chrono::steady_clock;

// The switch has no default, so a compiler can warn when a new enumerator is not handled. The
// return after it covers a value outside the enumerators.
const char* holder_name(PlanesHolder h) {
    switch (h) {
        case PlanesHolder::none: return "none";
        case PlanesHolder::plugin: return "plugin";
        case PlanesHolder::other: return "other";
    }
    return "none";
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one element, which is why callers may read the first part without
// a check.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto pos = text.find(sep, start);
        // When no separator is left, pos is npos and the length is far larger than the text;
        // substr cuts it to what remains, so the last part needs no case of its own.
        out.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos) return out;
        start = pos + 1;
    }
}

// One run of one plug-in. It keeps references to the options and the output stream, so both must
// outlive it, and it installs handlers in the shared world that point back to itself.
class Session {
public:
    Session(const Options& o, std::ostream& out)
        : o_(o),
          out_(out),
          t0_(Clock::now()),
          wall0_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()) {}
    // The plug-in goes first, while the handlers are still in place, so what it logs or misuses
    // while being unloaded is still written. The handlers capture this object and the world
    // outlives it, so they must be cleared before the members are gone.
    ~Session() {
        plugin_.reset();
        world().on_log = nullptr;
        world().on_misuse = nullptr;
    }

    int run();

private:
    // Seconds since the session was made, by the steady clock, so a change of the system time
    // during a run does not move the time stamps.
    double elapsed() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
    // Flushes after each line, so a reader follows the run as it happens and the lines already
    // written survive if the plug-in brings the process down.
    void emit(const JsonObject& j) { out_ << j.text() << '\n' << std::flush; }
    // Emits `line` with `now` under `key` when it differs from `last`, which then becomes `now`.
    void emit_changed(JsonObject line, std::string_view key, std::string now, std::string& last);
    int finish(int code);

    bool start_plugin();
    void fly(double t);
    void apply(const Event& e, double t);
    bool apply_set(const std::string& value);
    bool apply_widget(const Event& e);
    void observe(double t);
    void report_missiles(double t, const std::vector<MissileTruth>& truths);
    void report_effects(double t);
    void report_controls(double t);
    void report_targets(double t);
    void picture(double t, const std::string& path);

    std::string menus_json() const;
    std::string widgets_json();
    std::string planes_state_json() const;
    std::string failures_json() const;

    const Options& o_;
    std::ostream& out_;
    Clock::time_point t0_;
    // Adding it to a line's time gives Unix time: 1000.5 here and 2.25 on a line make 1002.75.
    double wall0_;  // Unix time at t = 0, so runners side by side share a clock
    // Declared before plugin_, so the folder is destroyed after the plug-in that was loaded from
    // it.
    std::unique_ptr<SimFolder> sim_;
    std::unique_ptr<LoadedPlugin> plugin_;
    int frames_ = 0;
    std::vector<double> frame_us_;      // wall time of each frame's flight loops, microseconds
    std::vector<double> frame_cpu_us_;  // the same in this thread's processor time: the loops' own work
    // The earliest time at which each kind of line is due again. They start at 0, so the first
    // frame reports all three kinds.
    double next_own_ = 0.0, next_planes_ = 0.0, next_draw_ = 0.0;
    // The JSON last written for each kind of state, which emit_changed() compares with the present
    // one.
    std::string last_menus_, last_widgets_, last_planes_state_, last_failures_;
    ScriptedMissiles missiles_;
    std::vector<std::string> pending_pictures_;  // asked for by events, taken after this frame's drawing
};

// Returns the exit code, and each way out goes through finish(), so even a run that fails early
// ends with a summary line. Failed events do not change the code; only the start and, with the
// strict option, misuse do.
int Session::run() {
    auto& w = world();
    // The reset comes before all other setup, since the paths, the reference point, the terrain
    // and the datarefs set below belong to the world it resets.
    w.reset(o_.version);
    // Installed before the plug-in is loaded, so that messages from loading and starting it are
    // reported too.
    w.on_log = [this](const std::string& text) { emit(JsonObject("log", elapsed()).str("text", text)); };
    w.on_misuse = [this](const std::string& text) { emit(JsonObject("misuse", elapsed()).str("text", text)); };
    w.echo_log = o_.echo_log;

    auto sim = SimFolder::prepare(o_);
    if (!sim.ok()) {
        emit(JsonObject("start", elapsed()).boolean("ok", false).str("error", sim.error()));
        return finish(exit_start_failed);
    }
    sim_ = std::move(sim.value());
    // Native paths, as the simulator gives them to a plug-in that asks for them: UTF-8, "/" between parts.
    w.system_path = corvane::generic_utf8_name(sim_->root()) + "/";
    w.planes.user_acf_path =
        corvane::generic_utf8_name((sim_->root() / corvane::path_from_utf8(o_.user_aircraft)).lexically_normal());
    // The origin of the local coordinates must be in place before fly(), which converts the
    // aircraft's position with it.
    w.frame.ref_lat = o_.path.lat;
    w.frame.ref_lon = o_.path.lon;
    w.terrain.height = o_.terrain;
    // Places the aircraft once before the plug-in is loaded, so its start code already finds a
    // position in the datarefs and not their initial values.
    fly(0.0);

    std::string error;
    plugin_ = LoadedPlugin::open(sim_->plugin_binary().string(), error);
    if (!plugin_) {
        emit(JsonObject("start", elapsed()).boolean("ok", false).str("error", error));
        return finish(exit_start_failed);
    }
    // A failed start is the wanted outcome when the options expect one, and then the run counts as
    // a success. A binary that cannot be opened at all, above, is a failure in either case.
    if (!start_plugin()) return finish(o_.expect_start_failure ? exit_ok : exit_start_failed);
    if (o_.expect_start_failure) {
        plugin_->stop();
        return finish(exit_started_unexpectedly);
    }
    plugin_->enable();

    std::vector<Event> events = o_.events;
    // The sort is stable, so events given for the same time are applied in the order of the
    // command line.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
    std::size_t next_event = 0;
    const auto frame_start = Clock::now();
    double last_frame = 0.0;
    for (long k = 0;; ++k) {
        // Computed from the frame number, not by adding up steps, so rounding errors do not build
        // up. The end is included: 30 frames a second for 10 seconds gives k = 0 to 300, which is
        // 301 frames.
        const double target = static_cast<double>(k) / o_.fps;
        if (target > o_.duration) break;
        // Targets count from a fixed start. If a frame takes too long, the following ones start
        // without sleeping until the schedule is met again; no frame is skipped.
        std::this_thread::sleep_until(frame_start + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(target)));
        const double at = elapsed();
        // Compared with the planned time, not the measured one, so an event falls on the same
        // frame in every run however busy the machine is. At 30 frames a second an event at 1.01
        // waits for frame 31, planned for 1.033. An event later than the last planned frame is not
        // applied.
        while (next_event < events.size() && events[next_event].t <= target) {
            const Event& e = events[next_event++];
            if (e.name == "picture") {
                // Set aside until the windows have been drawn in this frame; a picture taken now
                // would show them as the previous frame left them.
                pending_pictures_.push_back(e.value);
            } else {
                apply(e, at);
            }
        }
        // The frame's time is taken last: the own aircraft and the missiles are placed for it, and the
        // plug-in reads them and its own clock microseconds later, with no system call or output in
        // between, where a busy machine may stop the runner (a State stamped later than the place it
        // holds skews the other pilot's estimate of our clock).
        const double cpu_start = thread_cpu_us();
        const double t = elapsed();
        fly(t);
        // The positions are kept and written only after run_frame(), so that output does not delay
        // the flight loops.
        const std::vector<MissileTruth> missiles = missiles_.step(w, t);
        const auto loop_start = Clock::now();
        w.run_frame(t);
        frame_us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - loop_start).count());
        frame_cpu_us_.push_back(thread_cpu_us() - cpu_start);
        report_missiles(t, missiles);
        // Must come before observe() and picture(), which show the boxes and strings that this
        // drawing leaves in the windows.
        w.draw_windows();
        ++frames_;
        last_frame = t;
        observe(t);
        for (const auto& path : pending_pictures_) picture(t, path);
        pending_pictures_.clear();
    }
    // Taken before the plug-in is stopped, since stopping may take its windows away. It bears the
    // time of the last frame, whose state it shows.
    if (!o_.picture_file.empty()) picture(last_frame, o_.picture_file);
    plugin_->stop();
    // Looked at only after the stop, so misuse during the plug-in's shutdown counts as well.
    return finish(!w.misuse.empty() && o_.strict ? exit_misuse : exit_ok);
}

// Starts the plug-in but does not enable it; the caller must do that. The "start" and "restart"
// events come here too, so a run may have several start lines, and a failed start writes one with
// ok false.
bool Session::start_plugin() {
    const bool ok = plugin_->start();
    const auto& p = world().plugin;
    emit(JsonObject("start", elapsed())
             .boolean("ok", ok)
             .str("name", p.name)
             .str("signature", p.signature)
             .str("description", p.description)
             .str("sim_root", sim_->root().string())
             .str("plugin", p.file_path)
             .num("wall0", wall0_));
    return ok;
}

// Writes the summary and returns the code it was given. On the normal path the plug-in has been
// stopped by now, so the counts of flight loops, probes, objects, instances, windows and widgets
// show what it left behind. It is also called before a plug-in is loaded, when plugin_ is null.
int Session::finish(int code) {
    auto& w = world();
    std::vector<std::string> misuse;
    for (const auto& m : w.misuse) misuse.push_back(json_string(m));
    std::vector<double> us = frame_us_, cpu = frame_cpu_us_;
    std::sort(us.begin(), us.end());
    std::sort(cpu.begin(), cpu.end());
    // Expects a sorted list and picks an existing sample, without interpolation. With 301 frames
    // the 50th percentile is element 301 * 50 / 100 = 150 and the 99th is element 297, counted
    // from 0. An empty list, as after a failed start, gives 0.
    const auto percentile = [](const std::vector<double>& v, std::size_t p) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * p / 100)];
    };
    emit(JsonObject("summary", elapsed())
             .integer("exit", code)
             .integer("frames", frames_)
             .num("frame_us_p50", percentile(us, 50))
             .num("frame_us_p99", percentile(us, 99))
             .num("frame_us_max", us.empty() ? 0.0 : us.back())
             .num("frame_cpu_us_p50", percentile(cpu, 50))
             .num("frame_cpu_us_p99", percentile(cpu, 99))
             .integer("max_rss_kb", peak_memory_kb())
             .integer("log_lines", static_cast<long long>(w.log.size()))
             .raw("misuse", json_array(misuse))
             .boolean("started", plugin_ && plugin_->started())
             .str("planes_holder", holder_name(w.planes.holder))
             .boolean("tcas_override", w.tcas_overridden())
             .integer("flight_loops", w.registered_flight_loops())
             .integer("flight_loop_calls", w.flight_loop_calls)
             .integer("probes", w.live_probes())
             .integer("objects", w.live_objects())
             .integer("instances", w.live_instances())
             .integer("windows", static_cast<long long>(w.windows.size()))
             .integer("menus", static_cast<long long>(w.menus.size() - 1))
             .integer("widgets", static_cast<long long>(w.widgets.size())));
    return code;
}

// Computes the aircraft's state at time t from the path plan and writes it to the datarefs. It
// runs in every frame after the events, so a "set" event on one of these datarefs is overwritten
// before the flight loops of the same frame can read it.
void Session::fly(double t) {
    auto& d = world().datarefs;
    const double ground = world().terrain.height_at(o_.path.lat, o_.path.lon);
    const PathPoint p = sample_path(o_.path, t, ground);
    const Local l = world().frame.to_local(p.lat, p.lon, p.elev);
    // Height above the terrain under the aircraft's present position, whereas the path itself is
    // sampled with the ground height at the plan's own latitude and longitude.
    const double agl = p.elev - world().terrain.height_at(p.lat, p.lon);
    d.set_double("sim/flightmodel/position/latitude", p.lat);
    d.set_double("sim/flightmodel/position/longitude", p.lon);
    d.set_double("sim/flightmodel/position/elevation", p.elev);
    d.set_double("sim/flightmodel/position/local_x", l.x);
    d.set_double("sim/flightmodel/position/local_y", l.y);
    d.set_double("sim/flightmodel/position/local_z", l.z);
    d.set_float("sim/flightmodel/position/y_agl", static_cast<float>(agl));
    d.set_float("sim/flightmodel/position/true_psi", static_cast<float>(p.heading));
    d.set_float("sim/flightmodel/position/true_theta", static_cast<float>(p.pitch));
    d.set_float("sim/flightmodel/position/true_phi", static_cast<float>(p.roll));
    d.set_float("sim/flightmodel/position/groundspeed", static_cast<float>(p.gs));
    // The path has no separate airspeed: the indicated one is the ground speed divided by the
    // length of a knot, as if there were no wind and no loss of air density.
    d.set_float("sim/flightmodel/position/indicated_airspeed", static_cast<float>(p.gs / knot));
    d.set_float("sim/flightmodel/position/vh_ind_fpm", static_cast<float>(p.vs_fpm));
    d.set_float("sim/flightmodel/forces/g_nrml", static_cast<float>(p.g));
    d.set_int("sim/flightmodel/failures/onground_any", p.on_ground ? 1 : 0);
    // All ten gear entries get the same ratio, so no leg moves on its own.
    d.set_floats("sim/flightmodel2/gear/deploy_ratio", std::vector<float>(10, static_cast<float>(p.gear)));
    d.set_float("sim/flightmodel2/controls/flap1_deploy_ratio", static_cast<float>(p.flaps));
    d.set_float("sim/flightmodel2/controls/flap2_deploy_ratio", static_cast<float>(p.flaps));
    d.set_float("sim/flightmodel2/controls/slat1_deploy_ratio", p.flaps > 0.0 ? 1.0f : 0.0f);
    // The speed brakes are out only on the ground and only on the two kinds of path that touch
    // down; in a bounce they go in again while the aircraft is in the air.
    const bool braking = (o_.path.kind == PathKind::landing || o_.path.kind == PathKind::bounced) && p.on_ground;
    d.set_float("sim/flightmodel2/controls/speedbrake_ratio", braking ? 1.0f : 0.0f);
    // The count comes from a dataref that an event may have changed. Without the lower bound, -1
    // would turn into a huge size for the vector below.
    const int engines = std::clamp(d.get_int("sim/aircraft/engine/acf_num_engines"), 0, 16);
    d.set_floats("sim/flightmodel/engine/ENGN_thro",
                 std::vector<float>(static_cast<std::size_t>(engines), static_cast<float>(p.throttle)));
    d.set_int("sim/cockpit/electrical/beacon_lights_on", 1);
    d.set_int("sim/cockpit/electrical/nav_lights_on", 1);
    d.set_int("sim/cockpit/electrical/strobe_lights_on", p.on_ground ? 0 : 1);
    d.set_int("sim/cockpit/electrical/landing_lights_on", agl < 300.0 ? 1 : 0);
    d.set_int("sim/cockpit/electrical/taxi_light_on", p.on_ground ? 1 : 0);
}

// Carries out one event before the frame's aircraft is placed. A failure is only reported, as ok
// false in the event's line, and the run goes on. Names not handled here go to apply_widget(),
// which refuses those it does not know either.
void Session::apply(const Event& e, double t) {
    auto& w = world();
    const double started = elapsed();
    bool ok = true;
    if (e.name == "disable") {
        plugin_->disable();
    } else if (e.name == "enable") {
        ok = plugin_->enable();
    } else if (e.name == "stop") {
        plugin_->stop();
    } else if (e.name == "start") {
        ok = start_plugin();
    } else if (e.name == "restart") {
        plugin_->stop();
        ok = start_plugin() && plugin_->enable();
    } else if (e.name == "message") {
        // The value is the message number and, if wanted, a parameter after a comma: "7,2" sends
        // message 7 with 2, and "7" sends it with 0. If either is not a number, nothing is sent.
        const auto parts = split(e.value, ',');
        const auto msg = corvane::parse_double(parts[0]);
        const auto param = parts.size() > 1 ? corvane::parse_double(parts[1]) : std::optional<double>(0.0);
        ok = msg && param && plugin_->receive_message(static_cast<int>(*msg), static_cast<std::intptr_t>(*param));
    } else if (e.name == "menu") {
        ok = w.click_menu_item(e.value);
    } else if (e.name == "replay") {
        ok = e.value == "on" || e.value == "off";
        // Written even when the value is neither "on" nor "off": the line then says ok false, and
        // replay is turned off.
        w.datarefs.set_int("sim/time/is_in_replay", e.value == "on" ? 1 : 0);
    } else if (e.name == "planes") {
        if (e.value == "take") {
            ok = w.other_plugin_takes_planes();
        } else if (e.value == "release") {
            w.other_plugin_releases_planes();
        } else {
            ok = false;
        }
    } else if (e.name == "terrain") {
        const auto h = corvane::parse_double(e.value);
        ok = h.has_value();
        // A value that is not a number leaves the terrain as it was. A valid one already counts
        // for this frame, because fly() runs after the events.
        if (h) w.terrain.height = *h;
    } else if (e.name == "probe") {
        ok = e.value == "miss" || e.value == "hit";
        w.terrain.probe_misses = e.value == "miss";
    } else if (e.name == "set") {
        ok = apply_set(e.value);
    } else if (e.name == "unset" || e.name == "register") {
        try {
            // Only the flag changes; the dataref keeps its entry and its value, so "register" can
            // bring back what "unset" hid. An unknown name makes at() throw, which is reported as
            // a failed event.
            w.datarefs.at(e.value).registered = e.name == "register";
        } catch (const std::out_of_range&) {
            ok = false;
        }
    } else if (e.name == "fms") {
        // The new list replaces the old one. The check for an empty value is needed because
        // split() would turn it into one entry with an empty name; as it is, an empty value leaves
        // the plan without entries.
        w.fms.entries.clear();
        if (!e.value.empty())
            for (const auto& id : split(e.value, ',')) w.fms.entries.push_back(FmsEntry{1, id, 0, 0, 0.0f, 0.0f});
    } else if (e.name == "fire") {
        // Events come before fly(), so this is the aircraft's place in the previous frame, or in
        // the first frame the one set before the plug-in was loaded.
        const Geo own{w.datarefs.get_double("sim/flightmodel/position/latitude"),
                      w.datarefs.get_double("sim/flightmodel/position/longitude"),
                      w.datarefs.get_double("sim/flightmodel/position/elevation")};
        ok = missiles_.fire(e.value, elapsed(), own);
    } else if (e.name == "aircraft") {
        const auto acf = sim_->root() / corvane::path_from_utf8(e.value);
        std::error_code ec;
        std::filesystem::create_directories(acf.parent_path(), ec);
        // An existing file is kept; otherwise a short header stands in for the aircraft. The path
        // must be changed before the message is sent, so that a plug-in asking for it while
        // handling the message gets the new one.
        if (!std::filesystem::exists(acf, ec)) std::ofstream(acf) << "I\n1100 Version\nACF\n";
        w.planes.user_acf_path = corvane::generic_utf8_name(acf.lexically_normal());
        ok = plugin_->receive_message(msg_plane_loaded, 0);
    } else {
        ok = apply_widget(e);
    }
    // Taken before the controls are written out, so "took" measures the event alone and not the
    // output.
    const double done = elapsed();
    // What the event itself did, before the frame's flight loops may change it again.
    report_controls(t);
    emit(JsonObject("event", done)
             .str("event", e.name)
             .str("value", e.value)
             .boolean("ok", ok)
             .num("took", done - started));
}

// Takes "name=value" and splits at the first "=", so a text value may contain more of them. The
// dataref's own type decides how the value is read; the result is false for a missing "=", an
// unknown name or a part that is not a number.
bool Session::apply_set(const std::string& value) {
    const auto eq = value.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = value.substr(0, eq), v = value.substr(eq + 1);
    auto& d = world().datarefs;
    Dataref* r = nullptr;
    try {
        r = &d.at(name);
    } catch (const std::out_of_range&) {
        return false;
    }
    std::vector<double> numbers;
    // All numbers are parsed before anything is stored, so "1,x,3" leaves an array as it was.
    // Bytes skip this step, since their text may hold commas and need not be numeric.
    if (r->type != DataType::Bytes) {
        for (const auto& part : split(v, ',')) {
            const auto n = corvane::parse_double(part);
            if (!n) return false;
            numbers.push_back(*n);
        }
    }
    switch (r->type) {
        // split() gives at least one part and each must parse, so numbers[0] exists. A
        // single-value dataref ignores further numbers, and the cast drops the fraction: "2.9,5"
        // stores 2.
        case DataType::Int: d.set_int(name, static_cast<int>(numbers[0])); break;
        case DataType::Float: d.set_float(name, static_cast<float>(numbers[0])); break;
        case DataType::Double: d.set_double(name, numbers[0]); break;
        case DataType::IntArray: {
            std::vector<int> ints;
            for (double n : numbers) ints.push_back(static_cast<int>(n));
            d.set_ints(name, ints);
            break;
        }
        case DataType::FloatArray: {
            std::vector<float> floats;
            for (double n : numbers) floats.push_back(static_cast<float>(n));
            d.set_floats(name, floats);
            break;
        }
        case DataType::Bytes: d.set_text(name, v); break;
    }
    return true;
}

// Does what a user would do with the plug-in's widgets, and considers only those on show. Text
// fields and check boxes are chosen by their position among the shown ones of their kind, counted
// from 0, so the same number may mean another widget once something is hidden.
bool Session::apply_widget(const Event& e) {
    auto& w = world();
    auto shown = [&](auto pred) {
        std::vector<Handle> out;
        for (const auto& [id, wd] : w.widgets)
            if (w.widget_shown(id) && pred(wd)) out.push_back(id);
        return out;
    };
    // Gives 0 in place of a handle when the index is not a number, is negative or is past the end:
    // with three widgets, "2" is the last one and "3" gives 0.
    auto nth = [](const std::vector<Handle>& list, const std::string& index) -> Handle {
        const auto n = corvane::parse_double(index);
        if (!n || *n < 0 || *n >= static_cast<double>(list.size())) return 0;
        return list[static_cast<std::size_t>(*n)];
    };
    if (e.name == "type") {
        const auto eq = e.value.find('=');
        if (eq == std::string::npos) return false;
        const auto fields = shown([](const Widget& wd) { return wd.widget_class == widget_class_text_field; });
        // Only the first "=" separates, so the typed text may contain more: "0=a=b" types "a=b"
        // into the first field.
        return w.type_into(nth(fields, e.value.substr(0, eq)), e.value.substr(eq + 1));
    }
    if (e.name == "press") {
        const auto buttons = shown([&](const Widget& wd) {
            return wd.widget_class == widget_class_button && wd.descriptor == e.value;
        });
        // If several shown buttons have the same label, the last one in the widget table is
        // pressed.
        return !buttons.empty() && w.press_button(buttons.back());
    }
    if (e.name == "check") {
        const auto eq = e.value.find('=');
        if (eq == std::string::npos) return false;
        const auto boxes = shown([](const Widget& wd) {
            auto t = wd.properties.find(prop_button_type);
            // Check boxes have the same widget class as push buttons and are told apart by the
            // button type property, which must be present and equal to 1.
            return wd.widget_class == widget_class_button && t != wd.properties.end() && t->second == 1;
        });
        // Only "0" clears the box; any other text after the "=" ticks it. "1=0" clears the second
        // box.
        return w.set_check_box(nth(boxes, e.value.substr(0, eq)), e.value.substr(eq + 1) != "0");
    }
    if (e.name == "close") {
        // The front window is tried first. If there is none, or it does not close, the last main
        // window on show is closed instead.
        if (w.front_root != 0 && w.close_window(w.front_root)) return true;
        const auto mains = shown([](const Widget& wd) { return wd.widget_class == widget_class_main_window; });
        return !mains.empty() && w.close_window(mains.back());
    }
    return false;
}

// The own aircraft's lights as bits: beacon, landing, nav, strobe, taxi.
int own_lights() {
    auto& d = world().datarefs;
    // The bits follow the order of the list: 1, 2, 4, 8 and 16. With the values fly() sets, an
    // aircraft on the ground has beacon, landing, nav and taxi, 1 + 2 + 4 + 16 = 23; one flying
    // above 300 m has beacon, nav and strobe, 1 + 4 + 8 = 13.
    int lights = 0, bit = 0;
    for (const char* light : {"beacon_lights_on", "landing_lights_on", "nav_lights_on", "strobe_lights_on",
                              "taxi_light_on"})
        lights |= (d.get_int(std::string("sim/cockpit/electrical/") + light) != 0 ? 1 : 0) << bit++;
    return lights;
}

// Reports the world after a frame. Own aircraft, other planes and windows each have their own
// interval; effects, when asked for, are written in each frame that has instances; controls,
// failures and the planes' state are written only when they change.
void Session::observe(double t) {
    auto& w = world();
    auto& d = w.datarefs;
    if (t >= next_own_) {
        // Counted from this frame's actual time, so a late frame moves the later reports instead
        // of causing several in a row. An interval of 0 reports in every frame.
        next_own_ = t + o_.own_interval;
        emit(JsonObject("own", t)
                 .num("lat", d.get_double("sim/flightmodel/position/latitude"))
                 .num("lon", d.get_double("sim/flightmodel/position/longitude"))
                 .num("elev", d.get_double("sim/flightmodel/position/elevation"))
                 .num("heading", d.get_float("sim/flightmodel/position/true_psi"))
                 .num("pitch", d.get_float("sim/flightmodel/position/true_theta"))
                 .num("roll", d.get_float("sim/flightmodel/position/true_phi"))
                 .num("gs", d.get_float("sim/flightmodel/position/groundspeed"))
                 .num("agl", d.get_float("sim/flightmodel/position/y_agl"))
                 .boolean("on_ground", d.get_int("sim/flightmodel/failures/onground_any") != 0)
                 .num("gear", d.floats("sim/flightmodel2/gear/deploy_ratio")[0])
                 .num("flap", d.get_float("sim/flightmodel2/controls/flap1_deploy_ratio"))
                 .integer("lights", own_lights()));
    }
    if (t >= next_planes_) {
        next_planes_ = t + o_.planes_interval;
        const auto planepath = d.ints("sim/operation/override/override_planepath");
        for (int n = 1; n <= Planes::count; ++n) {
            const std::string p = "sim/multiplayer/position/plane" + std::to_string(n) + "_";
            const double x = d.get_double(p + "x"), y = d.get_double(p + "y"), z = d.get_double(p + "z");
            // A slot whose three coordinates are all exactly 0 is taken as unused and gets no
            // line.
            if (x == 0.0 && y == 0.0 && z == 0.0) continue;
            const Geo g = w.frame.to_world(x, y, z);
            // The dataref's heading refers to the local grid, which is turned against true north
            // away from the reference point. fmod keeps the sign, so a heading of 2 with an offset
            // of 5 gives -3, and the next line makes it 357.
            double heading = std::fmod(d.get_float(p + "psi") - w.frame.north_offset(g.lat, g.lon), 360.0);
            if (heading < 0.0) heading += 360.0;
            int lights = 0, bit = 0;
            for (const char* light : {"beacon_lights_on", "landing_lights_on", "nav_lights_on", "strobe_lights_on",
                                      "taxi_light_on"})
                lights |= (d.get_int(p + light) != 0 ? 1 : 0) << bit++;
            const auto index = static_cast<std::size_t>(n);
            emit(JsonObject("plane", t)
                     .integer("index", n)
                     .num("lat", g.lat)
                     .num("lon", g.lon)
                     .num("elev", g.alt)
                     .num("heading", heading)
                     .num("pitch", d.get_float(p + "the"))
                     .num("roll", d.get_float(p + "phi"))
                     .num("x", x)
                     .num("y", y)
                     .num("z", z)
                     .num("gear", d.floats(p + "gear_deploy")[0])
                     .num("flap", d.get_float(p + "flap_ratio"))
                     .integer("lights", lights)
                     .str("model", w.planes.models[index])
                     .integer("override", planepath[index])
                     .boolean("ai_disabled", w.planes.ai_disabled[index]));
        }
        // Targets share the planes' interval, so both views of the traffic are written for the
        // same frame and time.
        report_targets(t);
    }
    if (t >= next_draw_) {
        next_draw_ = t + o_.draw_interval;
        for (const auto& [id, win] : w.windows) {
            if (!win.visible) continue;
            std::vector<std::string> boxes, strings;
            for (const auto& b : win.boxes)
                boxes.push_back(json_array({std::to_string(b.left), std::to_string(b.top), std::to_string(b.right),
                                            std::to_string(b.bottom)}));
            for (const auto& s : win.strings) {
                JsonObject j;
                j.integer("x", s.x).integer("y", s.y);
                j.raw("rgb", json_array({json_number(s.rgb[0]), json_number(s.rgb[1]), json_number(s.rgb[2])}));
                j.str("text", s.text);
                // The key is written in both cases, with null for a string without a wrap width,
                // so a reader finds the same fields in each string.
                if (s.wrap_width) {
                    j.integer("wrap", *s.wrap_width);
                } else {
                    j.raw("wrap", "null");
                }
                strings.push_back(j.integer("font", s.font).text());
            }
            emit(JsonObject("window", t)
                     .integer("id", static_cast<long long>(id))
                     .integer("left", win.left)
                     .integer("top", win.top)
                     .integer("right", win.right)
                     .integer("bottom", win.bottom)
                     .raw("boxes", json_array(boxes))
                     .raw("strings", json_array(strings)));
        }
    }
    // The check for instances only spares empty lines before the first effect; once instances
    // exist, a line is written even if none of them has a position yet.
    if (o_.effects && !w.instances.empty()) report_effects(t);
    report_controls(t);
    emit_changed(JsonObject("failures", t), "failed", failures_json(), last_failures_);
    emit_changed(JsonObject("planes_state", t), "planes", planes_state_json(), last_planes_state_);
}

// The TCAS targets the simulator has now, with their positions converted back to the world.
void Session::report_targets(double t) {
    auto& w = world();
    for (const TcasTarget& target : w.tcas_targets()) {
        const Geo g = w.frame.to_world(target.at.x, target.at.y, target.at.z);
        JsonObject line("target", t);
        line
                 .integer("index", target.index)
                 .integer("mode_s", target.mode_s)
                 .str("flight_id", target.flight_id)
                 .str("icao_type", target.icao_type)
                 .integer("ssr_mode", target.ssr_mode)
                 .num("lat", g.lat)
                 .num("lon", g.lon)
                 .num("elev", g.alt)
                 .num("x", target.at.x)
                 .num("y", target.at.y)
                 .num("z", target.at.z)
                 .num("vx", target.vx)
                 .num("vy", target.vy)
                 .num("vz", target.vz)
                 .num("vs_fpm", target.vertical_speed)
                 .num("psi", target.psi)
                 .boolean("on_ground", target.on_ground);
        if (target.wake) {
            line.num("wing_span_m", target.wake->wing_span)
                .num("wing_area_m2", target.wake->wing_area)
                .integer("wake_cat", target.wake->category)
                .num("mass_kg", target.wake->mass)
                .num("aoa", target.wake->aoa)
                .num("lift_N", target.wake->lift);
        }
        emit(line);
    }
}

// The menus and widgets, each when it changed.
void Session::report_controls(double t) {
    emit_changed(JsonObject("menu", t), "menus", menus_json(), last_menus_);
    emit_changed(JsonObject("widgets", t), "widgets", widgets_json(), last_widgets_);
}

// Compares the whole JSON text, so a change in one nested item writes the full state again. The
// stored texts start out empty, which no JSON value is, so the first call for each kind writes a
// line.
void Session::emit_changed(JsonObject line, std::string_view key, std::string now, std::string& last) {
    if (now == last) return;
    // The text is moved into last before it is written, so the line must be built from last; now
    // no longer holds it.
    last = std::move(now);
    emit(line.raw(key, last));
}

// The truth of our own missiles: where each one is and what the simulator says it does.
void Session::report_missiles(double t, const std::vector<MissileTruth>& truths) {
    for (const MissileTruth& m : truths) {
        emit(JsonObject("missile", t)
                 .integer("slot", m.slot)
                 .integer("mode", m.mode)
                 .num("lat", m.at.lat)
                 .num("lon", m.at.lon)
                 .num("elev", m.at.alt));
    }
}

// Every effect instance where the simulator would draw it, as geodetic position and true heading.
void Session::report_effects(double t) {
    auto& w = world();
    std::vector<std::string> list;
    for (const auto& [id, inst] : w.instances) {
        // An instance that has not been given a position yet is left out.
        if (!inst.position) continue;
        const auto object = w.objects.find(inst.object);
        const std::string file =
            object == w.objects.end() ? "" : corvane::utf8_name(corvane::path_from_utf8(object->second.path).filename());
        const Geo g = w.frame.to_world(inst.position->x, inst.position->y, inst.position->z);
        double heading = std::fmod(inst.position->heading - w.frame.north_offset(g.lat, g.lon), 360.0);
        if (heading < 0.0) heading += 360.0;
        list.push_back(JsonObject()
                           .integer("id", static_cast<long long>(id))
                           .str("object", file)
                           .num("lat", g.lat)
                           .num("lon", g.lon)
                           .num("elev", g.alt)
                           .num("heading", heading)
                           .num("pitch", inst.position->pitch)
                           .text());
    }
    emit(JsonObject("effects", t).raw("instances", json_array(list)));
}

// A picture that cannot be written is reported with its error in the line; it neither stops the
// run nor changes the exit code.
void Session::picture(double t, const std::string& path) {
    PictureOptions options;
    options.crop_to_windows = o_.picture_crop;
    options.font_path = o_.picture_font;
    std::string error;
    const bool ok = write_windows_png(world(), path, &error, options);
    JsonObject j("picture", t);
    j.str("path", path).boolean("ok", ok);
    if (!ok) j.str("error", error);
    emit(j);
}

// Lists the menus flat, each with its parent's id, from which a reader can rebuild the tree.
// Separators keep their place among the items, so positions in the list match those in the menu.
std::string Session::menus_json() const {
    std::vector<std::string> menus;
    for (const auto& [id, m] : world().menus) {
        std::vector<std::string> items;
        for (const auto& item : m.items) {
            if (item.separator) {
                items.push_back(JsonObject().boolean("separator", true).text());
            } else {
                items.push_back(JsonObject()
                                    .str("name", item.name)
                                    .integer("check", item.check)
                                    .boolean("enabled", item.enabled)
                                    .text());
            }
        }
        menus.push_back(JsonObject()
                            .integer("id", static_cast<long long>(id))
                            .str("name", m.name)
                            .integer("parent", static_cast<long long>(m.parent))
                            .raw("items", json_array(items))
                            .text());
    }
    return json_array(menus);
}

// Hidden widgets are listed too. "visible" is the widget's own flag, while "shown" is the test
// apply_widget() uses to decide what an event can reach. "state" appears only on widgets that have
// that property.
std::string Session::widgets_json() {
    auto& w = world();
    std::vector<std::string> list;
    for (const auto& [id, wd] : w.widgets) {
        JsonObject j;
        j.integer("id", static_cast<long long>(id))
            .integer("class", wd.widget_class)
            .str("descriptor", wd.descriptor)
            .boolean("visible", wd.visible)
            .boolean("shown", w.widget_shown(id))
            .integer("container", static_cast<long long>(wd.container))
            .nums("geometry", {static_cast<double>(wd.left), static_cast<double>(wd.top),
                               static_cast<double>(wd.right), static_cast<double>(wd.bottom)});
        if (auto s = wd.properties.find(prop_button_state); s != wd.properties.end())
            j.integer("state", static_cast<long long>(s->second));
        list.push_back(j.boolean("focus", w.keyboard_focus == id).text());
    }
    return json_array(list);
}

// The simulator's failures that are not "working" (0), by dataref name.
std::string Session::failures_json() const {
    std::vector<std::string> failed;
    for (const Dataref* r : world().datarefs.all()) {
        // rfind with position 0 tries only the start of the name, so this is a prefix test. The
        // list is empty when no failure is set, and a repaired failure shows as a new line without
        // it.
        if (r->type == DataType::Int && r->i != 0 && r->name.rfind("sim/operation/failures/rel_", 0) == 0)
            failed.push_back(JsonObject().str("name", r->name).integer("value", r->i).text());
    }
    return json_array(failed);
}

// The callback count is part of the compared text, so a fired callback gives a new line even if
// the holder is the same before and after.
std::string Session::planes_state_json() const {
    const auto& p = world().planes;
    return JsonObject()
        .str("holder", holder_name(p.holder))
        .integer("active_count", p.active_count)
        .boolean("tcas_override", world().tcas_overridden())
        .boolean("other_waiting", p.other_waiting)
        .integer("callbacks_fired", p.callbacks_fired)
        .text();
}

}  // namespace

// The session is destroyed before the caller gets the exit code, so by then the plug-in object is
// gone and the world's log and misuse handlers no longer refer to the stream.
int run_session(const Options& options, std::ostream& out) {
    Session session(options, out);
    return session.run();
}

}  // namespace simhost
