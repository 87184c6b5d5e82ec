// The accept loop and the server's life: binding, serving, stopping.

#include "io/relay_server.h"

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "stores/core_helpers.h"
#include "corvane/build_config.h"
#include "io/http_session.h"
#include "io/relay_server_impl.h"

namespace corvane::relay {

// Loads the stores, binds the listening socket, serves connections over several workers and takes
// the server down again. create() prepares everything, run() arms the first accept and the
// repeating timers and then serves on the calling thread, and shutdown() ends it. The accept
// handler, timers and signals run on the first worker's context, so those steps follow one another
// and state used only there needs no lock. Calls from other threads, such as reload() and stop(),
// only post to that context. Packets from other nodes arrive on the bridge's thread in
// take_foreign() and cross over to drain_foreign() through a locked queue.
void RelayServer::Impl::do_accept() {
    // The socket belongs to the worker that will serve it, in turn.
    Worker& worker = *workers[next_worker];
    // Round robin: with 3 workers the sockets go to 0, 1, 2, 0 and so on. The turn is used up when
    // the accept is asked for, even if it then fails.
    next_worker = (next_worker + 1) % workers.size();
    acceptor.async_accept(worker.context(), [this, &worker](beast::error_code ec, tcp::socket socket) {
        // Closing the acceptor in shutdown() aborts a pending accept; the flag catches one that
        // had already completed and was waiting in the queue. Returning without do_accept() is
        // what ends the loop.
        if (ec == asio::error::operation_aborted || shutting_down) return;
        if (ec) {
            log(std::string("accept: ") + ec.message(), Severity::error);
            return do_accept();
        }
        beast::error_code peer_ec;
        const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
        // The client may be gone already. Its socket closes as it goes out of scope, and the
        // connection is not counted as accepted.
        if (peer_ec) return do_accept();
        accepted.fetch_add(1, std::memory_order_relaxed);
        HttpRoom::Admission admission;
        {
            // One lock covers the admission and the evictions, since http_conns holds plain
            // pointers that are valid only while their entries stand. A ticket without an entry is
            // passed over.
            const std::lock_guard lock(state_mutex);
            admission = http_room.admit(address_key(peer));
            for (const HttpRoom::Ticket t : admission.evicted) {
                if (const auto it = http_conns.find(t); it != http_conns.end()) it->second->evict();
            }
        }
        // Ticket 0 means there is no place: the socket is closed without an HTTP answer, though it
        // has been counted in accepted.
        if (admission.ticket == 0) {
            beast::error_code ignored;
            socket.close(ignored);
            return do_accept();
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (tls) {
            auto session = std::make_shared<HttpSession<TlsStream>>(
                *this, worker, TlsStream(beast::tcp_stream(std::move(socket)), *tls->context), admission.ticket,
                address_text(peer));
            // This handler runs on the first worker, so the session is started by a post to its
            // own. The captured shared_ptr keeps it alive until then.
            asio::post(worker.context(), [session] { session->start(); });
        } else {
            auto session = std::make_shared<HttpSession<PlainStream>>(*this, worker, PlainStream(std::move(socket)),
                                                                      admission.ticket, address_text(peer));
            asio::post(worker.context(), [session] { session->start(); });
        }
        do_accept();
    });
}

void RelayServer::Impl::take_foreign(std::uint64_t node, std::span<const std::uint8_t> packet) {
    bool wake = false;
    {
        const std::lock_guard lock(foreign_mutex);
        // What the first worker has not taken yet is bounded: beyond it, packets are dropped.
        if (!CellBridge::has_room(foreign_inbox.size(), foreign_inbox_bytes, packet.size())) {
            other_nodes_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        foreign_inbox_bytes += packet.size();
        foreign_inbox.push_back({node, {packet.begin(), packet.end()}});
        // Only the first packet after a drain posts a new one: 500 packets queued before the first
        // worker gets to them cause a single post. drain_foreign() clears the flag under the same
        // lock as its swap, so no packet is left in the queue without a drain to come.
        wake = !foreign_drain_posted;
        foreign_drain_posted = true;
    }
    if (wake) asio::post(ioc, [this] { drain_foreign(); });
}

void RelayServer::Impl::drain_foreign() {
    {
        const std::lock_guard lock(foreign_mutex);
        // The swap keeps the lock short and hands the emptied vector back with its memory for
        // reuse. foreign_draining must be empty here, which the clear() at the end sees to;
        // otherwise old packets would return to the inbox and be routed twice.
        foreign_draining.swap(foreign_inbox);
        foreign_inbox_bytes = 0;
        foreign_drain_posted = false;
    }
    // A share at a time, so that forwarding never waits long for the router behind a flood.
    constexpr std::size_t share = 256;
    const double t = now();
    // Each share takes the router lock anew. 600 packets are taken as 0 to 255, 256 to 511 and 512
    // to 599, and other threads can route in between.
    for (std::size_t at = 0; at < foreign_draining.size(); at += share) {
        const std::size_t end = std::min(foreign_draining.size(), at + share);
        with_router([&](Router& r) {
            for (std::size_t i = at; i < end; ++i) foreign_pilots.take(r, foreign_draining[i].bytes, t, foreign_draining[i].node);
            other_node_pilots.store(static_cast<std::int64_t>(foreign_pilots.size()), std::memory_order_relaxed);
        });
    }
    foreign_draining.clear();
}

void RelayServer::Impl::share(const Router::Own& own, std::span<const std::uint8_t> packet, std::optional<Cell>& last_cell) {
    if (!cells || own.length == 0) return;
    // The target's node listens to the target's cell.
    if (own.hit) {
        // A hit leaves last_cell alone, because the position is the target's and not the sender's.
        // Without a position there is no cell to name, and the hit is not published.
        if (own.positioned) cells->publish(cell_channel(cell_of(own.lat, own.lon)), packet.first(own.length));
        return;
    }
    if (own.positioned) last_cell = cell_of(own.lat, own.lon);
    // A packet without a position goes to the cell of the sender's latest one that had it. Until
    // there has been one, nothing is published.
    if (last_cell) cells->publish(cell_channel(*last_cell), packet.first(own.length));
}

void RelayServer::Impl::schedule_refresh() {
    refresh_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.limits.refresh_s)));
    refresh_timer.async_wait([this](beast::error_code ec) {
        // The timer is set again only at the end of this handler, so two refreshes never overlap
        // and the refresh_ buffers can be reused without a lock. The period is therefore refresh_s
        // plus the time the work takes.
        if (ec || shutting_down) return;
        // Only the snapshot and the applying hold the lock; the search runs without it.
        const Router::NearestOptions o = with_router([&](Router& r) {
            // Expiry comes before the snapshot, so that pilots dropped here are not counted among
            // anyone's nearest.
            foreign_pilots.expire(r, now());
            other_node_pilots.store(static_cast<std::int64_t>(foreign_pilots.size()), std::memory_order_relaxed);
            if (cells) own_positions(r, refresh_positions);
            r.snapshot(refresh_points);
            return r.nearest_options();
        });
        if (cells) cells->listen(channels_in_view(refresh_positions, relay_range_nm * nautical_mile_m));
        refresh_sets.compute(refresh_points, o.k, o.limit2);
        with_router([this](Router& r) {
            r.apply(refresh_sets);
            // The Hellos of newly seen senders reach their receivers before any State that
            // another thread forwards after the refresh.
            Worker::current()->hand_over();
        });
        schedule_refresh();
    });
}

void RelayServer::Impl::save_id_bindings() {
    // Ids flying right now count as used now, so a long flight keeps its binding.
    const double now = wall_now();
    // Called every few seconds, but the renewal runs at most once an hour, and once more at
    // shutdown so that the saved times are current.
    if (now - last_renewal > 3600 || shutting_down) {
        last_renewal = now;
        std::vector<std::pair<std::size_t, std::uint32_t>> flying;
        // The ids are only collected under the router lock. use_id() takes state_mutex and turns
        // to the other nodes, which should not hold up routing.
        with_router([&](Router& r) {
            r.each_sender([&](std::size_t account, std::uint32_t sender_id) { flying.emplace_back(account, sender_id); });
        });
        for (const auto& [account, sender_id] : flying) use_id(account, sender_id);
    }
    // Taken only after the loop above: use_id() locks the same mutex, which is not recursive.
    const std::lock_guard lock(state_mutex);
    if (!id_bindings_changed) return;
    id_bindings_changed = false;
    if (Status st = id_bindings.save(options.data_dir); !st.ok()) log("id bindings: " + st.error(), Severity::error);
}

void RelayServer::Impl::save_livery_ledger() {
    std::string text;
    {
        const std::lock_guard lock(livery_mutex);
        if (!livery_ledger_changed) return;
        livery_ledger_changed = false;
        text = livery_ledger.text();
    }
    // Written from a copy after the lock is released, so that the disk does not hold up the livery
    // store. A change made meanwhile sets the flag again and goes out with the next save.
    if (Status st = replace_file(options.data_dir / livery_ledger_file, as_bytes(text)); !st.ok()) {
        log("livery ledger: " + st.error(), Severity::error);
    }
}

// A few seconds' changes at most are lost if the process dies.
void RelayServer::Impl::schedule_save() {
    save_timer.expires_after(std::chrono::seconds(5));
    save_timer.async_wait([this](beast::error_code ec) {
        // An aborted wait loses nothing, as shutdown() saves both stores itself.
        if (ec || shutting_down) return;
        save_id_bindings();
        save_livery_ledger();
        schedule_save();
    });
}

namespace {

// How long the keys file must have been left alone before a reload takes it: a file written in
// place (not by a rename) may be read half written.
constexpr std::chrono::milliseconds keys_file_still{1000};

}  // namespace

void RelayServer::Impl::reload() {
    if (shutting_down) return;
    const KeysReload keys_result = reload_keys();
    // Keys and certificate are judged apart: one that fails does not keep the other from being
    // taken, but the reload then counts as failed. When the keys have to wait and TLS is in order,
    // nothing is counted here; the timer in reload_keys_later() counts the outcome.
    bool failed = keys_result == KeysReload::refused;
    if (tls) {
        auto fresh = load_server_tls(options.tls_cert, options.tls_key);
        if (!fresh.ok()) {
            failed = true;
            log("reload: " + fresh.error() + " - keeping the certificate loaded before (" + tls->subject +
                    ", valid until " + tls->not_after_text + ")",
                Severity::warning);
        } else {
            // New handshakes use it; open connections keep the one they started with.
            tls = std::move(fresh.value());
            // Kept as an atomic copy for the metrics, because tls itself may be used only on the
            // first worker's thread.
            certificate_expiry = tls->not_after;
            log("reload: TLS certificate " + tls->subject + ", valid until " + tls->not_after_text);
        }
    }
    // A keys file read again later counts then.
    if (keys_result == KeysReload::later && !failed) return;
    (failed ? reloads_failed : reloads_done).fetch_add(1, std::memory_order_relaxed);
}

RelayServer::Impl::KeysReload RelayServer::Impl::reload_keys() {
    auto loaded = KeyTable::reread(options.keys_file, accounts()->size(), keys_file_still);
    if (!loaded.ok() && loaded.kind() == ErrorKind::not_yet) {
        // Logged for the first attempt only; while the timer is set, further attempts stay silent.
        if (!keys_waiting) {
            log("reload: " + loaded.error() + " - reading it again once it has been left alone for " +
                std::to_string(keys_file_still.count() / 1000) + " s");
        }
        reload_keys_later();
        return KeysReload::later;
    }
    // A reload asked for meanwhile has read the file itself.
    keys_waiting = false;
    // The aborted wait returns without reading or counting, so one reading of the file is not
    // counted twice.
    keys_timer.cancel();
    if (!loaded.ok()) {
        log("reload: " + loaded.error() + " - keeping the " + std::to_string(accounts()->size()) + " keys loaded before",
            Severity::warning);
        return KeysReload::refused;
    }
    auto fresh = std::make_shared<const KeyTable>(std::move(loaded.value()));
    std::shared_ptr<const KeyTable> old;
    {
        const std::lock_guard lock(accounts_mutex);
        // Callers that got the old table from accounts() keep it alive through their own pointer.
        // The old one is kept here too, for the comparison below.
        old = std::exchange(keys, fresh);
    }
    std::size_t added = 0;
    for (std::size_t i = 0; i < fresh->size(); ++i) added += old->has_number(fresh->number(i)) ? 0 : 1;
    // After the table is replaced, so that a connection being opened with a removed key
    // either is found here or finds its account gone (WsSession::start).
    std::size_t closing = 0;
    with_router([&](Router& r) {
        r.for_each_connection([&](ConnId, const RelayConnection& c) {
            if (c.foreign || fresh->has_number(c.account)) return;
            c.sink->revoked();
            ++closing;
        });
    });
    // The number gone follows from the sizes: 10 old keys, 2 new ones and 9 in the fresh table
    // make 10 + 2 - 9 = 3 gone.
    log("reload: " + std::to_string(fresh->size()) + " keys (" + std::to_string(added) + " new, " +
        std::to_string(old->size() + added - fresh->size()) + " gone, " + std::to_string(closing) +
        " connections of gone accounts closing)");
    return KeysReload::taken;
}

void RelayServer::Impl::reload_keys_later() {
    keys_waiting = true;
    // Set again by every reload meanwhile: the file is read once it has been left alone.
    keys_timer.expires_after(keys_file_still);
    keys_timer.async_wait([this](beast::error_code ec) {
        if (ec || shutting_down) return;
        const KeysReload result = reload_keys();
        // reload_keys() has set the timer again by now; only the final outcome is counted.
        if (result == KeysReload::later) return;
        (result == KeysReload::refused ? reloads_failed : reloads_done).fetch_add(1, std::memory_order_relaxed);
    });
}

void RelayServer::Impl::begin_stop() {
    // The exchange sets the flag and tells whether it was set before: the first call starts the
    // drain, a second one cuts it short. New connections are still accepted during the drain, as
    // the accept loop looks only at shutting_down.
    if (stopping.exchange(true)) {
        log("stopping now");
        return shutdown();
    }
    log("stopping");
    if (options.drain_s <= 0) return leave();
    drain_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.drain_s)));
    drain_timer.async_wait([this](beast::error_code ec) {
        // When shutdown() cancels the drain the wait ends with an error, and leave() must not
        // start then.
        if (!ec) leave();
    });
}

std::string RelayServer::Impl::metrics_text() const {
    MetricsSnapshot m;
    for (const auto& w : workers) m.add_thread(w->counters());
    m.relay_connections = static_cast<std::int64_t>(ws_open.load());
    m.http_connections = http_open.load();
    m.other_node_pilots = other_node_pilots.load();
    m.accepted = accepted.load();
    m.other_nodes_dropped = other_nodes_dropped.load();
    m.accounts = accounts()->size();
    m.reloads_done = reloads_done.load();
    m.reloads_failed = reloads_failed.load();
    m.map_listings_built = map_listings_built.load();
    m.map_refused = map_refused.load();
    m.map_pages = map_pages.open();
    m.livery_refused_rate = livery_refused_rate.load();
    m.livery_refused_full = livery_refused_full.load();
    m.livery_pictures = livery_pictures.load();
    m.livery_bytes = livery_bytes.load();
    // 0 stands for no TLS, and the snapshot's field is then left unset.
    if (const double end = certificate_expiry.load(); end > 0) m.certificate_expiry = end;
    if (cells) m.redis = cells->stats();
    m.start_time = start_time;
    m.stopping = stopping.load();
    m.process = read_process_stats();
    return render_metrics(m);
}

Reply RelayServer::Impl::health() const {
    if (stopping) return text_reply(http::status::service_unavailable, "stopping\n");
    // Asked after stopping, so a node that is going away says so even when Redis is down as well.
    // A node without Redis skips this.
    if (cells && !cells->stats().up()) return text_reply(http::status::service_unavailable, "redis unreachable\n");
    // Still serving, but whoever watches the node is told what is wrong with it.
    if (plain_beyond_loopback(options)) return text_reply(http::status::ok, "serving\nwarning: " + std::string(plain_warning) + "\n");
    return text_reply(http::status::ok, "serving\n");
}

void RelayServer::Impl::shutdown() {
    // Set before all else: save_id_bindings() then renews the ids in flight whatever the hour, and
    // timer handlers already queued, which cancel() can no longer reach, return without setting
    // their timers again.
    shutting_down = true;
    save_id_bindings();
    save_livery_ledger();
    save_timer.cancel();
    drain_timer.cancel();
    share_timer.cancel();
    leave_timer.cancel();
    keys_timer.cancel();
    beast::error_code ignored;
    acceptor.close(ignored);
    refresh_timer.cancel();
    map_pages.stop();
    if (signals) signals->cancel(ignored);
    // With its context stopped, the first worker's run() returns, and RelayServer::run() goes on
    // to join the other threads.
    for (auto& w : workers) w->stop();
}

Result<std::unique_ptr<RelayServer>> RelayServer::create(const ServerOptions& options, KeyTable keys) {
    auto impl = std::make_unique<Impl>(options, std::move(keys));
    std::error_code fs_ec;
    // Creates data_dir as well where it is missing, before the stores are loaded from it. A folder
    // that already exists is no error.
    std::filesystem::create_directories(options.data_dir / "liveries", fs_ec);
    if (fs_ec) return fail("cannot create " + (options.data_dir / "liveries").string() + ": " + fs_ec.message());
    auto bindings = IdBindings::load(options.data_dir, Impl::wall_now());
    if (!bindings.ok()) return fail(bindings.error());
    impl->id_bindings = std::move(bindings.value());
    auto ledger = LiveryLedger::load(options.data_dir, options.limits.livery);
    if (!ledger.ok()) return fail(ledger.error());
    impl->livery_ledger = std::move(ledger.value());
    // Copies for the metrics, which then need no livery_mutex.
    impl->livery_pictures = impl->livery_ledger.pictures();
    impl->livery_bytes = impl->livery_ledger.bytes();
    if (!options.tls_cert.empty()) {
        auto tls = load_server_tls(options.tls_cert, options.tls_key);
        // Unlike in reload(), there is no earlier certificate to fall back on, so a failure ends
        // the start.
        if (!tls.ok()) return tls.failure();
        impl->tls = std::move(tls.value());
        impl->certificate_expiry = impl->tls->not_after;
    }
    if (!options.redis.empty()) {
        // The callbacks may hold a plain pointer: moving the unique_ptr does not move the Impl,
        // and cells is its last member, so the bridge is destroyed first. Packets that come before
        // run() wait in the bounded inbox, and the posted drain runs once the context does.
        Impl* raw = impl.get();
        auto bridge = CellBridge::start(
            options.redis, RedisLogin{options.redis_user, options.redis_password}, impl->node_id,
            options.limits.max_message,
            {[raw](std::uint64_t node, std::span<const std::uint8_t> p) { raw->take_foreign(node, p); },
             [raw](std::string_view text) { raw->take_node_message(text); },
             [raw](const std::string& line) { raw->log(line); }});
        if (!bridge.ok()) return fail(bridge.error());
        impl->cells = std::move(bridge.value());
    }
    beast::error_code ec;
    const auto address = asio::ip::make_address(options.host, ec);
    if (ec) return fail("bad listen address " + options.host);
    const tcp::endpoint endpoint(address, options.port);
    auto& acc = impl->acceptor;
    if (acc.open(endpoint.protocol(), ec); ec) return fail("socket: " + ec.message());
    // Must come before bind(). It lets a restarted server take the port while old connections on
    // it are still in TIME_WAIT.
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (acc.bind(endpoint, ec); ec) {
        return fail("cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + ec.message());
    }
    // From here on the system completes connections by itself; they wait in its backlog until
    // run() starts accepting.
    if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen: " + ec.message());
    return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() {
    stop();
    // After start(), the join makes sure that no handler is running when impl_ is destroyed. If
    // the server never ran, the posted shutdown() never does either, and the flag is set by hand
    // below.
    if (thread_.joinable()) thread_.join();
    impl_->shutting_down = true;
}

// Asks the socket and not the options, so port 0 gives the number actually picked. It throws once
// shutdown() has closed the acceptor.
std::uint16_t RelayServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void RelayServer::run(bool handle_signals) {
    Impl& s = *impl_;
    if (handle_signals) {
        s.signals.emplace(s.ioc, SIGINT, SIGTERM, SIGHUP);
        wait_for_signal();
    }
    const auto& o = s.options;
    // An IPv6 address needs brackets before a port: ::1 with port 8080 is logged as [::1]:8080.
    const std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    s.log(version_text() + " listening on " + host + ":" + std::to_string(port()) + ", " +
          (s.tls ? "TLS" : "no TLS") + ", " + std::to_string(s.accounts()->size()) + " keys, " +
          std::to_string(s.workers.size()) + (s.workers.size() == 1 ? " thread" : " threads") + ", " +
          (o.redis.empty() ? std::string("no Redis") : "Redis " + o.redis));
    if (s.tls) s.log("TLS certificate " + s.tls->subject + ", valid until " + s.tls->not_after_text);
    if (plain_beyond_loopback(o)) {
        s.log("*** listening on " + host + ":" + std::to_string(port()) + " with " + std::string(plain_warning) + " ***",
              Severity::warning);
    }
    // The accept and the timers are only armed here; their handlers wait until the first worker
    // runs below.
    s.do_accept();
    s.schedule_refresh();
    s.schedule_save();
    s.schedule_share();
    // The map pages read the router through this function alone, under router_mutex and as const.
    s.map_pages.start([&s](const std::function<void(const Router&)>& read) {
        s.with_router([&](const Router& r) { read(r); });
    });
    std::vector<std::thread> others;
    // Starts at 1 because the calling thread serves as worker 0; with a single worker no thread is
    // added.
    for (std::size_t i = 1; i < s.workers.size(); ++i) others.emplace_back([&w = *s.workers[i]] { w.run(); });
    s.workers.front()->run();
    // The first worker stops last: shutdown() runs on it and stops the others.
    for (auto& t : others) t.join();
}

void RelayServer::wait_for_signal() {
    impl_->signals->async_wait([this](beast::error_code ec, int signal) {
        if (ec) return;
        if (signal == SIGHUP) {
            impl_->reload();
        } else {
            impl_->begin_stop();
        }
        // Each wait delivers one signal, so it is set again, also during the drain: that is how a
        // second SIGINT or SIGTERM gets to end it early.
        if (!impl_->shutting_down) wait_for_signal();
    });
}

void RelayServer::reload() {
    // The reload touches tls and keys_waiting, which belong to the first worker's thread, so it is
    // posted there whoever calls.
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->reload(); });
}

void RelayServer::start() {
    thread_ = std::thread([this] { run(false); });
}

void RelayServer::begin_stop() {
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->begin_stop(); });
}

void RelayServer::stop() {
    // Runs on the serving thread, or first thing in run() when that has not started yet.
    asio::post(impl_->ioc, [impl = impl_.get()] { impl->shutdown(); });
}

}  // namespace corvane::relay
