// How long the main thread is held when the services stop while a hostile relay stalls the
// connection: the plug-in runs in-process on the simulated host, the relay is a loopback server
// that (a) accepts and never answers, (b) drips its upgrade answer a byte every 50 ms, or
// (c) upgrades, stops reading and pings; a healthy relay is the baseline. For each, over plain
// and TLS connections, it times XPluginDisable (which runs stop_services) and, in a second run,
// XPluginStop, and prints the median and the largest of the runs in milliseconds.
//
//   build/dev/bench/plugin/stall_stop [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "online/tls_test_roots.h"
#include "plugin/lifecycle.h"
#include "plugin/state_slot.h"
#include "sim_root.h"
#include "timing.h"
#include "udp_peer.h"
#include "world.h"

extern "C" int XPluginStart(char*, char*, char*);
extern "C" void XPluginStop();
extern "C" int XPluginEnable();
extern "C" void XPluginDisable();

namespace corvane {
namespace {

using testing::LoopbackServer;
using testing::ServerConn;
using Clock = std::chrono::steady_clock;

void silent(ServerConn& c) { c.read_to_end(); }

void dripping(ServerConn& c) {
    if (!c.read_head()) return;
    for (char ch : std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n")) {
        if (c.stopping() || !c.write(std::string(1, ch))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    c.read_to_end();
}

void stalled_reader(ServerConn& c) {
    if (!testing::ws_accept(c)) return;
    while (!c.stopping() && c.write(testing::server_frame(online::opcode::ping, "are you there")))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void healthy(ServerConn& c) {
    if (!testing::ws_accept(c)) return;
    while (c.read_frame()) {
    }
}

bool relay_connected() {
    bool up = false;
    state_slot().borrow([&](PluginState& s) { up = s.links.online && s.links.online->connected(); });
    return up;
}

// More than every buffer between the plug-in and a relay that does not read can hold.
void flood_relay() {
    state_slot().borrow([](PluginState& s) {
        for (int i = 0; i < 24; ++i) s.links.online->send_bin(std::vector<std::uint8_t>(1 << 20, 0x55));
    });
}

struct Scenario {
    const char* name;
    LoopbackServer::Handler handler;
    bool wait_connected;  // the stall starts after the upgrade
};

class Rig {
public:
    Rig(const std::string& relay_url) {
        auto& w = simhost::world();
        w.reset();
        const bench::SimRoot sim = bench::make_sim_root("corvane-stall");
        root_ = sim.root;
        const auto& plugin_dir = sim.plugin_dir;
        std::ofstream(plugin_dir / "xp-corvane.ini")
            << "port = " << testing::free_udp_port() << "\nmap_port = 0\nonline = 1\nmap_public = 1\n"
            << "key = ORB-AAAA-BBBB-CCCC\nrelay = " << relay_url << "\n";
        char a[256], b[256], c[256];
        XPluginStart(a, b, c);
        XPluginEnable();
    }
    ~Rig() {
        XPluginStop();
        std::filesystem::remove_all(root_);
    }
    // Frames at 60 a second of real time until `done` or 5 s.
    bool fly_until(const std::function<bool()>& done) {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            simhost::world().run_frame(now_ += 1.0 / 60);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        return false;
    }

private:
    std::filesystem::path root_;
    double now_ = 1.0;
};

double ms_of(const std::function<void()>& call) {
    const auto t0 = Clock::now();
    call();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One run: enable, reach the stall, hold it a while, then time the call.
double measure(const Scenario& sc, bool tls, const std::function<void()>& call) {
    LoopbackServer server(sc.handler, tls ? std::optional(testing::test_pki().localhost_server) : std::nullopt);
    const std::string url =
        std::string(tls ? "wss" : "ws") + "://localhost:" + std::to_string(server.port()) + "/api/traffic";
    Rig rig(url);
    const bool reached = sc.wait_connected ? rig.fly_until(relay_connected)
                                           : rig.fly_until([&] { return !server.accept_times().empty(); });
    if (!reached) {
        std::fprintf(stderr, "%s: the relay was not reached\n", sc.name);
        return -1;
    }
    if (sc.wait_connected && std::string(sc.name) != "healthy") flood_relay();
    rig.fly_until([] { return false; });  // well inside the stall: past every short wait
    return ms_of(call);
}

void print(const char* what, const std::vector<double>& ms) {
    const bench::Percentiles p = bench::percentiles(ms);
    std::printf("  %-16s median %7.3f ms   max %7.3f ms   (%zu runs)\n", what, p.median, p.max, ms.size());
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    using namespace corvane;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const bool have_tls = testing::test_pki().ok;
    if (have_tls) online::set_extra_roots_for_tests(testing::test_pki().ca_pem);
    const Scenario scenarios[] = {
        {"healthy", healthy, true},
        {"accepts, never answers", silent, false},
        {"drips its answer", dripping, false},
        {"upgrades, stops reading, pings", stalled_reader, true},
    };
    for (bool tls : {false, true}) {
        if (tls && !have_tls) {
            std::printf("TLS skipped: %s\n", testing::test_pki().error.c_str());
            continue;
        }
        for (const Scenario& sc : scenarios) {
            std::printf("%s relay, %s:\n", tls ? "TLS" : "plain", sc.name);
            std::vector<double> disable, stop;
            for (int i = 0; i < runs; ++i) {
                disable.push_back(measure(sc, tls, [] { XPluginDisable(); }));
                stop.push_back(measure(sc, tls, [] { XPluginStop(); }));
            }
            print("XPluginDisable", disable);
            print("XPluginStop", stop);
        }
    }
    return 0;
}
