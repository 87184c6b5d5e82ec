/*
 * Turns a snapshot of the relay's counters into the text a scraper reads. Per-thread counters are
 * first summed into the snapshot by add_thread, and the process figures are read by a separate
 * function that returns its own struct; render_metrics then only formats what the snapshot holds.
 * Formatting goes through a small builder that remembers the current family name, so a family must
 * be opened before its samples are written, and chained calls keep those samples together.
 */
#include "http/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <string_view>
#include <type_traits>

#include "corvane/build_config.h"

namespace corvane::relay {
namespace {

// The shortest text that reads back as the same double.
std::string number(double v) {
    char buf[40];
    // Without a format or precision to_chars picks the shortest form, at most 24 characters for a
    // double, so the buffer is ample. It ignores the locale, so the decimal point stays a dot.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// Integers take this overload as the exact match. Through the one for double, 100000 would print
// as 1e+05 and counts above 2^53 could lose their last digits.
template <class T>
std::string number(T v)
    requires std::is_integral_v<T>
{
    return std::to_string(v);
}

// Writes metric families: a HELP and a TYPE line, then the family's samples.
class Exposition {
public:
    // Adds the relay's prefix; raw_family is for names that must appear exactly as given.
    Exposition& family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = std::string("corvane_relay_") + std::string(name);
        return raw_family(name_, type, help);
    }
    Exposition& raw_family(std::string_view name, std::string_view type, std::string_view help) {
        // family() passes a view of name_ itself, so the text is copied into a temporary string
        // before name_ is overwritten.
        name_ = std::string(name);
        out_ += "# HELP " + name_ + " " + std::string(help) + "\n# TYPE " + name_ + " " + std::string(type) + "\n";
        return *this;
    }
    // A sample of the current family; `labels` as `kind="relay"`, or empty.
    template <class T>
    Exposition& sample(T value, std::string_view labels = {}) {
        // Labels are copied as given, without escaping, so the caller must pass text that is
        // already valid between the braces.
        out_ += name_;
        if (!labels.empty()) out_ += "{" + std::string(labels) + "}";
        out_ += " " + number(value) + "\n";
        return *this;
    }
    // One sample a value of an enum, labelled `label="name"`.
    template <std::size_t N>
    Exposition& by(std::string_view label, const std::array<std::string_view, N>& names,
                   const std::array<OwnedCount<std::uint64_t>, N>& values) {
        // Both arrays share N, so a name table whose length differs from its counters does not
        // compile. Zero counts are written too, which keeps every label value present in the
        // output.
        for (std::size_t i = 0; i < N; ++i) {
            sample(values[i].get(), std::string(label) + "=\"" + std::string(names[i]) + "\"");
        }
        return *this;
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::string name_;
};

// by() pairs these names with counters by index, so each table must keep its enum's order:
// DropCause::invalid is 1 and takes "invalid". Too many names fail to compile, but too few leave
// empty labels.
constexpr std::array<std::string_view, count_of<MessageKind>> message_kinds = {"packet", "text", "control"};
constexpr std::array<std::string_view, count_of<DropCause>> drop_causes = {"rate", "invalid", "receiver_gone"};
constexpr std::array<std::string_view, count_of<CloseCause>> close_causes = {
    "client", "lost", "timeout", "slow_reader", "flood", "bad_frame", "replaced", "removed"};
constexpr std::array<std::string_view, count_of<RefusalCause>> refusal_causes = {"bad_request", "unknown_key",
                                                                                  "id_in_use", "full"};
constexpr std::array<std::string_view, count_of<HandshakeCause>> handshake_causes = {
    "timeout", "closed", "certificate_refused", "protocol"};

template <std::size_t N>
void add_all(std::array<OwnedCount<std::uint64_t>, N>& to, const std::array<OwnedCount<std::uint64_t>, N>& from) {
    // Each source count is one relaxed load while its owning thread may still be adding, so the
    // sums do not show a single instant.
    for (std::size_t i = 0; i < to.size(); ++i) to[i].add(from[i].get());
}

}  // namespace

// Adds rather than assigns, so each thread goes in once per snapshot; a second call would double
// its share. A new field in ThreadCounters needs a line here too, or its total stays 0.
void MetricsSnapshot::add_thread(const ThreadCounters& t) {
    add_all(threads.received, t.received);
    threads.received_bytes.add(t.received_bytes.get());
    threads.sent.add(t.sent.get());
    threads.sent_bytes.add(t.sent_bytes.get());
    threads.deliveries.add(t.deliveries.get());
    add_all(threads.dropped, t.dropped);
    add_all(threads.closed, t.closed);
    add_all(threads.refused, t.refused);
    add_all(threads.handshake_failed, t.handshake_failed);
    threads.pilots.add(t.pilots.get());
    threads.queued_messages.add(t.queued_messages.get());
    threads.queued_bytes.add(t.queued_bytes.get());
}

ProcessStats read_process_stats() {
    ProcessStats p;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        // Seconds and microseconds are summed apart: 1 s and 300000 us of user time with 2 s and
        // 900000 us of system time give 3 + 1.2 = 4.2.
        p.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages_virtual = 0, pages_resident = 0;
    // The first two fields of statm are the total and resident size in pages, hence the scaling:
    // with pages of 4096 bytes, 2560 resident pages are 10485760 bytes. Unless both are read, both
    // figures stay 0.
    if (statm >> pages_virtual >> pages_resident) {
        const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        p.virtual_bytes = pages_virtual * page;
        p.resident_bytes = pages_resident * page;
    }
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(fds)) {
            if (e->d_name[0] != '.') ++p.open_fds;
        }
        closedir(fds);
        // The check keeps the unsigned count from wrapping around below 0.
        if (p.open_fds > 0) --p.open_fds;  // the directory's own descriptor
    }
    rlimit lim{};
    // This is the soft limit, the one at which opening another descriptor fails.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) p.max_fds = lim.rlim_cur;
    return p;
}

std::string render_metrics(const MetricsSnapshot& m) {
    const ThreadCounters& t = m.threads;
    Exposition e;
    e.family("build_info", "gauge", "The relay's version.").sample(1, std::string("version=\"") + corvane::version + "\"");
    e.family("up", "gauge", "1 while serving, 0 while stopping.").sample(m.stopping ? 0 : 1);
    e.family("connections", "gauge", "Open connections: relay (WebSocket, upgraded or upgrading) and other HTTP.")
        .sample(m.relay_connections, "kind=\"relay\"")
        .sample(m.http_connections, "kind=\"http\"");
    e.family("accepted_connections_total", "counter", "TCP connections accepted.").sample(m.accepted);
    e.family("pilots", "gauge", "Pilots in the router: this node's relay connections and other nodes' pilots.")
        .sample(t.pilots.get(), "node=\"this\"")
        .sample(m.other_node_pilots, "node=\"other\"");
    e.family("accounts", "gauge", "Accounts in the keys file.").sample(m.accounts);
    e.family("messages_received_total", "counter", "WebSocket messages received from clients, by kind.")
        .by("kind", message_kinds, t.received);
    e.family("received_bytes_total", "counter", "Bytes read from relay connections.").sample(t.received_bytes.get());
    e.family("messages_sent_total", "counter", "WebSocket frames written to clients.").sample(t.sent.get());
    e.family("sent_bytes_total", "counter", "Bytes written to relay connections.").sample(t.sent_bytes.get());
    e.family("deliveries_total", "counter", "Packets queued for a receiving pilot.").sample(t.deliveries.get());
    // The last sample comes from the snapshot instead of the threads' counters, but joins the same
    // family, so a sum over the causes includes it.
    e.family("dropped_messages_total", "counter", "Messages not forwarded, by cause.")
        .by("cause", drop_causes, t.dropped)
        .sample(m.other_nodes_dropped, "cause=\"other_nodes_inbox_full\"");
    e.family("closed_connections_total", "counter", "Relay connections that ended, by cause.")
        .by("cause", close_causes, t.closed);
    e.family("refused_upgrades_total", "counter", "WebSocket upgrades refused, by cause.")
        .by("cause", refusal_causes, t.refused);
    e.family("tls_handshake_failures_total", "counter", "TLS handshakes that failed, by cause.")
        .by("cause", handshake_causes, t.handshake_failed);
    e.family("queued_messages", "gauge", "Messages waiting to be written to relay connections.")
        .sample(t.queued_messages.get());
    e.family("queued_bytes", "gauge", "Bytes waiting to be written to relay connections.").sample(t.queued_bytes.get());
    e.family("map_listings_built_total", "counter", "Map listings built; requests meanwhile get the latest.")
        .sample(m.map_listings_built);
    e.family("http_refused_total", "counter", "HTTP requests refused by a limit, by cause.")
        .sample(m.map_refused, "cause=\"map_rate\"")
        .sample(m.livery_refused_rate, "cause=\"livery_rate\"")
        .sample(m.livery_refused_full, "cause=\"livery_full\"");
    e.family("livery_pictures", "gauge", "Pictures in the livery store.").sample(m.livery_pictures);
    e.family("livery_bytes", "gauge", "Bytes of the pictures in the livery store.").sample(m.livery_bytes);
    e.family("reloads_total", "counter", "Reloads on SIGHUP: done, or failed and kept what was loaded before.")
        .sample(m.reloads_done, "result=\"done\"")
        .sample(m.reloads_failed, "result=\"failed\"");
    // Without a certificate end the family is left out, since a 0 would read as an expiry in 1970.
    if (m.certificate_expiry) {
        e.family("tls_certificate_expiry_timestamp_seconds", "gauge", "When the TLS certificate in use ends.")
            .sample(*m.certificate_expiry);
    }
    // The whole block is left out when the node does not use Redis, so a redis_up of 0 means that
    // a link is down, not that Redis is unused.
    if (m.redis) {
        const RedisStats& r = *m.redis;
        e.family("redis_up", "gauge", "1 while the Redis connection is open, by link.")
            .sample(r.publish_up ? 1 : 0, "link=\"publish\"")
            .sample(r.listen_up ? 1 : 0, "link=\"listen\"")
            .sample(r.keys_up ? 1 : 0, "link=\"keys\"");
        e.family("redis_reconnects_total", "counter", "Redis connections made again after one was lost.")
            .sample(r.reconnects);
        e.family("redis_published_total", "counter", "Packets published to Redis.").sample(r.published);
        e.family("redis_received_total", "counter", "Packets of other nodes received from Redis.").sample(r.received);
        e.family("redis_dropped_total", "counter", "Packets not published: queue full or Redis away.")
            .sample(r.dropped);
        e.family("redis_publish_lag_seconds", "gauge",
                 "The latest published batch: from its oldest packet queued to Redis' answer.")
            .sample(r.publish_lag_s);
        e.family("redis_queued_packets", "gauge", "Packets waiting to be published.").sample(r.queued);
        e.family("redis_channels", "gauge", "Cell channels listened to.").sample(r.channels);
    }
    const ProcessStats& p = m.process;
    // These keep the conventional Prometheus process names, without the relay's prefix, so that
    // generic dashboards find them.
    e.raw_family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.").sample(p.cpu_s);
    e.raw_family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.").sample(p.resident_bytes);
    e.raw_family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.").sample(p.virtual_bytes);
    e.raw_family("process_open_fds", "gauge", "Number of open file descriptors.").sample(p.open_fds);
    e.raw_family("process_max_fds", "gauge", "Maximum number of open file descriptors.").sample(p.max_fds);
    e.raw_family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.")
        .sample(m.start_time);
    return e.take();
}

}  // namespace corvane::relay
