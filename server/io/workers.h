#pragma once

// The relay's I/O threads. Each serves its own connections on its own io_context, so a
// connection's state is only ever touched by one thread. A packet forwarded to a connection of
// another thread is not handed over one by one: each thread gathers what its handlers forwarded
// during one turn of its loop, by receiving thread, and passes each batch over with one lock and
// at most one wake-up. The receiving thread queues a batch's packets at their connections, then
// has each connection that got any write them once, in one handler for all of them: at the end
// of the loop turn, or, when a write delay is set, once the first packet a connection took has
// waited that long, so that more packets share a write.
// The plain connections' writes of that handler go out together, in one system call where the
// kernel can (see SendBatch).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http/counters.h"
#include "routing/routing.h"
#include "io/send_batch.h"

namespace corvane::relay {

// A connection as its own thread sees it: where forwarded packets end up.
class PacketTarget {
public:
    // Queues the packet; true when the connection now waits for write_taken(), which its
    // worker calls once for everything taken meanwhile.
    virtual bool take(const SharedBytes& packet) = 0;
    // Writes what was taken: true when it added its send to `batch`, whose result then comes
    // to sent(); false when it wrote another way or had nothing to write.
    virtual bool write_taken(SendBatch& batch) = 0;
    virtual void sent(ssize_t result) = 0;

protected:
    ~PacketTarget() = default;
};

class Worker {
public:
    // `write_delay_s`: how long the first packet a connection takes may wait for more to
    // leave with it in one write; 0: until the end of the loop turn. `sends`: how the writes
    // of one turn go out.
    Worker(std::size_t index, double write_delay_s, SendBatch::Mode sends, std::vector<std::unique_ptr<Worker>>& all)
        : index_(index),
          write_delay_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(write_delay_s))),
          all_(all),
          sends_(sends) {}

    boost::asio::io_context& context() { return ioc_; }
    std::size_t index() const { return index_; }
    // What this thread counts; only this thread adds to it.
    ThreadCounters& counters() { return counters_; }
    const ThreadCounters& counters() const { return counters_; }

    // The worker whose thread is calling; null on any other thread.
    static Worker* current();
    // Serves this worker's connections on the calling thread until stop().
    void run();
    // Makes run() return; safe from any thread.
    void stop() { ioc_.stop(); }

    // This thread's connections, by id; only this thread calls these.
    void attach(ConnId id, PacketTarget& target) { targets_[id] = &target; }
    void detach(ConnId id) { targets_.erase(id); }

    // Forwards a packet to connection `to`, served by worker `to_worker`. Called on this
    // worker's own thread; what is forwarded during one turn leaves at its end, in order.
    void forward(std::size_t to_worker, ConnId to, const SharedBytes& packet);
    // Passes on at once what was forwarded so far, so that it reaches the receivers' queues
    // before anything forwarded after this call.
    void hand_over();

private:
    using Clock = std::chrono::steady_clock;
    struct Delivery {
        ConnId to;
        SharedBytes packet;
    };
    struct Waiting {
        ConnId id;
        Clock::time_point due;  // when its first packet has waited the write delay
    };

    void receive(std::vector<Delivery>& batch);
    void drain();
    void schedule_write();
    void write_taken();

    std::size_t index_;
    ThreadCounters counters_;
    Clock::duration write_delay_;
    std::vector<std::unique_ptr<Worker>>& all_;
    std::unordered_map<ConnId, PacketTarget*> targets_;
    std::vector<std::vector<Delivery>> outbox_;  // by receiving worker, this turn's deliveries
    bool hand_over_posted_ = false;
    std::vector<Waiting> to_write_;  // connections that took packets and wait to write them, by due time
    std::vector<ConnId> writing_;   // those being written now
    SendBatch sends_;
    std::vector<PacketTarget*> batched_;  // whose sends are in sends_, in the same order

    std::mutex inbox_mutex_;
    std::vector<Delivery> inbox_;  // from other workers, waiting for drain()
    bool drain_posted_ = false;    // guarded by inbox_mutex_
    std::vector<Delivery> draining_;
    // After what its connections use, so that it goes first: the connections it still holds
    // detach from targets_ as they go. It runs until stop(), with connections or without.
    boost::asio::io_context ioc_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_{ioc_.get_executor()};
    boost::asio::steady_timer write_timer_{ioc_};
};

}  // namespace corvane::relay
