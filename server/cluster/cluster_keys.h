#pragma once

// What relay nodes share through Redis beside the cells' channels, as keys and messages:
//
// - "account:<tag>" names the connection that serves the account now, "<node>:<connection>"
//   (hex node id, decimal connection number). A node sets it when a connection opens, learning who
//   held it before (SET ... GET), and tells that node on its own channel ("replaced <connection>")
//   so that the older connection closes as a newer one on the same node would close it. The key
//   lapses after account_lease_s unless the node renews it (SET ... NX, then EXPIRE when it is
//   still ours); a node that finds another connection named there closes its own, in case the
//   message was lost.
// - "id:xpc<8 hex>" names the account (its tag) that a sender id is bound to, as ids.txt does on
//   one node, with the same expiry after the latest use: taken with SET ... NX, renewed with
//   EXPIRE by the account that holds it.
// - "{map}:node:<node>" holds the node's pilots on the map, the objects of /api/map's "pilots"
//   separated by commas, rewritten every second with a short expiry; "{map}:nodes" lists the nodes
//   that wrote one, each scored with when its entry lapses (s since 1970). The hash tag keeps them
//   in one slot, so one round trip reads them all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/cell_bridge.h"
#include "routing/nearest_sets.h"

namespace corvane::relay {

inline constexpr int account_lease_s = 30;        // an account's key lapses after this without renewal
inline constexpr double account_renew_s = 10;     // how often a node renews its accounts' keys
inline constexpr int map_entry_lease_s = 10;      // a node's map entry lapses after this without rewriting
inline constexpr std::size_t max_map_entry_bytes = 4 << 20;  // a node's map entry read from Redis

// The connection that serves an account.
struct AccountHolder {
    std::uint64_t node = 0;
    ConnId connection = 0;
    bool operator==(const AccountHolder&) const = default;
};
std::string holder_text(const AccountHolder& holder);
std::optional<AccountHolder> parse_holder(std::string_view text);

// The channel on which a node hears what other nodes tell it alone.
std::string node_channel(std::uint64_t node);
std::string account_key(std::string_view tag);
std::string id_key(std::uint32_t sender_id);

// What a node tells another node whose connection a newer one of the same account replaced.
std::string replaced_message(ConnId connection);
std::optional<ConnId> parse_replaced_message(std::string_view text);

// Takes the account for `holder`; the answer is the holder before, or nil.
std::vector<RedisCommand> claim_account_commands(std::string_view tag, const AccountHolder& holder);
// Takes the account for `holder` if nobody holds it; the second answer is who holds it then.
std::vector<RedisCommand> hold_account_commands(std::string_view tag, const AccountHolder& holder);
// Binds the id to the account if nobody holds it, for `keep_s`; the second answer is the
// account that holds it then.
std::vector<RedisCommand> bind_id_commands(std::uint32_t sender_id, std::string_view tag, double keep_s);
// Lets a key live `seconds` from now.
std::vector<RedisCommand> renew_commands(const std::string& key, double seconds);

inline const std::string map_nodes_key = "{map}:nodes";
std::string map_node_key(std::uint64_t node);
// Writes the node's map entry (`pilots`) at `now` (s since 1970), drops the lapsed nodes from the
// list, and asks for the nodes listed still: the last answer.
std::vector<RedisCommand> write_map_entry_commands(std::uint64_t node, const std::string& pilots, double now);
// The nodes of the last answer of write_map_entry_commands(), but `self`.
std::vector<std::uint64_t> other_map_nodes(const RedisValue& listed, std::uint64_t self);
// Whether a node's map entry read from Redis may go into our listing: bounded, the objects
// whole, no control characters.
bool valid_map_entry(std::string_view pilots);

}  // namespace corvane::relay
