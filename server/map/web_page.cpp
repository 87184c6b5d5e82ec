/*
 * Answers requests for the embedded files of the map page. web_page_reply() finds the file, then
 * settles the method, the entity tag and the encoding in that order. The checks of both request
 * headers split their lists with each_element().
 */
#include "map/web_page.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace corvane::relay {
namespace {

namespace http = boost::beast::http;

// The comma-separated elements of a header's value, trimmed, empty ones left out.
template <class F>
void each_element(std::string_view value, F&& f) {
    std::size_t start = 0;
    while (start <= value.size()) {
        // Without a further comma the element runs to the end, and start then passes size(), which
        // ends the loop. "gzip, br" gives "gzip" and "br".
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::string_view element = trim(value.substr(start, comma - start));
        if (!element.empty()) f(element);
        start = comma + 1;
    }
}

std::string_view view(boost::beast::string_view v) { return {v.data(), v.size()}; }

}  // namespace

const WebAsset* find_web_asset(std::string_view path) {
    if (path == "/map") path = "/";
    for (const WebAsset& asset : web_assets()) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

bool accepts_gzip(std::string_view accept_encoding) {
    // Empty means not named, which differs from refused: "gzip;q=0, *" sets gzip to false and any
    // to true, and the answer is no.
    std::optional<bool> gzip, any;
    each_element(accept_encoding, [&](std::string_view element) {
        const std::size_t semi = std::min(element.find(';'), element.size());
        const std::string coding = ascii_lower(trim(element.substr(0, semi)));
        if (coding != "gzip" && coding != "*") return;
        // A weight of 0 (0.0, 0.00, 0.000) refuses the coding; any other takes it.
        bool taken = true;
        const std::string params = ascii_lower(element.substr(semi));
        if (const std::size_t q = params.find("q="); q != std::string::npos) {
            const std::string_view weight = trim(std::string_view(params).substr(q + 2));
            // Looks for a character other than '0' and '.': "0.5" has one and is taken, "0.000"
            // has none and is refused.
            taken = weight.empty() || weight.find_first_not_of("0.") != std::string_view::npos;
        }
        (coding == "gzip" ? gzip : any) = taken;
    });
    // "gzip" named outright wins over "*".
    return gzip.value_or(any.value_or(false));
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
    if (trim(if_none_match) == "*") return true;
    bool match = false;
    each_element(if_none_match, [&](std::string_view tag) {
        // Dropping the weak mark makes W/"abc" match "abc"; the quotes stay part of the
        // comparison.
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        match = match || tag == etag;
    });
    return match;
}

std::optional<Reply> web_page_reply(const http::request<http::string_body>& req, std::string_view path) {
    const WebAsset* asset = find_web_asset(path);
    if (asset == nullptr) return std::nullopt;
    // Comes after the lookup, so an unknown path gives nullopt whatever the method.
    if (req.method() != http::verb::get) return text_reply(http::status::method_not_allowed, "GET only");
    Reply r;
    r.content_type = std::string(asset->content_type);
    r.fields = {
        {"ETag", std::string(asset->etag)},
        {"Cache-Control", asset->immutable ? "public, max-age=31536000, immutable" : "no-cache"},
        {"Content-Security-Policy", std::string(page_policy)},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
    // Set before the branches below, so the 304 and the uncompressed answer carry it too and
    // caches learn that the answer depends on Accept-Encoding.
    if (!asset->gzip.empty()) r.fields.emplace_back("Vary", "Accept-Encoding");
    if (etag_matches(view(req[http::field::if_none_match]), asset->etag)) {
        r.status = http::status::not_modified;
        // A 304 has no body, so it names no content type; the caching and security fields stay.
        r.content_type.clear();
        return r;
    }
    if (!asset->gzip.empty() && accepts_gzip(view(req[http::field::accept_encoding]))) {
        r.fields.emplace_back("Content-Encoding", "gzip");
        r.static_body = asset->gzip;
    } else {
        r.static_body = asset->body;
    }
    return r;
}

}  // namespace corvane::relay
