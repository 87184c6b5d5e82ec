#pragma once

// The local map server's side of HTTP: reading a request head line by line, the origin rule,
// query decoding, routing, and the exact answers the web map expects.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::localmap {

// Bytes of one request or header line, line feed included. A browser's lines are far shorter;
// a longer one closes the connection without an answer.
inline constexpr std::size_t max_line = 8192;
// Bytes of the whole request head, request line and blank line included: a browser's is a few
// hundred bytes, or a few KiB with many cookies for localhost. A longer head closes the
// connection without an answer, like a long line.
inline constexpr std::size_t max_head = 32768;

// What the web map hands over to the flight loop through "/config".
struct MapRequest {
    std::optional<std::string> key;  // the decoded "key" parameter
    std::optional<bool> share;       // "share": true for "1", false for any other value

    bool operator==(const MapRequest&) const = default;
};

struct RequestHead {
    std::string method;  // empty for an empty request line
    std::string path;
    std::string query;   // after the first "?", empty without one
    std::optional<std::string> origin;  // the last Origin header, trimmed
    std::optional<std::string> host;    // the Host header, trimmed
    bool several_hosts = false;         // more than one Host header: the request names no one host
};

// Gathers a request head from the bytes as they arrive. The request line must be UTF-8; a header
// line that is not ends the headers. Bytes after the head (a body) are never looked at.
class HeadParser {
public:
    enum class Step {
        more,    // feed more bytes
        done,    // the head is complete: answer it
        refuse,  // close without an answer
    };

    // Takes the next bytes.
    Step feed(std::string_view bytes);
    // The client closed its side: a last line without a line feed still counts.
    Step end_of_stream();
    // The time for the head ran out: the request is answered when its line was complete.
    Step timed_out();

    const RequestHead& head() const { return head_; }

private:
    Step take_line(std::string_view line);

    std::string line_;
    std::size_t head_bytes_ = 0;  // of the head so far
    bool have_request_line_ = false;
    RequestHead head_;
};

// Whether a "/config" request may come from this Origin: the service's own https site and its
// sub-domains, and plain http pages on localhost or 127.0.0.1 (the web map while developed).
bool origin_allowed(std::string_view origin);

// What a request may do, by its Origin header.
enum class Access {
    no_origin,  // not sent by a web page's script: answered, but no page may read the answer
    read,       // a page the pilot listed in "map_origins": may read the live position
    full,       // a page the origin rule allows: may also hand over the key and the map choice
    refused,    // any other page: nothing
};
Access origin_access(const std::optional<std::string>& origin, const std::vector<std::string>& read_origins);

// Whether the request names this server: Host "127.0.0.1" or "localhost" (any letter case) with
// its port, which a browser leaves out only for port 80. Any other name is a page that had its
// own name resolve to this computer (DNS rebinding).
bool host_allowed(const RequestHead& head, std::uint16_t port);

// Which answer a request gets, and the CORS lines that go with it.
enum class Route { misdirected, forbidden, options, state, stream, config, plain };
struct Decision {
    Route route = Route::plain;
    std::string cors;  // header lines, each ending in CRLF
};
// `port` is the server's own; `read_origins` the pages the pilot allows to read.
Decision decide(const RequestHead& head, std::uint16_t port, const std::vector<std::string>& read_origins);

// The decoded value of the first query parameter with this name ("+" is a space, "%XX" a byte,
// invalid UTF-8 replaced); none when no parameter has the name.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The "/config" parameters of a query.
MapRequest map_request(std::string_view query);

// The characters of a handed-over key that can belong to a pilot key: "-", ASCII letters and
// digits, at most 24 of them.
std::string key_candidate(std::string_view key);

// The exact answers; `cors` from the request's Decision.
std::string answer_no_content(std::string_view cors);
std::string answer_json(std::string_view cors, std::string_view body);
std::string answer_forbidden(std::string_view cors);
std::string answer_plain(std::string_view cors);
std::string answer_misdirected(std::uint16_t port);
std::string answer_streams_busy(std::string_view cors);
std::string stream_head(std::string_view cors);
std::string stream_event(std::string_view live);

}  // namespace corvane::localmap
