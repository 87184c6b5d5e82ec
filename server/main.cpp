// corvane-relay: the traffic relay, livery store and update file server.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "relay_core.h"
#include "io/relay_server.h"
#include "io/tls_context.h"

namespace {

using namespace corvane::relay;

// --check-config: the settings in effect, then whether the relay would start with them (the keys
// file and the TLS pair read, the data folder is there to write in). Exit status 0 or 1.
int check_config(const ServerOptions& o) {
    std::fputs(effective_settings(o, threads_to_use(o)).c_str(), stdout);
    std::vector<std::string> faults;
    auto keys = KeyTable::load(o.keys_file);
    if (!keys.ok()) faults.push_back(keys.error());
    if (!o.tls_cert.empty()) {
        if (auto tls = load_server_tls(o.tls_cert, o.tls_key); !tls.ok()) faults.push_back(tls.error());
    }
    // A folder still missing is made at start (systemd's StateDirectory= makes the packaged one).
    std::error_code ec;
    if (!std::filesystem::exists(o.data_dir, ec)) {
        std::printf("# the data folder %s is made at start\n", o.data_dir.c_str());
    } else if (::access(o.data_dir.c_str(), W_OK | X_OK) != 0) {
        faults.push_back("cannot write in the data folder " + o.data_dir.string());
    }
    if (plain_beyond_loopback(o)) std::printf("# warning: %s\n", std::string(plain_warning).c_str());
    if (keys.ok()) {
        std::printf("# %zu keys in %s%s\n", keys->size(), o.keys_file.c_str(),
                    keys->size() == 0 ? " - warning: nobody can connect until it holds one" : "");
    }
    for (const std::string& fault : faults) std::printf("error: %s\n", fault.c_str());
    std::printf(faults.empty() ? "configuration OK\n" : "configuration NOT OK\n");
    return faults.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parse_command_line(args);
    if (!options.ok()) {
        std::fprintf(stderr, "%s\n", options.error().c_str());
        return 2;
    }
    switch (options->action) {
    case ServerOptions::Action::help: std::fputs(usage().c_str(), stdout); return 0;
    case ServerOptions::Action::version: std::printf("%s\n", version_text().c_str()); return 0;
    case ServerOptions::Action::check: return check_config(options.value());
    case ServerOptions::Action::serve: break;
    }
    auto keys = KeyTable::load(options->keys_file);
    if (!keys.ok()) {
        std::fprintf(stderr, "corvane-relay: %s\n", keys.error().c_str());
        return 1;
    }
    // Every connection is a descriptor: allow as many as the system lets us.
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    auto server = RelayServer::create(options.value(), std::move(keys.value()));
    if (!server.ok()) {
        std::fprintf(stderr, "corvane-relay: %s\n", server.error().c_str());
        return 1;
    }
    server.value()->run(true);
    return 0;
}
