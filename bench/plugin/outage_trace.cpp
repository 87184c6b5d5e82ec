// One pilot drawn through outages: a sender of its own turns at 3 degrees a second at 70 m/s and
// falls silent for 1.5 s every 7 s, sending 20 States a second over UDP; the plug-in runs
// in-process on the simulated host at 60 frames a second. For every frame it records where the
// sender really was `delay` earlier, where its track puts it (what the plane showed before the
// glide) and where plane 1 is drawn, and reports the largest step of a frame beyond the sender's
// own motion and the median distance to the truth, for the track and for the drawn plane.
//
//   build/dev/bench/plugin/outage_trace [trace.csv]
//
// The trace (time, then north and east in metres of the truth, the track and the plane) is what
// scripts/plot_outage.py draws.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "plugin/flight_loop.h"
#include "plugin/state_slot.h"
#include "sim_root.h"
#include "udp_peer.h"
#include "world.h"

extern "C" int XPluginStart(char*, char*, char*);
extern "C" void XPluginStop();
extern "C" int XPluginEnable();

namespace corvane {
namespace {

constexpr double lat0 = 47.0, lon0 = 8.0, elev0 = 1000.0;
constexpr double fps = 60.0, packets = 20.0;
constexpr double speed = 70.0, turn_rate = 3.0;  // m/s, degrees a second
constexpr double period = 7.0, blackout = 1.5;    // s
constexpr double duration = 30.0;                 // s
constexpr double delay = 0.15;                    // s, the setting's default
constexpr double sender_clock = 5000.0;           // s: the sender's clock runs apart from ours
constexpr std::uint32_t sender_id = 4242;
constexpr double metres_per_degree = 6371000.0 * std::numbers::pi / 180.0;

struct Metres {
    double north = 0, east = 0;
};

double cos_lat0() { return std::cos(lat0 * std::numbers::pi / 180.0); }

// The sender at its own time t: a circle starting 2 km north of us, heading east.
State truth(double t) {
    const double w = turn_rate * std::numbers::pi / 180.0, r = speed / w;
    const double a = w * t;
    State s;
    s.id = sender_id;
    s.t = sender_clock + t;
    s.lat = lat0 + (2000.0 - r * (1.0 - std::cos(a))) / metres_per_degree;
    s.lon = lon0 + r * std::sin(a) / (metres_per_degree * cos_lat0());
    s.elev = elev0;
    s.agl = 900.0f;
    s.heading = static_cast<float>(std::fmod(90.0 + turn_rate * t, 360.0));
    s.roll = 17.0f;
    s.gs = static_cast<float>(speed);
    s.vs = 0.0f;
    return s;
}

Metres metres(double lat, double lon) { return {(lat - lat0) * metres_per_degree, (lon - lon0) * metres_per_degree * cos_lat0()}; }

struct Row {
    double t;
    Metres real, track, drawn;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

int run(const char* csv) {
    auto& w = simhost::world();
    w.reset();
    const bench::SimRoot sim = bench::make_sim_root("corvane-outage");
    const std::uint16_t port = testing::free_udp_port();
    std::ofstream(sim.plugin_dir / "xp-corvane.ini") << "port = " << port << "\nonline = 0\nmap_public = 0\nmap_port = 0\n";
    w.datarefs.set_double("sim/flightmodel/position/latitude", lat0);
    w.datarefs.set_double("sim/flightmodel/position/longitude", lon0);
    w.datarefs.set_double("sim/flightmodel/position/elevation", elev0);
    w.frame.ref_lat = lat0;
    w.frame.ref_lon = lon0;
    char a[256], b[256], c[256];
    XPluginStart(a, b, c);
    XPluginEnable();

    testing::UdpPeer sender;
    sender.send_to(port, Packet{Hello{"TURN", "Aircraft/Laminar Research/Cessna 172 SP/Cessna_172SP.acf", sender_id,
                                      120000, 5.5f}});
    std::vector<Row> rows;
    double next_send = 0.0;
    for (int k = 0; k < static_cast<int>(duration * fps); ++k) {
        const double now = 10.0 + k / fps;  // plug-in time
        const double t = k / fps;           // the sender's time since it started
        if (t >= next_send) {
            if (std::fmod(t, period) < period - blackout) sender.send_to(port, Packet{truth(t)});
            next_send += 1.0 / packets;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1500));  // the receive thread takes it
        ++w.frame_counter;
        Row row{t, {}, {}, {}};
        bool drawn = false;
        state_slot().borrow([&](PluginState& state) {
            frame(state, now);
            const auto pilot = state.pilots.by_id.find(sender_id);
            if (pilot == state.pilots.by_id.end() || !pilot->second.slot) return;
            const auto track = pilot->second.track.sample(now, delay);
            if (!track) return;
            row.track = metres(track->lat, track->lon);
            const std::string p = "sim/multiplayer/position/plane" + std::to_string(*pilot->second.slot + 1) + "_";
            const simhost::Geo g =
                w.frame.to_world(w.datarefs.get_double(p + "x"), w.datarefs.get_double(p + "y"), w.datarefs.get_double(p + "z"));
            row.drawn = metres(g.lat, g.lon);
            drawn = true;
        });
        if (!drawn) continue;
        const State real = truth(t - delay);
        row.real = metres(real.lat, real.lon);
        rows.push_back(row);
    }
    XPluginStop();
    std::filesystem::remove_all(sim.root);

    std::FILE* out = csv ? std::fopen(csv, "w") : nullptr;
    if (out) std::fprintf(out, "t,real_n,real_e,track_n,track_e,drawn_n,drawn_e\n");
    double worst_track = 0, worst_drawn = 0;
    std::vector<double> error_track, error_drawn;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (out)
            std::fprintf(out, "%.4f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f\n", r.t, r.real.north, r.real.east, r.track.north,
                         r.track.east, r.drawn.north, r.drawn.east);
        if (r.t < 2.0) continue;  // the track fills first
        error_track.push_back(std::hypot(r.track.north - r.real.north, r.track.east - r.real.east));
        error_drawn.push_back(std::hypot(r.drawn.north - r.real.north, r.drawn.east - r.real.east));
        const Row& p = rows[i - 1];
        const Metres moved{r.real.north - p.real.north, r.real.east - p.real.east};
        const auto beyond = [&](const Metres& now, const Metres& before) {
            return std::hypot(now.north - before.north - moved.north, now.east - before.east - moved.east);
        };
        worst_track = std::max(worst_track, beyond(r.track, p.track));
        worst_drawn = std::max(worst_drawn, beyond(r.drawn, p.drawn));
    }
    if (out) std::fclose(out);
    std::printf("%zu frames drawn; step of a frame beyond the sender's own motion, largest: track %.2f m, drawn %.2f m\n",
                rows.size(), worst_track, worst_drawn);
    std::printf("distance to where the sender was %.2f s earlier, median: track %.2f m, drawn %.2f m\n", delay,
                median(error_track), median(error_drawn));
    return 0;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) { return corvane::run(argc > 1 ? argv[1] : nullptr); }
