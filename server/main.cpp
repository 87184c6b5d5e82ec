// corvane-relay: the traffic relay, livery store and update file server.

#include <sys/resource.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "relay_core.h"
#include "io/relay_server.h"

int main(int argc, char** argv) {
    using namespace corvane::relay;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parse_command_line(args);
    if (!options.ok()) {
        std::fprintf(stderr, "%s\n", options.error().c_str());
        return 2;
    }
    switch (options->action) {
    case ServerOptions::Action::help: std::fputs(usage().c_str(), stdout); return 0;
    case ServerOptions::Action::version: std::printf("%s\n", version_text().c_str()); return 0;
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
