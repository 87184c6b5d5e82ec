#pragma once

// The group's map page and the libraries it loads, embedded into the relay at build time
// (web/embed.mjs writes the table from web/src and the packages web/package-lock.json pins).

#include <span>
#include <string_view>

namespace corvane::relay {

struct WebAsset {
    std::string_view path;          // "/", "/licenses.txt", "/assets/NAME.DIGEST.EXT"
    std::string_view content_type;
    std::string_view etag;          // a quoted digest of the body
    bool immutable;                 // named by its digest: a browser may keep it for good
    std::string_view body;
    std::string_view gzip;          // the body gzip-compressed; empty when that would not save much
};

// Every embedded file; they live as long as the program.
std::span<const WebAsset> web_assets();

}  // namespace corvane::relay
