/*
 * Answers the relay's plain HTTP requests in two stages. precheck() sees the request head and can
 * refuse a livery upload or an oversized body before the body is read; what it lets through goes
 * to route(). route() splits the target into path and query, tries the known paths in turn and
 * builds a Reply that carries either a text or the path of a file. Both stages look up the key of
 * a livery upload themselves, so route() does not rely on precheck() for that.
 */
#include "routes.h"

#include <optional>
#include <span>
#include <system_error>

#include "map_listing.h"
#include "relay_server_impl.h"

namespace corvane::relay {
namespace {

// The answer to a refused livery upload.
Reply livery_refusal(const Error& why) {
    const auto status = why.kind == ErrorKind::wrong_type  ? http::status::unsupported_media_type
                        : why.kind == ErrorKind::too_large ? http::status::payload_too_large
                                                           : http::status::bad_request;
    return text_reply(status, why.text);
}

}  // namespace

std::optional<Reply> RelayServer::Impl::precheck(const http::request_parser<http::string_body>& parser) {
    const auto& req = parser.get();
    const Target target = split_target(req.target());
    if (req.method() == http::verb::post && target.path == livery_endpoint) {
        // Refuse before reading up to 1.5 MB from someone who may not upload at all.
        if (!accounts()->find(std::string(req[beast::string_view(key_header.data(), key_header.size())])).has_value()) {
            return text_reply(http::status::unauthorized, "unknown key");
        }
        // A declared length can be judged this early; the bytes that arrive go through
        // check_livery() in route(), whatever the head said.
        if (const auto length = parser.content_length()) {
            if (Status size = check_livery_size(*length); !size) return livery_refusal(size.failure());
        }
    } else if (const auto length = parser.content_length(); length && *length > max_plain_body) {
        // Applies to the other requests, a GET on the livery path included, since the branch above
        // takes POST alone.
        return text_reply(http::status::payload_too_large, "request body too large");
    }
    return std::nullopt;
}

Reply RelayServer::Impl::route(const http::request<http::string_body>& req) {
    const Target target = split_target(req.target());
    const bool get = req.method() == http::verb::get;
    if (target.path == livery_endpoint) {
        auto params = parse_query(target.query);
        if (!params.ok()) return text_reply(http::status::bad_request, params.error());
        const auto h = params->find("h");
        const std::string hash = h == params->end() ? std::string() : h->second;
        // Comes before livery_path(), so that text from the query becomes part of a file path only
        // after this check.
        if (!valid_livery_hash(hash)) return text_reply(http::status::bad_request, "bad hash");
        const auto path = livery_path(options.data_dir, hash);
        std::error_code ec;
        // With the error_code overload a filesystem error does not throw: stored is then false, a
        // GET answers 404 and a POST goes on to write the picture.
        const bool stored = std::filesystem::is_regular_file(path, ec);
        if (get) {
            // has=1 asks about presence alone: 200 "yes" or 404 "no", without sending the picture.
            const auto has = params->find("has");
            if (has != params->end() && has->second == "1") {
                return stored ? text_reply(http::status::ok, "yes") : text_reply(http::status::not_found, "no");
            }
            if (!stored) return text_reply(http::status::not_found, "not found");
            return Reply{http::status::ok, {}, "image/png", path};
        }
        if (req.method() != http::verb::post) return text_reply(http::status::method_not_allowed, "GET or POST");
        // This local hides the member of the same name. The lookup and the callsign in the log
        // below use this one object, so the key fits the table it came from.
        const auto keys = accounts();
        const auto key = keys->find(std::string(req[beast::string_view(key_header.data(), key_header.size())]));
        if (!key) return text_reply(http::status::unauthorized, "unknown key");
        const std::string& body = req.body();
        const std::span<const std::uint8_t> picture{reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
        if (Status ok = check_livery(hash, picture); !ok.ok()) return livery_refusal(ok.failure());
        // A picture already on disk is not written again, but the upload is still checked above
        // and answered "stored", so a client can repeat it.
        if (!stored) {
            if (Status st = store_livery(options.data_dir, hash, picture); !st.ok()) {
                log("livery " + hash + ": " + st.error());
                return text_reply(http::status::internal_server_error, "cannot store the picture");
            }
            log("livery " + hash + " stored (" + std::to_string(picture.size()) + " bytes, " +
                keys->callsign(*key) + ")");
        }
        return text_reply(http::status::ok, "stored");
    }
    if (target.path.starts_with("/plugin/")) {
        if (!get) return text_reply(http::status::method_not_allowed, "GET only");
        // 8 is the length of "/plugin/": "/plugin/a.txt" leaves "a.txt". The name must pass the
        // next check before it is joined to the directory.
        const std::string_view name = target.path.substr(8);
        if (!valid_file_name(name)) return text_reply(http::status::bad_request, "bad file name");
        const auto path = options.data_dir / "plugin" / std::string(name);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return text_reply(http::status::not_found, "not found");
        const bool manifest = name.ends_with(".txt");
        return Reply{http::status::ok, {}, manifest ? "text/plain; charset=utf-8" : "application/octet-stream", path};
    }
    if (target.path == "/api/map") {
        if (!get) return text_reply(http::status::method_not_allowed, "GET only");
        return Reply{http::status::ok, with_router([](const Router& r) { return map_listing(r); }), "application/json", {}};
    }
    if (target.path == "/healthz") {
        if (!get) return text_reply(http::status::method_not_allowed, "GET only");
        return health();
    }
    if (target.path == "/metrics") {
        if (!get) return text_reply(http::status::method_not_allowed, "GET only");
        return Reply{http::status::ok, metrics_text(), "text/plain; version=0.0.4; charset=utf-8", {}};
    }
    if (target.path == traffic_path) return text_reply(http::status::upgrade_required, "WebSocket only");
    return text_reply(http::status::not_found, "not found");
}

}  // namespace corvane::relay
