#pragma once

// The relay's network side: I/O threads (one a core unless told) serving the traffic WebSocket,
// the livery store and the update files over plain TCP or TLS.

#include <cstdint>
#include <memory>
#include <thread>

#include "relay_core.h"
#include "base/result.h"

namespace corvane::relay {

class RelayServer {
public:
    // Binds the listening socket (port 0 picks a free one) and prepares the TLS context when a
    // certificate is given. Nothing is served until run() or start().
    static Result<std::unique_ptr<RelayServer>> create(const ServerOptions& options, KeyTable keys);

    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    std::uint16_t port() const;
    // Serves on the calling thread and the other I/O threads it starts, until stop(), SIGINT or
    // SIGTERM (when handle_signals: SIGHUP then reloads as reload() does).
    void run(bool handle_signals = false);
    // Rereads the keys file and the TLS certificate and key; a file that does not read keeps
    // what was loaded before. Safe from any thread; done soon after on the serving thread.
    void reload();
    // Serves on a background thread; stop() or the destructor ends it.
    void start();
    // Ends serving; safe from any thread.
    void stop();

    struct Impl;

private:
    explicit RelayServer(std::unique_ptr<Impl> impl);
    void wait_for_signal();
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace corvane::relay
