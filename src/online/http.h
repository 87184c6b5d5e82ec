#pragma once

// One-shot HTTP/1.1 exchanges with the web service, each on a fresh connection that the server
// closes after its answer. They block, so only worker threads call them.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xplm/result.h"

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

// How long one request may take, in seconds. The answer is read in short slices so that a set
// `cancel` flag or the passing of `total` ends it within a slice; connecting and writing are
// bounded by their own time-outs.
struct RequestBounds {
    double connect_timeout = 10.0;
    double io_timeout = 30.0;  // each write; reading without any data arriving
    double total = 0.0;        // the whole exchange; 0: no limit beyond the others
    const std::atomic<bool>* cancel = nullptr;
};

// One request with a PNG body (and "X-ORB-Key" when `key` is not empty); the status and the
// answer's body as text.
Result<HttpTextResponse> http_send(const std::string& host, std::uint16_t port, bool tls, const std::string& method,
                                   const std::string& path, const std::string& key,
                                   const std::vector<std::uint8_t>& body, const RequestBounds& bounds = {});

// Decodes a complete answer: status, and the body after chunked or counted decoding.
Result<HttpResponse> parse_response(std::string_view data);

// The value of header `name` (lower case) in a lower-cased head, or nothing.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

}  // namespace corvane::online
