#pragma once

// The relay connection: a WebSocket to the web service's traffic endpoint kept open by the
// thread "xp-corvane-online", which reconnects after failures. The flight loop exchanges data
// with it through a small locked record; every call here holds the lock only to append, swap
// or copy. Every wait of the thread ends when it is told to stop, so dropping an Online never
// holds the main thread (see BackgroundThread).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "online/stream.h"
#include "online/ws.h"
#include "proto/packet.h"
#include "proto/relay_wire.h"
#include "base/background_thread.h"
#include "base/socket_io.h"

namespace corvane::online {

// Time-outs and delays of the relay thread, in seconds. The defaults are the real values;
// tests shorten them.
struct RelayTiming {
    double connect_timeout = 10.0;    // for the name look-up, and again for the TCP connect
    double handshake_timeout = 15.0;  // the whole TLS and WebSocket handshake, however it trickles in
    double poll_timeout = 0.015;      // longest wait for data while connected
    double send_timeout = 10.0;       // longest wait for room to send; then the connection is retried
    double state_interval = 1.0 / 30.0;
    double ping_interval = 30.0;
    double first_retry = 2.0;
    double max_retry = 60.0;
};

// At most this many of the relay name's addresses are tried in turn, each within the connect and
// handshake time-outs, before the thread waits to retry.
inline constexpr std::size_t max_relay_addresses = 6;

// The relay's addresses in the order to try them, for the stream options of its URL: the
// system's look-up unless a test gives its own.
using RelayLookup = std::function<Result<std::vector<ResolvedAddress>>(const StreamOptions&)>;

enum class OutKind { binary, text, state };

struct OutMessage {
    OutKind kind = OutKind::binary;
    std::vector<std::uint8_t> payload;
};

inline constexpr std::size_t max_outgoing = 64;
inline constexpr std::size_t max_incoming = 10000;

// One packet from the relay, stamped when the read that completed it returned.
struct Received {
    Packet packet;
    std::chrono::steady_clock::time_point at;

    bool operator==(const Received&) const = default;
};

// The exchange area between the flight loop and the relay thread.
struct RelayShared {
    std::deque<OutMessage> outgoing;
    std::vector<Received> incoming;
    std::optional<Error> error;
    std::optional<std::string> account_cs;
    bool connected = false;
};

// Queues one message (caller holds the lock): dropped while not connected; the oldest waiting
// one makes room when the queue is full.
void queue_message(RelayShared& shared, OutMessage message);

// Hands one read's results to the flight loop (caller holds the lock): the binary messages that
// decode as packets, stamped `at`, while the list has room; the account callsign from the
// service's hello text.
void deliver(RelayShared& shared, FrameBatch& batch, std::chrono::steady_clock::time_point at);

// One round of taken messages in sending order. States merge into `pending` (only the newest is
// kept); any other message first takes the pending state with it, so a state never goes out
// behind a newer message.
std::vector<OutMessage> order_round(std::deque<OutMessage> taken, std::optional<OutMessage>& pending);

// "2", "0.25": seconds as the retry log line shows them.
std::string format_seconds(double seconds);

class Online {
public:
    // A thread that cannot be started leaves an Online that never connects, with the reason
    // in error() and the log.
    static std::unique_ptr<Online> start(std::string url, std::string relay_id, bool sim, std::string key,
                                         RelayTiming timing = {}, RelayLookup lookup = {});
    ~Online();
    Online(const Online&) = delete;
    Online& operator=(const Online&) = delete;

    void send_bin(std::vector<std::uint8_t> packet);
    void send_state(std::vector<std::uint8_t> packet);
    void send_text(std::string text);
    // Every packet received since the last call, each stamped as it arrived.
    std::vector<Received> drain();
    bool connected() const;
    // Why the last connection failed: its text, and the failure with its kind.
    std::optional<std::string> error() const;
    std::optional<Error> failure() const;
    std::optional<std::string> account_cs() const;

    // Nothing wakes the thread for a queued message: it looks every `queue_look_interval`.
    struct Exchange {
        std::mutex mutex;
        RelayShared shared;
    };

private:
    Online() = default;
    void queue(OutKind kind, std::vector<std::uint8_t> payload);

    std::shared_ptr<Exchange> exchange_;
    BackgroundThread thread_;
};

}  // namespace corvane::online
