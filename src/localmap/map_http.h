#pragma once

// The local map server's side of HTTP: reading a request head line by line, the origin rule,
// query decoding, routing, and the exact answers the web map expects.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::localmap {

// Bytes of one request or header line, line feed included. A browser's lines are far shorter;
// a longer one closes the connection without an answer.
inline constexpr std::size_t max_line = 8192;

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
    bool have_request_line_ = false;
    RequestHead head_;
};

// Whether a "/config" request may come from this Origin: the service's own https site and its
// sub-domains, and plain http pages on localhost or 127.0.0.1 (the web map while developed).
bool origin_allowed(std::string_view origin);

// The decoded value of the first query parameter with this name ("+" is a space, "%XX" a byte,
// invalid UTF-8 replaced); none when no parameter has the name.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The "/config" parameters of a query.
MapRequest map_request(std::string_view query);

// The characters of a handed-over key that can belong to a pilot key: "-", ASCII letters and
// digits, at most 24 of them.
std::string key_candidate(std::string_view key);

enum class Route { options, state, stream, config, forbidden, plain };
Route route(const RequestHead& head);

// The exact answers.
std::string answer_no_content();
std::string answer_json(std::string_view body);
std::string answer_forbidden();
std::string answer_plain();
std::string stream_head();
std::string stream_event(std::string_view live);

}  // namespace corvane::localmap
