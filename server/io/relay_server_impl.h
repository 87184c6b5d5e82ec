#pragma once

// What the relay's network side shares: the server's state, its streams and its log.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "http/address_rates.h"
#include "cluster/cell_bridge.h"
#include "routing/cells.h"
#include "cluster/cluster_keys.h"
#include "http/http_room.h"
#include "stores/livery_ledger.h"
#include "map/map_cache.h"
#include "io/log_limit.h"
#include "io/log_line.h"
#include "map/map_pages.h"
#include "http/metrics.h"
#include "relay_core.h"
#include "cluster/foreign_pilots.h"
#include "io/relay_server.h"
#include "http/routes.h"
#include "io/tls_context.h"
#include "io/workers.h"

namespace corvane::relay {

// The router knows accounts by their 64-bit numbers (KeyTable::number).
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The client address as the per-address limit counts it: an IPv4 address, or the /64 network of
// an IPv6 one (a single client commonly holds a whole /64).
inline std::string address_key(const tcp::endpoint& peer) {
    const asio::ip::address a = peer.address();
    if (a.is_v6() && !a.to_v6().is_v4_mapped()) {
        auto bytes = a.to_v6().to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return asio::ip::address_v6(bytes).to_string() + "/64";
    }
    if (a.is_v6()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// The client address as the log names it.
inline std::string address_text(const tcp::endpoint& peer) {
    const asio::ip::address a = peer.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
inline constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

// A connection before its upgrade, as the accept loop sees it.
class HttpConn {
public:
    // Closes the socket on its own thread, soon: a newcomer needs its place.
    virtual void evict() = 0;

protected:
    ~HttpConn() = default;
};

// Shared by the I/O threads. Each connection lives on one worker's thread; what they share is
// guarded: the router by router_mutex (held only for a routing step, never for I/O), the
// bookkeeping of connections and ids by state_mutex (taken after router_mutex when both are
// needed), the accounts by accounts_mutex, the livery ledger by livery_mutex, the map requests
// by map_mutex and the other nodes' map entries by others_map_mutex (each of these four taken
// alone), and the counters are atomic (the I/O threads'
// own in their workers, see counters.h).
struct RelayServer::Impl {
    Impl(ServerOptions o, KeyTable k)
        : options(std::move(o)),
          keys(std::make_shared<const KeyTable>(std::move(k))),
          http_room(options.limits.max_http, options.limits.max_http_per_address),
          map_rates(options.limits.map_rate) {}

    ServerOptions options;
    mutable std::mutex accounts_mutex;
    std::shared_ptr<const KeyTable> keys;  // guarded by accounts_mutex; a reload replaces it whole
    std::mutex router_mutex;
    Router router;
    std::atomic<ConnId> next_id = 1;
    ForeignPilots foreign_pilots{next_id};  // under router_mutex
    std::mutex state_mutex;
    HttpRoom http_room;  // sockets not (yet) upgraded
    std::unordered_map<HttpRoom::Ticket, HttpConn*> http_conns;
    // The map pages' live feed; its thread runs from run() until shutdown().
    MapPages map_pages{options.limits.max_map_pages, options.limits.max_map_pages_per_address,
                       options.limits.map_feed_s};
    IdBindings id_bindings;
    bool id_bindings_changed = false;  // not yet written to the data folder
    std::mutex livery_mutex;
    LiveryLedger livery_ledger;            // guarded by livery_mutex
    bool livery_ledger_changed = false;    // guarded by livery_mutex: not yet written to the data folder
    MapCache map_cache;
    std::mutex map_mutex;
    AddressRates map_rates;                // guarded by map_mutex: /api/map requests by client address
    double last_renewal = wall_now();  // s since 1970: when the open connections' ids were last renewed
    std::atomic<std::size_t> ws_open = 0;  // WebSocket sessions, accepted or being accepted
    std::atomic<bool> shutting_down = false;
    std::atomic<bool> stopping = false;  // a stop signal came: /healthz answers 503 until the end
    std::atomic<bool> leaving = false;   // our pilots are being sent away, just before shutdown()
    std::size_t next_worker = 0;  // the worker that gets the next accepted socket
    std::optional<ServerTls> tls;  // only the first worker's thread uses it (accepting, reloading)
    const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
    const double start_time = wall_now();

    // Counted off the I/O threads' paths; theirs are in their workers.
    std::atomic<std::int64_t> http_open = 0;             // HTTP sessions
    std::atomic<std::uint64_t> accepted = 0;
    std::atomic<std::int64_t> other_node_pilots = 0;     // written under router_mutex
    std::atomic<std::uint64_t> other_nodes_dropped = 0;  // by the bridge's listening thread
    std::atomic<std::uint64_t> reloads_done = 0;
    std::atomic<std::uint64_t> reloads_failed = 0;
    std::atomic<std::uint64_t> map_listings_built = 0;
    std::atomic<std::uint64_t> map_refused = 0;             // over --map-rate
    std::atomic<std::uint64_t> livery_refused_rate = 0;     // over --livery-new-per-hour
    std::atomic<std::uint64_t> livery_refused_full = 0;     // the store or the disk full
    std::atomic<std::uint64_t> livery_pictures = 0;         // written under livery_mutex
    std::atomic<std::uint64_t> livery_bytes = 0;            // likewise
    std::atomic<double> certificate_expiry = 0;          // s since 1970; 0: no TLS
    const bool journal = journal_attached();  // the journal stamps the lines itself
    // Client-caused log lines, so that a flood of them cannot fill the log.
    LogLimit refusal_log{10, 10.0};
    LogLimit download_log{10, 10.0};
    LogLimit handshake_log{10, 10.0};

    // The workers and the io objects after everything their connections use, so they go first
    // when this is destroyed; the sessions that the contexts still hold then find the router and
    // counters alive. The acceptor, timers and signals run on the first worker.
    std::vector<std::unique_ptr<Worker>> workers = make_workers(options, workers);
    asio::io_context& ioc = workers.front()->context();
    const std::uint64_t node_id = std::random_device{}() * 0x100000000ull + std::random_device{}();
    std::mutex foreign_mutex;
    struct ForeignPacket {
        std::uint64_t node;  // the node that published it
        std::vector<std::uint8_t> bytes;
    };
    std::vector<ForeignPacket> foreign_inbox;              // guarded by foreign_mutex: packets from other nodes
    std::size_t foreign_inbox_bytes = 0;                   // guarded by foreign_mutex
    bool foreign_drain_posted = false;                     // guarded by foreign_mutex
    std::vector<ForeignPacket> foreign_draining;           // the first worker's
    tcp::acceptor acceptor{ioc};
    asio::steady_timer refresh_timer{ioc};
    std::vector<NearestSets::Point> refresh_points;  // the refresh's own, on the first worker
    std::vector<Position> refresh_positions;         // likewise: our own pilots, for the cells in view
    NearestSets refresh_sets;
    asio::steady_timer save_timer{ioc};
    asio::steady_timer drain_timer{ioc};
    asio::steady_timer share_timer{ioc};
    asio::steady_timer leave_timer{ioc};
    double leave_deadline = 0;  // s on now(): when shutdown() follows leave() whoever is still there
    asio::steady_timer keys_timer{ioc};  // a keys file being written is read again when it fires
    bool keys_waiting = false;           // the first worker's: keys_timer is set
    double accounts_renewed = 0;  // s on now(): when the first worker last renewed our accounts' keys
    std::mutex others_map_mutex;
    std::vector<std::string> others_map;  // guarded by others_map_mutex: other nodes' pilots on the map (map_pilots())
    std::optional<asio::signal_set> signals;
    // The link to the other nodes; null when this node stands alone. Last, so that it is
    // destroyed first: its threads stop before anything they hand packets to is gone.
    std::unique_ptr<CellBridge> cells;

    // threads_to_use(o) workers; `all` is the vector they go into.
    static std::vector<std::unique_ptr<Worker>> make_workers(const ServerOptions& o,
                                                             std::vector<std::unique_ptr<Worker>>& all) {
        const std::size_t n = threads_to_use(o);
        const SendBatch::Mode sends = o.send_ring ? SendBatch::Mode::ring : SendBatch::Mode::plain;
        std::vector<std::unique_ptr<Worker>> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_unique<Worker>(i, o.limits.write_delay_s, sends, all));
        return out;
    }

    // Runs f(router) with the router to itself.
    template <class F>
    decltype(auto) with_router(F&& f) {
        const std::lock_guard lock(router_mutex);
        return f(router);
    }

    // Takes a place among the relay connections; false when they are all taken.
    bool reserve_ws() {
        std::size_t open = ws_open.load();
        do {
            if (open >= options.limits.max_connections) return false;
        } while (!ws_open.compare_exchange_weak(open, open + 1));
        return true;
    }

    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
    }

    // s since 1970: the clock of the id bindings, which outlive the process.
    static double wall_now() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }

    // The accounts as they are now; the table stays as it is while the caller holds it.
    std::shared_ptr<const KeyTable> accounts() const {
        const std::lock_guard lock(accounts_mutex);
        return keys;
    }

    // `account`: the account's number (KeyTable::number), which the router knows it by.
    bool id_allowed(std::uint64_t account, std::uint32_t sender_id) {
        if (!with_router([&](Router& r) { return r.id_available(account, sender_id); })) return false;
        const std::lock_guard lock(state_mutex);
        return id_bindings.allows(KeyTable::tag_of(account), sender_id, wall_now());
    }

    // Binds the id to the account, or renews its binding; written out by the next save, and
    // shared with the other nodes.
    void use_id(std::uint64_t account, std::uint32_t sender_id) {
        {
            const std::lock_guard lock(state_mutex);
            id_bindings.use(KeyTable::tag_of(account), sender_id, wall_now());
            id_bindings_changed = true;
        }
        bind_shared_id(account, sender_id, {});
    }

    void log(const std::string& text, Severity severity = Severity::info) const {
        if (options.quiet) return;
        std::fprintf(stderr, "%s\n", log_line(severity, text, journal, std::time(nullptr)).c_str());
    }

    // A line that clients can cause, within its limit.
    void log_limited(LogLimit& limit, const std::string& text, Severity severity = Severity::info) {
        const std::string line = limit.admit(now(), text);
        if (!line.empty()) log(line, severity);
    }

    // On the bridge's thread: queues a packet from another node for the first worker.
    void take_foreign(std::uint64_t node, std::span<const std::uint8_t> packet);
    // On the first worker: hands the queued packets to the router.
    void drain_foreign();
    // Publishes a packet of ours to the cell it was sent in (last_cell: the sender's latest).
    void share(const Router::Own& own, std::span<const std::uint8_t> packet, std::optional<Cell>& last_cell);

    // What the nodes share as Redis keys (cluster_keys.h), in shared_state.cpp; each does nothing
    // without Redis.
    //
    // The account is served by this connection now: an older connection of it on another node
    // is told to close.
    void claim_account(std::uint64_t account, ConnId connection);
    // Binds the id to the account for the other nodes too, or renews its binding there; `done`
    // (if any) learns on the bridge's key thread whether the other nodes let the account use
    // it (yes when Redis cannot say).
    void bind_shared_id(std::uint64_t account, std::uint32_t sender_id, std::function<void(bool)> done);
    // On the bridge's listening thread: what another node told this one.
    void take_node_message(std::string_view text);
    // On the first worker: a newer connection of its account opened on another node.
    void replaced_elsewhere(ConnId connection);
    // Every second on the first worker: writes our pilots' map entry and reads the other nodes',
    // and every account_renew_s renews our accounts' keys.
    void schedule_share();
    void share_state();
    // On the first worker: renews the account's key while the connection holds it, and closes the
    // connection when another one holds it now.
    void hold_account(std::uint64_t account, ConnId connection);

    void do_accept();
    // On the first worker: rereads the keys file and the TLS files; what does not read stays as
    // it was. Accounts that left the file have their connections closed.
    void reload();
    enum class KeysReload { taken, refused, later };
    // The keys file, when it is whole; one that may still be being written is read again later.
    KeysReload reload_keys();
    void reload_keys_later();
    // A stop signal: /healthz answers 503 from now on, and serving ends after the drain time.
    void begin_stop();
    // On the first worker, in leaving.cpp: closes our pilots' connections with 1001 (each
    // publishing its Bye), takes our entry off the shared map, and shuts down once they are
    // gone or leave_s has passed.
    void leave();
    void wait_for_leavers();
    // The body of /metrics, from counters alone.
    std::string metrics_text() const;
    // /healthz: 200 while serving, 503 while stopping or while Redis is configured and away.
    Reply health() const;
    void schedule_refresh();
    void schedule_save();
    void save_id_bindings();
    void save_livery_ledger();
    void shutdown();
    // `client`: the client's address as address_key() names it.
    Reply route(const http::request<http::string_body>& req, const std::string& client);
    // POST /api/livery from an account (its KeyTable tag) whose picture passed check_livery().
    Reply store_picture(const std::string& account, const std::string& callsign, const std::string& hash,
                        std::span<const std::uint8_t> picture);
    Reply map_listing_reply(const http::request<http::string_body>& req, const std::string& client);
    // Checks a request head before its body is read; an answer means "refuse now".
    std::optional<Reply> precheck(const http::request_parser<http::string_body>& parser);
};

}  // namespace corvane::relay
