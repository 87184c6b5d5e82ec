#pragma once

// The system's name look-up, made stop-aware: getaddrinfo cannot be cut short, so it runs on a
// detached helper thread "xp-corvane-dns" and the caller waits for its answer, its deadline or
// its stop signal, whichever comes first. An answer that comes too late is thrown away by the
// helper.

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/socket_io.h"
#include "base/stop_signal.h"

namespace corvane::online {

struct ResolvedAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = 0;
};

// The TCP addresses of host:port in the order the system gives them, at most `limit` (at least
// one is asked for). Fails with `unresolved_text` when the name has no address, "name look-up
// timed out", "stopped", or the resolver's own text.
Result<std::vector<ResolvedAddress>> resolve_all(const std::string& host, std::uint16_t port,
                                                 const std::string& unresolved_text, const StopSignal& stop,
                                                 Deadline deadline, std::size_t limit);

}  // namespace corvane::online
