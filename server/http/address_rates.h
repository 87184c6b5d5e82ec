#pragma once

// Requests a second per client address, for answers that cost the relay more than a client
// should be able to ask of it at will: a bucket for each address that holds two seconds' worth
// and refills at the rate. A request beyond the rate is not refused at once but given the next
// turn, up to `max_wait_s` ahead, for the caller to hold it back that long; beyond that it is
// refused, and the caller holds the refusal back as long. So a client that asks again as soon as
// it is answered is slowed to the rate instead of being answered refusals as fast as it can ask.
// The table of addresses is bounded: beyond it, addresses whose bucket is full again are
// forgotten first, then the one heard from longest ago.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::relay {

class AddressRates {
public:
    explicit AddressRates(double per_second, double max_wait_s = 1, std::size_t max_addresses = 4096)
        : per_second_(per_second), burst_(2 * per_second), max_wait_s_(max_wait_s), max_addresses_(max_addresses) {}

    // How long a request from `address` (any text that names a client address) at `now` (s on a
    // steady clock) waits for its turn, which it then has: 0 within the rate. None when its turn
    // would come more than max_wait_s ahead: refused, and it takes nothing.
    std::optional<double> turn(std::string_view address, double now);
    double max_wait_s() const { return max_wait_s_; }
    std::size_t size() const { return buckets_.size(); }

private:
    struct Bucket {
        double tokens;  // below 0: turns given ahead of the rate
        double at;      // s: when the bucket was last worked out
    };
    // Makes room for one more address.
    void make_room(double now);

    double per_second_;
    double burst_;
    double max_wait_s_;
    std::size_t max_addresses_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace corvane::relay
