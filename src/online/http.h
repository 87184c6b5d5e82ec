#pragma once

// One-shot HTTP/1.1 exchanges with the web service, each on a fresh connection that the server
// closes after its answer. They block, so only worker threads call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"

namespace corvane::online {

struct HttpResponse {
    std::uint16_t status = 0;
    std::vector<std::uint8_t> body;
};

struct HttpTextResponse {
    std::uint16_t status = 0;
    std::string body;  // invalid UTF-8 replaced
};

// GET of `path` (which may carry a query); a body larger than `limit` bytes fails with "too large".
// Any status is returned; the caller judges it.
Result<HttpResponse> http_get(const std::string& host, std::uint16_t port, bool tls, const std::string& path,
                              std::size_t limit);

// One request with a PNG body (and "X-ORB-Key" when `key` is not empty); the status and the
// answer's body as text.
// How long one request may take, in seconds, and the signal that ends it at once.
struct RequestBounds {
    double connect_timeout = 10.0;  // the name look-up, and again the connect
    double io_timeout = 30.0;       // each wait for data or for room to send
    double total = 0.0;             // the whole exchange after connecting; 0: no limit beyond the others
    const StopSignal* stop = nullptr;  // must outlive the call
};

Result<HttpTextResponse> http_send(const std::string& host, std::uint16_t port, bool tls, const std::string& method,
                                   const std::string& path, const std::string& key,
                                   const std::vector<std::uint8_t>& body, const RequestBounds& bounds = {});

// Decodes a complete answer: status, and the body after chunked or counted decoding.
Result<HttpResponse> parse_response(std::string_view data);

// The value of header `name` (lower case) in a lower-cased head, or nothing.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

}  // namespace corvane::online
