/*
 * Sends packets to other nodes over Redis sharded channels without making the caller wait for the
 * network. publish() puts the node id before the packet and queues it under mutex_, or drops it
 * when there is no room. The publishing thread swaps out the whole queue as a batch, groups it by
 * master and sends each group in one round trip. Each message of a batch ends up counted once, in
 * published_ or dropped_, and a redirected one is counted only after its resend.
 */
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/thread_name.h"
#include "cluster/cell_bridge.h"
#include "cluster/cell_bridge_connections.h"

namespace corvane::relay {

using namespace redis_link;

void CellBridge::publish(const std::string& channel, std::span<const std::uint8_t> packet) {
    // The payload is built before mutex_ is taken, so copying a large packet holds up no other
    // thread.
    Message m{channel, std::vector<std::uint8_t>(8 + packet.size()), Clock::now()};
    // The id is written lowest byte first, whatever the machine's byte order: 0x0102 becomes 02 01
    // followed by six zeros. take() decodes it the same way and uses it to skip the node's own
    // packets, so both must change together.
    for (int i = 0; i < 8; ++i) m.payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(node_ >> (8 * i));
    std::memcpy(m.payload.data() + 8, packet.data(), packet.size());
    {
        const std::lock_guard lock(mutex_);
        if (!has_room(queue_.size(), queued_bytes_, m.payload.size())) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queued_bytes_ += m.payload.size();
        queue_.push_back(std::move(m));
        queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    wake_.notify_one();
}

// The publishing thread's part: each batch goes out in one round trip to each master that holds
// some of its channels.
struct CellBridge::Publisher : Masters {
    explicit Publisher(CellBridge& b) : Masters(b, b.publishing_) {}

    // A message to send again where a redirection said.
    struct Resend {
        std::size_t message;  // index in the batch
        Redirection to;
    };

    void run() {
        std::vector<Message> batch;
        for (;;) {
            {
                std::unique_lock lock(bridge.mutex_);
                bridge.wake_.wait(lock, [this] { return bridge.stopping_ || !bridge.queue_.empty(); });
                if (bridge.stopping_) return;
                batch.swap(bridge.queue_);
                // The swap takes the entire queue, so both totals return to zero under the same
                // lock that publish() adds to them.
                bridge.queued_bytes_ = 0;
                bridge.queued_.store(0, std::memory_order_relaxed);
            }
            send_batch(batch);
            // front() is valid because the wait ends only with a non-empty queue or on stopping,
            // which returns. It is the first message queued, so the lag covers its wait in the
            // queue as well as the sending of the batch.
            bridge.lag_us_ =
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - batch.front().queued).count();
            batch.clear();
        }
    }

    void send_batch(const std::vector<Message>& batch) {
        if (bridge.map_stale_) bridge.refresh_map();
        const auto map = bridge.slot_map();
        std::vector<std::size_t> orphans;
        const auto by_shard = by_master(*map, batch, [](const Message& m) -> const std::string& { return m.channel; }, orphans);
        // A message whose slot has no master is dropped rather than kept for a later batch.
        bridge.dropped_ += orphans.size();
        std::vector<Resend> resends;
        for (const auto& [shard, which] : by_shard) send(shard, batch, which, false, &resends);
        // Each message follows one redirection at most.
        for (const Resend& r : resends) send(r.to.server, batch, {r.message}, r.to.ask, nullptr);
        keep_only(*map);
    }

    // Publishes batch[which] on the server in one round trip (after ASKING each when `asking`);
    // redirections go to `resends`, or are dropped when it is null.
    void send(const RedisAddress& server, const std::vector<Message>& batch, const std::vector<std::size_t>& which,
              bool asking, std::vector<Resend>* resends) {
        redisContext* c = connection(server);
        if (c == nullptr) {
            bridge.dropped_ += which.size();
            return;
        }
        for (const std::size_t i : which) {
            const Message& m = batch[i];
            if (asking) append(c, {"ASKING"});
            // The payload is passed by pointer and length, so zero bytes in a packet do not cut it
            // short.
            append(c, {"SPUBLISH", m.channel,
                       std::string_view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size())});
        }
        const std::size_t replies = which.size() * (asking ? 2 : 1);
        std::size_t answered = 0;  // messages whose SPUBLISH was answered
        for (std::size_t n = 0; n < replies; ++n) {
            void* raw = nullptr;
            if (redisGetReply(c, &raw) != REDIS_OK) {
                lost(server, error_of(c));
                // If the connection fails after 2 of 5 messages were answered, 3 are counted as
                // dropped, though the server may have published some of them.
                bridge.dropped_ += which.size() - answered;
                return;
            }
            const Reply r(static_cast<redisReply*>(raw));
            if (asking && n % 2 == 0) continue;  // ASKING's own answer
            // Without the ASKING replies, the rest come in sending order. Two messages sent with
            // ASKING bring 4 replies, where reply 1 belongs to which[0] and reply 3 to which[1].
            const std::size_t message = which[answered++];
            if (r->type != REDIS_REPLY_ERROR) {
                ++bridge.published_;
                continue;
            }
            // This is called even when no resend is allowed, so a second MOVED still patches the
            // map for later batches.
            const auto to = redirected(r.get());
            if (to && resends != nullptr) {
                resends->push_back({message, *to});
            } else {
                ++bridge.dropped_;
            }
        }
        link.connected(server);
    }
};

void CellBridge::publish_loop() {
    set_thread_name("relay-redis-out");
    Publisher(*this).run();
}

}  // namespace corvane::relay
