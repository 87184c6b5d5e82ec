#pragma once

// Entity tags of the answers the relay builds once and serves many times, and the
// If-None-Match rule that lets a client that holds the current answer skip it (RFC 9110 13.1.2).

#include <string>
#include <string_view>

namespace corvane::relay {

// A strong entity tag for this content: 16 hex digits of a hash of it, in double quotes. The
// same content always gets the same tag.
std::string entity_tag(std::string_view content);

// Whether an If-None-Match field value names `tag`: "*", or a comma-separated list of entity
// tags one of which equals it, weak ("W/") or strong (the weak comparison of RFC 9110 8.8.3.2).
// A value that does not read as such a list names nothing.
bool etag_listed(std::string_view if_none_match, std::string_view tag);

}  // namespace corvane::relay
