#pragma once

// The event streams of the local map server, all served by one thread: a connection thread that
// has read a "/stream" request hands its socket over and ends. The thread wakes once a cycle while
// streams are open (and not at all while none are), sends each stream the current text when it
// changed or once a second when it did not, and drops a client that takes no bytes for the write
// time-out. Sockets are non-blocking, so one slow browser never holds up the others.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/stop_signal.h"

namespace corvane::localmap {

struct MapExchange;

class StreamHub {
public:
    // `connections` counts the server's open connections; a stream handed over stays counted
    // until the hub closes it. At most `max_streams` are open at once.
    StreamHub(MapExchange& exchange, std::atomic<int>& connections, int max_streams, double write_timeout);
    ~StreamHub();
    StreamHub(const StreamHub&) = delete;
    StreamHub& operator=(const StreamHub&) = delete;

    enum class Adopted {
        yes,    // the hub sends `head`, then the events, and closes the socket in the end
        full,   // as many streams as allowed are open: the caller keeps the socket
        ended,  // the hub has ended: the caller keeps the socket
    };
    // Takes the socket of a client that asked for the stream (non-blocking, nothing sent yet)
    // with the answer's head.
    Adopted adopt(int fd, std::string head);

    // Streams open now, handed over ones included.
    int open_streams() const { return open_.load(); }

    // The hub's thread: serves the streams until `stop` is raised, then closes them all.
    void run(const StopSignal& stop);

private:
    struct Stream {
        int fd;
        std::string out;                      // bytes not yet taken by the client
        std::optional<std::uint64_t> version;  // of the last text queued
        SteadyClock::time_point last_queued{};
        SteadyClock::time_point last_progress{};
    };

    void take_adopted(SteadyClock::time_point now);
    void queue_due(SteadyClock::time_point now);
    // Sends what it can; false when the client went away or took nothing for too long.
    bool flush(Stream& s, SteadyClock::time_point now) const;
    void close(Stream& s);

    struct Handed {
        int fd;
        std::string head;
    };

    MapExchange& exchange_;
    std::atomic<int>& connections_;
    const int max_streams_;
    const double write_timeout_;  // s a client may take no bytes before it is dropped
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::atomic<int> open_{0};  // adopted and not yet closed

    std::mutex mutex_;            // guards adopted_ and ended_
    std::vector<Handed> adopted_;  // handed over, not yet taken by the thread
    bool ended_ = false;

    std::vector<Stream> streams_;  // the thread's own
};

}  // namespace corvane::localmap
