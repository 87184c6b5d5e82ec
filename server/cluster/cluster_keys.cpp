/*
 * Builds the keys, channel names, messages and command lists that nodes exchange through Redis,
 * and parses the texts that come back. Nothing here talks to Redis: callers send the commands and
 * pass the answers to the parsers. Node ids, holders and replaced messages each have a writer and
 * a strict parser that must change together, because text that does not match yields nullopt.
 */
#include "cluster/cluster_keys.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "base/text.h"
#include "stores/core_helpers.h"
#include "proto/relay_wire.h"

namespace corvane::relay {
namespace {

// Drops the fraction, as Redis takes whole seconds here: 59.9 becomes "59". Anything below 1
// becomes "0", which SET ... EX refuses and which makes EXPIRE delete the key.
std::string seconds_text(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

std::string node_text(std::uint64_t node) {
    // Sixteen digits and the terminating zero. The fixed width is what parse_node() insists on:
    // node 255 is "00000000000000ff", and a bare "ff" is refused.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, node);
    return hex;
}

std::optional<std::uint64_t> parse_node(std::string_view hex) {
    std::uint64_t node = 0;
    if (hex.size() != 16 || !std::all_of(hex.begin(), hex.end(), is_lower_hex)) return std::nullopt;
    // The result needs no check: sixteen hex digits have passed the test above, and they always
    // fit 64 bits.
    std::from_chars(hex.data(), hex.data() + hex.size(), node, 16);
    return node;
}

constexpr std::string_view replaced_word = "replaced ";

}  // namespace

std::string holder_text(const AccountHolder& holder) {
    return node_text(holder.node) + ":" + std::to_string(holder.connection);
}

std::optional<AccountHolder> parse_holder(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto node = parse_node(text.substr(0, colon));
    AccountHolder h;
    if (!node || !parse_uint(text.substr(colon + 1), h.connection)) return std::nullopt;
    h.node = *node;
    return h;
}

std::string node_channel(std::uint64_t node) { return "node:" + node_text(node); }

std::string account_key(std::string_view tag) { return "account:" + std::string(tag); }

std::string id_key(std::uint32_t sender_id) { return "id:" + relay_id(sender_id); }

std::string replaced_message(ConnId connection) { return std::string(replaced_word) + std::to_string(connection); }

std::optional<ConnId> parse_replaced_message(std::string_view text) {
    ConnId c = 0;
    if (!text.starts_with(replaced_word) || !parse_uint(text.substr(replaced_word.size()), c)) return std::nullopt;
    return c;
}

std::vector<RedisCommand> claim_account_commands(std::string_view tag, const AccountHolder& holder) {
    // GET makes SET return the value it overwrites in the same step, so of two nodes claiming at
    // once, the later one sees the earlier.
    return {{"SET", account_key(tag), holder_text(holder), "EX", std::to_string(account_lease_s), "GET"}};
}

std::vector<RedisCommand> hold_account_commands(std::string_view tag, const AccountHolder& holder) {
    const std::string key = account_key(tag);
    // NX leaves an existing value and its expiry untouched, even when the value is already ours,
    // so holding on to a key takes renew_commands() as well.
    return {{"SET", key, holder_text(holder), "NX", "EX", std::to_string(account_lease_s)}, {"GET", key}};
}

std::vector<RedisCommand> bind_id_commands(std::uint32_t sender_id, std::string_view tag, double keep_s) {
    const std::string key = id_key(sender_id);
    return {{"SET", key, std::string(tag), "NX", "EX", seconds_text(keep_s)}, {"GET", key}};
}

std::vector<RedisCommand> renew_commands(const std::string& key, double seconds) {
    return {{"EXPIRE", key, seconds_text(seconds)}};
}

std::string map_node_key(std::uint64_t node) { return "{map}:node:" + node_text(node); }

std::vector<RedisCommand> write_map_entry_commands(std::uint64_t node, const std::string& pilots, double now) {
    // The order matters: lapsed nodes go before the list is read. At now = 1000.7 this node is
    // scored 1010, and "(1000" removes scores below 1000 but keeps 1000 itself.
    return {{"SET", map_node_key(node), pilots, "EX", std::to_string(map_entry_lease_s)},
            {"ZADD", map_nodes_key, seconds_text(now + map_entry_lease_s), node_text(node)},
            {"ZREMRANGEBYSCORE", map_nodes_key, "-inf", "(" + seconds_text(now)},
            {"ZRANGE", map_nodes_key, "0", "-1"}};
}

std::vector<std::uint64_t> other_map_nodes(const RedisValue& listed, std::uint64_t self) {
    std::vector<std::uint64_t> out;
    for (const auto& name : listed.list) {
        // A nil element or a name that is no node id is skipped, so one stray member does not cost
        // the rest of the list.
        if (!name) continue;
        if (const auto node = parse_node(*name); node && *node != self) out.push_back(*node);
    }
    return out;
}

bool valid_map_entry(std::string_view pilots) {
    if (pilots.empty()) return true;
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // count as control characters.
    return pilots.size() <= max_map_entry_bytes && pilots.front() == '{' && pilots.back() == '}' &&
           std::none_of(pilots.begin(), pilots.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

}  // namespace corvane::relay
