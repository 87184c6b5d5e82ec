#pragma once

// Answers for the group's map page: the page at "/" (and "/map"), its scripts, styles and outlines
// under "/assets/", and the libraries' licences, from the files embedded at build time.

#include <boost/beast/http.hpp>

#include <optional>
#include <string_view>

#include "http/routes.h"
#include "map/web_assets.h"

namespace corvane::relay {

// What the page may load: everything from the relay itself, and the pilot's own plug-in on
// loopback (its local map server, for the own aircraft's live position). Nothing else.
inline constexpr std::string_view page_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self' http://127.0.0.1:* http://localhost:*; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The embedded file a path names ("/map" is the page too), or null.
const WebAsset* find_web_asset(std::string_view path);

// Whether an Accept-Encoding value takes gzip (RFC 9110 12.5.3: "gzip" or "*" with a weight above 0).
bool accepts_gzip(std::string_view accept_encoding);

// Whether an If-None-Match value names this entity tag (weak comparison, RFC 9110 13.1.2).
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The answer for one of the page's files: 200 with its caching and security headers, gzip when
// the browser takes it, or 304 when the browser holds it already; 405 for another method than
// GET. None when the path names no embedded file.
std::optional<Reply> web_page_reply(const boost::beast::http::request<boost::beast::http::string_body>& req,
                                    std::string_view path);

}  // namespace corvane::relay
