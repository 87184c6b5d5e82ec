#pragma once

// What the relay counts for /metrics. Each I/O thread has counters of its own that only that
// thread adds to, so counting costs the forwarding path a load and a store on memory no other
// thread writes: no lock and no contended cache line. /metrics sums them on read.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvane::relay {

// A number only its owning thread changes, read by any thread.
template <class T>
class OwnedCount {
public:
    void add(T n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    T get() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<T> v_{0};
};

// What a message received on a relay connection was.
enum class MessageKind : std::size_t { packet, text, control, count };
// Why a message was not forwarded.
enum class DropCause : std::size_t {
    rate,           // over the connection's message rate
    invalid,        // not a packet, or a packet of another sender
    receiver_gone,  // its receiver closed before it could be queued
    count
};
// Why a relay connection ended.
enum class CloseCause : std::size_t {
    client,       // the client closed it
    lost,         // the socket failed
    timeout,      // silent for too long
    slow_reader,  // its queue was full
    flood,        // far over the message rate
    bad_frame,    // a frame broke the protocol or a limit
    replaced,     // a new connection of the same account
    removed,      // its account left the keys file
    count
};
// Why a WebSocket upgrade was refused.
enum class RefusalCause : std::size_t { bad_request, unknown_key, id_in_use, full, count };
// Why a TLS handshake failed.
enum class HandshakeCause : std::size_t {
    timeout,                // not done within its time
    closed,                 // the client left during it
    certificate_refused,    // the client does not trust our certificate
    protocol,               // anything else: not TLS, no common version or cipher
    count
};

template <class Enum>
inline constexpr std::size_t count_of = static_cast<std::size_t>(Enum::count);

// One I/O thread's counters; aligned so that no two threads' counters share a cache line.
struct alignas(64) ThreadCounters {
    template <class Enum>
    using By = std::array<OwnedCount<std::uint64_t>, count_of<Enum>>;

    By<MessageKind> received;             // messages from clients
    OwnedCount<std::uint64_t> received_bytes;
    OwnedCount<std::uint64_t> sent;       // frames written to clients
    OwnedCount<std::uint64_t> sent_bytes;
    OwnedCount<std::uint64_t> deliveries;  // packets queued for a receiver
    By<DropCause> dropped;
    By<CloseCause> closed;
    By<RefusalCause> refused;
    By<HandshakeCause> handshake_failed;
    OwnedCount<std::int64_t> pilots;          // relay connections of this thread in the router
    OwnedCount<std::int64_t> queued_messages;  // waiting in this thread's connections' queues
    OwnedCount<std::int64_t> queued_bytes;

    template <class Enum>
    static std::size_t at(Enum e) {
        return static_cast<std::size_t>(e);
    }
};

}  // namespace corvane::relay
