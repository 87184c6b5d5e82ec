#pragma once

// What waits to be written to one relay connection: whole messages in order, within a count and
// a byte limit, taken out as the bytes of their frames for one gathered write.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/websocket.h"

namespace corvane::relay {

class OutQueue {
public:
    struct Out {
        std::uint8_t op = 0;
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // binary packets, shared by all their receivers
        std::string text;                                        // anything else
        // The frame header when it was encoded once for all receivers (within what `bytes`
        // holds alive); empty: encoded when written.
        std::span<const std::uint8_t> header = {};
        std::span<const std::uint8_t> payload() const {
            if (bytes) return *bytes;
            return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
        }
    };

    OutQueue(std::size_t max_messages, std::size_t max_bytes) : max_messages_(max_messages), max_bytes_(max_bytes) {}

    // Adds a message at the end; false, adding nothing, when that would go past either limit.
    // The ring grows by doubling up to the message limit and is reused from then on, so a
    // connection that keeps up costs no allocation per message.
    bool push(Out out) {
        const std::size_t size = cost(out);
        if (count_ >= max_messages_ || bytes_ + size > max_bytes_) return false;
        if (count_ == ring_.size()) grow();
        ring_[(head_ + count_) % ring_.size()] = std::move(out);
        ++count_;
        bytes_ += size;
        return true;
    }

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    // Bytes counted against the limit: payloads and a frame header's room each.
    std::size_t bytes() const { return bytes_; }

    // Replaces `buf` with the frames of the messages at the front, whole, until about
    // `max_bytes` are in or a close frame went in; after a close nothing more is sent, so the
    // rest is dropped. Returns whether a close frame went in.
    bool take_frames(std::vector<std::uint8_t>& buf, std::size_t max_bytes) {
        buf.clear();
        bool close_sent = false;
        while (count_ > 0 && buf.size() < max_bytes && !close_sent) {
            Out& out = ring_[head_];
            const auto payload = out.payload();
            if (!out.header.empty()) {
                buf.insert(buf.end(), out.header.begin(), out.header.end());
            } else {
                std::uint8_t header[ws::max_server_frame_header];
                buf.insert(buf.end(), header, header + ws::frame_header(out.op, payload.size(), nullptr, header));
            }
            buf.insert(buf.end(), payload.begin(), payload.end());
            bytes_ -= cost(out);
            close_sent = out.op == ws::opcode::close;
            out = Out{};
            head_ = (head_ + 1) % ring_.size();
            --count_;
        }
        if (close_sent) clear();
        return close_sent;
    }

    void clear() {
        while (count_ > 0) {
            ring_[head_] = Out{};
            head_ = (head_ + 1) % ring_.size();
            --count_;
        }
        bytes_ = 0;
    }

private:
    static std::size_t cost(const Out& out) { return out.payload().size() + ws::max_server_frame_header; }

    void grow() {
        std::vector<Out> bigger(std::min(std::max<std::size_t>(16, ring_.size() * 2), max_messages_));
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
        ring_ = std::move(bigger);
        head_ = 0;
    }

    std::size_t max_messages_;
    std::size_t max_bytes_;
    std::vector<Out> ring_;
    std::size_t head_ = 0;   // index of the oldest message
    std::size_t count_ = 0;  // messages held
    std::size_t bytes_ = 0;  // their payloads plus a frame header's room each
};

}  // namespace corvane::relay
