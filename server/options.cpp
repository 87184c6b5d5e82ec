#include "options.h"

#include "core_helpers.h"
#include "livery_store.h"

namespace corvane::relay {

std::string usage() {
    return "usage: corvane-relay --keys FILE --data DIR [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
           "       [--max-message BYTES] [--max-rate N] [--max-connections N] [--max-http N]\n"
           "       [--max-http-per-address N] [--request-ms MS] [--keepalive-ms MS]\n"
           "       [--queue-messages N] [--queue-bytes BYTES] [--refresh-ms MS] [--write-delay-us US]\n"
           "       [--threads N] [--no-send-ring] [--redis HOST:PORT] [--map-rate N]\n"
           "       [--livery-account-pictures N] [--livery-account-bytes BYTES] [--livery-total-pictures N]\n"
           "       [--livery-total-bytes BYTES] [--livery-min-free-bytes BYTES] [--livery-new-per-hour N] [--quiet]";
}

Result<ServerOptions> parse_args(std::span<const std::string_view> args) {
    ServerOptions o;
    auto listen = [&](std::string_view v) -> Status {
        const std::size_t colon = v.rfind(':');
        if (colon == std::string_view::npos) return fail("--listen needs HOST:PORT");
        std::string_view host = v.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty() || !parse_uint(v.substr(colon + 1), o.port)) return fail("--listen needs HOST:PORT");
        o.host = std::string(host);
        return {};
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view flag = args[i];
        if (flag == "--help" || flag == "-h") return fail(usage());
        if (flag == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (flag == "--no-send-ring") {
            o.send_ring = false;
            continue;
        }
        if (i + 1 >= args.size()) return fail(std::string(flag) + " needs a value");
        const std::string_view v = args[++i];
        auto number = [&](auto& out) -> Status {
            if (!parse_uint(v, out) || out == 0) return fail(std::string(flag) + " needs a positive number");
            return {};
        };
        // Room for at least one picture of the largest size.
        auto picture_bytes = [&](std::uint64_t& out) -> Status {
            if (!parse_uint(v, out) || out < max_livery_bytes) {
                return fail(std::string(flag) + " needs a number of at least " + std::to_string(max_livery_bytes));
            }
            return {};
        };
        auto seconds = [&](double& out) -> Status {
            std::uint32_t ms = 0;
            if (Status st = number(ms); !st.ok()) return st;
            out = ms / 1000.0;
            return {};
        };
        Status st;
        if (flag == "--listen") st = listen(v);
        else if (flag == "--tls-cert") o.tls_cert = std::string(v);
        else if (flag == "--tls-key") o.tls_key = std::string(v);
        else if (flag == "--keys") o.keys_file = std::string(v);
        else if (flag == "--data") o.data_dir = std::string(v);
        else if (flag == "--max-message") st = number(o.limits.max_message);
        else if (flag == "--max-rate") st = number(o.limits.max_rate);
        else if (flag == "--max-connections") st = number(o.limits.max_connections);
        else if (flag == "--max-http") st = number(o.limits.max_http);
        else if (flag == "--queue-messages") st = number(o.limits.queue_messages);
        else if (flag == "--queue-bytes") st = number(o.limits.queue_bytes);
        else if (flag == "--max-http-per-address") st = number(o.limits.max_http_per_address);
        else if (flag == "--refresh-ms") st = seconds(o.limits.refresh_s);
        else if (flag == "--threads") {
            st = number(o.threads);
            if (st.ok() && o.threads > max_threads) st = fail("--threads needs a number up to " + std::to_string(max_threads));
        }
        else if (flag == "--write-delay-us") {
            std::uint32_t us = 0;
            if (!parse_uint(v, us) || us > max_write_delay_us) {
                st = fail("--write-delay-us needs a number from 0 to " + std::to_string(max_write_delay_us));
            }
            o.limits.write_delay_s = us / 1e6;
        }
        else if (flag == "--redis") o.redis = std::string(v);
        else if (flag == "--map-rate") st = number(o.limits.map_rate);
        else if (flag == "--livery-account-pictures") st = number(o.limits.livery.account_pictures);
        else if (flag == "--livery-account-bytes") st = picture_bytes(o.limits.livery.account_bytes);
        else if (flag == "--livery-total-pictures") st = number(o.limits.livery.total_pictures);
        else if (flag == "--livery-total-bytes") st = picture_bytes(o.limits.livery.total_bytes);
        else if (flag == "--livery-min-free-bytes") {
            if (!parse_uint(v, o.limits.livery.min_free_bytes)) st = fail("--livery-min-free-bytes needs a number");
        }
        else if (flag == "--livery-new-per-hour") st = number(o.limits.livery.new_per_hour);
        else if (flag == "--request-ms") st = seconds(o.limits.http_request_s);
        else if (flag == "--keepalive-ms") st = seconds(o.limits.http_keepalive_s);
        else {
            return fail("unknown option " + std::string(flag) + "\n" + usage());
        }
        if (!st.ok()) return fail(st.error());
    }
    if (o.keys_file.empty() || o.data_dir.empty()) return fail("--keys and --data are required\n" + usage());
    if (o.tls_cert.empty() != o.tls_key.empty()) return fail("--tls-cert and --tls-key go together");
    return o;
}

}  // namespace corvane::relay
