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

// How long one request may take, in seconds, and the signal that ends it at once.
struct RequestBounds {
    double connect_timeout = 10.0;  // the name look-up, and again the connect
    double io_timeout = 30.0;       // each wait for data or for room to send
    double total = 0.0;             // the whole exchange after connecting; 0: no limit beyond the others
    const StopSignal* stop = nullptr;  // must outlive the call
};

// GET of `path` (which may carry a query). A body of more than `limit` bytes (counted after
// chunked decoding: the framing is not the body), or a head of more than 64 KiB, fails with
// "too large" (ErrorKind::too_large); an answer not whole within `bounds.total` fails with
// "no whole answer within {total} s". Any status is returned; the caller judges it. Reading ends
// once the body is whole, even when the server keeps the connection open.
Result<HttpResponse> http_get(const std::string& host, std::uint16_t port, bool tls, const std::string& path,
                              std::size_t limit, const RequestBounds& bounds = {});

// One request with a PNG body (and "X-ORB-Key" when `key` is not empty); the status and the
// answer's body as text.
Result<HttpTextResponse> http_send(const std::string& host, std::uint16_t port, bool tls, const std::string& method,
                                   const std::string& path, const std::string& key,
                                   const std::vector<std::uint8_t>& body, const RequestBounds& bounds = {});

// Decodes an answer as its bytes arrive, keeping only the head (at most 64 KiB) and the decoded
// body (at most `body_limit` bytes, whatever the chunk framing around it). Errors are final.
class ResponseReader {
public:
    static constexpr std::size_t max_head = 65536;        // bytes before the blank line
    static constexpr std::size_t max_chunk_line = 4096;   // bytes of a chunk's size line, extensions included

    explicit ResponseReader(std::size_t body_limit) : limit_(body_limit) {}

    // The next bytes of the answer.
    Status feed(std::string_view bytes);
    // The body is whole (its counted length or its last chunk came): nothing more needs reading.
    bool complete() const { return stage_ == Stage::done; }
    // The stream ended here: the answer, or why there is none.
    Result<HttpResponse> finish();

private:
    enum class Stage { head, until_close, counted, chunk_size, chunk_data, chunk_end, done };

    Status stop_with(std::string text, ErrorKind kind = ErrorKind::other);
    Status start_body();
    // Takes what the current stage needs from the front of `bytes`.
    Status step(std::string_view& bytes);

    std::size_t limit_;
    Stage stage_ = Stage::head;
    std::string head_;       // until the blank line; then the size line of the chunk being read
    std::uint64_t left_ = 0;  // bytes still to come of the counted body, the chunk, or its closing CRLF
    HttpResponse out_;
    std::optional<Error> error_;
};

// Decodes a complete answer: status, and the body after chunked or counted decoding.
Result<HttpResponse> parse_response(std::string_view data);

// The value of header `name` (lower case) in a lower-cased head, or nothing.
std::optional<std::string> header_value(std::string_view head, std::string_view name);

}  // namespace corvane::online
