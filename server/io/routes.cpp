/*
 * Answers the relay's plain HTTP requests: livery pictures, plug-in files, the map listing,
 * health, metrics and web pages. precheck() works from a request's header and may refuse it early;
 * route() takes the whole request and picks the reply by path, handing accepted uploads to
 * store_picture() and map requests to map_listing_reply(). Upload bookkeeping is guarded by
 * livery_mutex and map rate limiting by map_mutex. Replies carry either their text or the path of
 * a file, and map replies also carry a delay.
 */
#include "http/routes.h"

#include <optional>
#include <span>
#include <system_error>

#include "http/etag.h"
#include "map/map_listing.h"
#include "io/relay_server_impl.h"
#include "map/web_page.h"

namespace corvane::relay {
namespace {

// The answer to a refused livery upload.
Reply livery_refusal(const Error& why) {
    // An error kind not named here ends as 400; for example too_large gives 413, while a kind
    // without a branch falls through to bad_request.
    const auto status = why.kind == ErrorKind::wrong_type  ? http::status::unsupported_media_type
                        : why.kind == ErrorKind::too_large ? http::status::payload_too_large
                        : why.kind == ErrorKind::too_often ? http::status::too_many_requests
                        : why.kind == ErrorKind::no_room   ? http::status::insufficient_storage
                                                           : http::status::bad_request;
    return text_reply(status, why.text);
}

}  // namespace

// An empty result means no objection, and the request may go on. The sizes tested are those the
// Content-Length header declares, since the body itself is not looked at here.
std::optional<Reply> RelayServer::Impl::precheck(const http::request_parser<http::string_body>& parser) {
    const auto& req = parser.get();
    const Target target = split_target(req.target());
    if (req.method() == http::verb::post && target.path == livery_endpoint) {
        // Refuse before reading up to 1.5 MB from someone who may not upload at all.
        if (!accounts()->find(std::string(req[beast::string_view(key_header.data(), key_header.size())])).has_value()) {
            return text_reply(http::status::unauthorized, "unknown key");
        }
        if (const auto length = parser.content_length()) {
            if (Status size = check_livery_size(*length); !size) return livery_refusal(size.failure());
        }
    } else if (const auto length = parser.content_length(); length && *length > max_plain_body) {
        return text_reply(http::status::payload_too_large, "request body too large");
    }
    return std::nullopt;
}

// The order is admit, write, commit, remove. Commit comes only after a successful write, so a
// picture that could not be stored is never entered in the ledger, and no old picture is deleted
// to make room for it.
Reply RelayServer::Impl::store_picture(const std::string& account, const std::string& callsign, const std::string& hash,
                                       std::span<const std::uint8_t> picture) {
    // One upload at a time decides, writes and removes, so the limits hold whatever runs at once.
    const std::lock_guard lock(livery_mutex);
    // The folder is made at start (RelayServer::create).
    std::error_code ec;
    const auto space = std::filesystem::space(options.data_dir / "liveries", ec);
    // If the free space cannot be read, the ledger is told that 0 bytes are free rather than given
    // a meaningless figure.
    auto admission = livery_ledger.admit(account, hash, picture.size(), wall_now(), ec ? 0 : space.available);
    if (!admission.ok()) {
        (admission.kind() == ErrorKind::too_often ? livery_refused_rate : livery_refused_full).fetch_add(1);
        return livery_refusal(admission.failure());
    }
    // Without the write flag the file is left alone, but the commit below still runs and the
    // client still gets "stored".
    if (admission->write) {
        if (Status st = store_livery(options.data_dir, hash, picture); !st.ok()) {
            log("livery " + hash + ": " + st.error(), Severity::error);
            return text_reply(http::status::internal_server_error, "cannot store the picture");
        }
    }
    const std::vector<std::string> gone = livery_ledger.commit(*admission);
    // Set while livery_mutex is still held, so the flag and both totals belong to the same commit.
    livery_ledger_changed = true;
    livery_pictures = livery_ledger.pictures();
    livery_bytes = livery_ledger.bytes();
    for (const std::string& old : gone) {
        // Removing a file that is already missing sets no error, so only real failures are logged.
        // Such a failure does not change the reply, because the new picture is already in place.
        if (std::filesystem::remove(livery_path(options.data_dir, old), ec); ec) log("livery " + old + ": " + ec.message());
    }
    if (admission->write) {
        log("livery " + hash + " stored (" + std::to_string(picture.size()) + " bytes, " + callsign +
            (gone.empty() ? ")" : "; its " + std::to_string(gone.size()) + " oldest removed)"));
    }
    return text_reply(http::status::ok, "stored");
}

// The rate limit comes first, so a refused client never reaches the cache or the router. An
// admitted one gets the cached listing, or a bare 304 if its copy is current.
Reply RelayServer::Impl::map_listing_reply(const http::request<http::string_body>& req, const std::string& client) {
    std::optional<double> turn;
    double max_wait_s = 0;
    {
        const std::lock_guard lock(map_mutex);
        // An empty turn means refused; otherwise it holds the seconds by which the reply is to be
        // delayed. The longest wait is read under the same lock.
        turn = map_rates.turn(client, now());
        max_wait_s = map_rates.max_wait_s();
    }
    if (!turn) {
        map_refused.fetch_add(1, std::memory_order_relaxed);
        Reply r = text_reply(http::status::too_many_requests, "too many map requests from this address: at most " +
                                                                   std::to_string(options.limits.map_rate) + " a second");
        r.fields.emplace_back("Retry-After", "1");
        // The refusal is delayed too, by the longest wait, so being refused brings no quicker
        // answer than waiting for a turn.
        r.delay_s = max_wait_s;
        return r;
    }
    // Only the copy of what the listing needs holds the router's lock; the text is written
    // without it, at most once a second, whoever asks.
    const MapCache::Listing listing = map_cache.get(now(), [this] {
        std::vector<MapEntry> entries;
        // The router's lock is released before others_map_mutex is taken, so the two are never
        // held together here and no lock order between them arises.
        with_router([&](const Router& r) { map_entries(r, entries); });
        std::vector<std::string> others;
        {
            const std::lock_guard lock(others_map_mutex);
            others = others_map;
        }
        map_listings_built.fetch_add(1, std::memory_order_relaxed);
        return map_listing(std::move(entries), others);
    });
    Reply r;
    r.content_type = "application/json";
    r.fields = {{"ETag", listing.etag}, {"Cache-Control", "max-age=1"}};
    r.delay_s = *turn;
    // The ETag, Cache-Control and delay set above also go out with a 304; only the content type
    // and body are left out.
    const auto conditional = req[http::field::if_none_match];
    if (!conditional.empty() && etag_listed({conditional.data(), conditional.size()}, listing.etag)) {
        r.status = http::status::not_modified;
        r.content_type.clear();
        return r;
    }
    r.body = *listing.body;
    return r;
}

// Paths are tried from top to bottom, and each matching branch returns. The pages come last, so a
// page cannot take over one of the fixed paths.
Reply RelayServer::Impl::route(const http::request<http::string_body>& req, const std::string& client) {
    const Target target = split_target(req.target());
    const bool get = req.method() == http::verb::get;
    if (target.path == livery_endpoint) {
        auto params = parse_query(target.query);
        if (!params.ok()) return text_reply(http::status::bad_request, params.error());
        const auto h = params->find("h");
        const std::string hash = h == params->end() ? std::string() : h->second;
        // Checked before the hash becomes part of a file path, for reads and uploads alike.
        if (!valid_livery_hash(hash)) return text_reply(http::status::bad_request, "bad hash");
        const auto path = livery_path(options.data_dir, hash);
        std::error_code ec;
        // A failed lookup gives false as well, so a file that cannot be examined is treated as not
        // stored.
        const bool stored = std::filesystem::is_regular_file(path, ec);
        if (get) {
            const auto has = params->find("has");
            // With has=1 the client learns from the status, 200 or 404, whether the picture exists
            // without downloading it.
            if (has != params->end() && has->second == "1") {
                return stored ? text_reply(http::status::ok, "yes") : text_reply(http::status::not_found, "no");
            }
            if (!stored) return text_reply(http::status::not_found, "not found");
            return Reply{http::status::ok, {}, "image/png", path};
        }
        if (req.method() != http::verb::post) return text_reply(http::status::method_not_allowed, "GET or POST");
        // The table is fetched once and kept, so the lookup, tag and callsign all use the same
        // one. The key is looked up again here, independently of precheck().
        const auto keys = accounts();
        const auto key = keys->find(std::string(req[beast::string_view(key_header.data(), key_header.size())]));
        if (!key) return text_reply(http::status::unauthorized, "unknown key");
        const std::string& body = req.body();
        // A view into the request's body, not a copy, so it is valid only as long as req is.
        const std::span<const std::uint8_t> picture{reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
        if (Status ok = check_livery(hash, picture); !ok.ok()) return livery_refusal(ok.failure());
        return store_picture(keys->tag(*key), keys->callsign(*key), hash, picture);
    }
    if (target.path.starts_with("/plugin/")) {
        if (!get) return text_reply(http::status::method_not_allowed, "GET only");
        // 8 is the length of "/plugin/": "/plugin/a.txt" leaves "a.txt", and "/plugin/" alone
        // leaves an empty name for the check below.
        const std::string_view name = target.path.substr(8);
        if (!valid_file_name(name)) return text_reply(http::status::bad_request, "bad file name");
        const auto path = options.data_dir / "plugin" / std::string(name);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return text_reply(http::status::not_found, "not found");
        const bool manifest = name.ends_with(".txt");
        // The admin sees who takes the plug-in files; the manifest every pilot reads is not worth a line.
        if (!manifest) {
            std::uintmax_t bytes = std::filesystem::file_size(path, ec);
            // file_size() returns the largest possible number on failure, so 0 is logged instead.
            log_limited(download_log, "update download: " + std::string(name) + " (" + std::to_string(ec ? 0 : bytes) +
                                          " bytes) to " + client);
        }
        return Reply{http::status::ok, {}, manifest ? "text/plain; charset=utf-8" : "application/octet-stream", path};
    }
    if (target.path == "/api/map") {
        if (!get) return text_reply(http::status::method_not_allowed, "GET only");
        return map_listing_reply(req, client);
    }
    if (target.path == "/healthz") {
        if (!get) return text_reply(http::status::method_not_allowed, "GET only");
        return health();
    }
    if (target.path == "/metrics") {
        if (!get) return text_reply(http::status::method_not_allowed, "GET only");
        return Reply{http::status::ok, metrics_text(), "text/plain; version=0.0.4; charset=utf-8", {}};
    }
    // A request for the traffic path that gets this far is answered with 426 rather than 404,
    // telling the client that the path exists but needs an upgrade.
    if (target.path == traffic_path) return text_reply(http::status::upgrade_required, "WebSocket only");
    if (auto page = web_page_reply(req, target.path)) return std::move(*page);
    return text_reply(http::status::not_found, "not found");
}

}  // namespace corvane::relay
