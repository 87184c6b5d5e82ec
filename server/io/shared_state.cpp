// What relay nodes share through Redis keys: one connection per account on all of them, the
// sender ids' owners, the map listing. No I/O thread waits for Redis: the commands go to the
// bridge's key thread, and their answers come back posted to the thread that needs them.

#include <utility>

#include "map/map_listing.h"
#include "io/relay_server_impl.h"

namespace corvane::relay {

void RelayServer::Impl::claim_account(std::uint64_t account, ConnId connection) {
    if (!cells) return;
    const std::string tag = KeyTable::tag_of(account);
    cells->run(account_key(tag), claim_account_commands(tag, {node_id, connection}), [this](std::vector<RedisValue>& answers) {
        if (answers.empty() || answers[0].kind != RedisValue::Kind::text) return;
        // An older connection of ours was replaced by the router already.
        const auto before = parse_holder(answers[0].text);
        if (!before || before->node == node_id) return;
        const std::string channel = node_channel(before->node);
        cells->run(channel, {{"SPUBLISH", channel, replaced_message(before->connection)}}, {});
    });
}

void RelayServer::Impl::hold_account(std::uint64_t account, ConnId connection) {
    const std::string tag = KeyTable::tag_of(account);
    const AccountHolder us{node_id, connection};
    cells->run(account_key(tag), hold_account_commands(tag, us), [this, tag, us](std::vector<RedisValue>& answers) {
        if (answers.size() != 2 || answers[1].kind != RedisValue::Kind::text) return;
        const auto holder = parse_holder(answers[1].text);
        if (!holder) return;
        if (*holder == us) return cells->run(account_key(tag), renew_commands(account_key(tag), account_lease_s), {});
        // A newer connection elsewhere whose word did not reach us.
        if (holder->node != node_id) asio::post(ioc, [this, c = us.connection] { replaced_elsewhere(c); });
    });
}

void RelayServer::Impl::take_node_message(std::string_view text) {
    if (const auto connection = parse_replaced_message(text)) {
        asio::post(ioc, [this, c = *connection] { replaced_elsewhere(c); });
    }
}

void RelayServer::Impl::replaced_elsewhere(ConnId connection) {
    if (shutting_down) return;
    with_router([&](Router& r) { r.replace(connection); });
}

void RelayServer::Impl::bind_shared_id(std::uint64_t account, std::uint32_t sender_id, std::function<void(bool)> done) {
    if (!cells) {
        if (done) done(true);
        return;
    }
    const std::string tag = KeyTable::tag_of(account);
    const double keep_s = id_bindings.limits().keep_s;
    cells->run(id_key(sender_id), bind_id_commands(sender_id, tag, keep_s),
               [this, tag, sender_id, keep_s, done = std::move(done)](std::vector<RedisValue>& answers) mutable {
                   const bool known = answers.size() == 2 && answers[1].kind == RedisValue::Kind::text;
                   if (known && answers[1].text == tag) cells->run(id_key(sender_id), renew_commands(id_key(sender_id), keep_s), {});
                   if (done) done(!known || answers[1].text == tag);
               });
}

void RelayServer::Impl::schedule_share() {
    if (!cells) return;
    share_timer.expires_after(std::chrono::seconds(1));
    share_timer.async_wait([this](beast::error_code ec) {
        if (ec || shutting_down) return;
        share_state();
        schedule_share();
    });
}

void RelayServer::Impl::share_state() {
    std::vector<MapEntry> entries;
    std::vector<std::pair<std::uint64_t, ConnId>> ours;
    const bool renew = now() - accounts_renewed >= account_renew_s;
    with_router([&](const Router& r) {
        map_entries(r, entries);
        if (!renew) return;
        r.for_each_connection([&](ConnId id, const RelayConnection& c) {
            if (!c.foreign) ours.emplace_back(c.account, id);
        });
    });
    if (renew) {
        accounts_renewed = now();
        for (const auto& [account, connection] : ours) hold_account(account, connection);
    }
    auto keep = [this](std::vector<std::string> pilots) {
        const std::lock_guard lock(others_map_mutex);
        others_map = std::move(pilots);
    };
    // Our entry, and the list of nodes that wrote one; then their entries. What cannot be read
    // is left out of the listing rather than shown stale.
    cells->run(map_nodes_key, write_map_entry_commands(node_id, map_pilots(std::move(entries)), wall_now()),
               [this, keep](std::vector<RedisValue>& answers) {
                   if (answers.size() != 4 || answers[3].kind != RedisValue::Kind::list) return keep({});
                   const auto others = other_map_nodes(answers[3], node_id);
                   if (others.empty()) return keep({});
                   RedisCommand read{"MGET"};
                   for (const std::uint64_t node : others) read.push_back(map_node_key(node));
                   cells->run(map_nodes_key, {std::move(read)}, [keep](std::vector<RedisValue>& got) {
                       std::vector<std::string> pilots;
                       if (!got.empty()) {
                           for (auto& text : got[0].list) {
                               if (text && !text->empty() && valid_map_entry(*text)) pilots.push_back(std::move(*text));
                           }
                       }
                       keep(std::move(pilots));
                   });
               });
}

}  // namespace corvane::relay
