#include "online/http.h"

#include <charconv>
#include <cstdint>

#include "corvane/build_config.h"
#include "online/request_text.h"
#include "online/stream.h"
#include "base/text.h"
#include "proto/relay_wire.h"

namespace corvane::online {
namespace {

constexpr std::size_t piece = 65536;
// The service answers an upload with a short text; a server that keeps talking is cut off here.
constexpr std::size_t send_answer_cap = 1 << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second white-space separated token.
std::string_view second_token(std::string_view text) {
    std::size_t i = 0;
    for (int token = 0; token < 2; ++token) {
        while (i < text.size() && is_space(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (token == 1) return text.substr(start, i - start);
    }
    return {};
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::optional<std::uint16_t> parse_status(std::string_view text) {
    return parse_unsigned<std::uint16_t>(second_token(text), 10);
}

Result<std::unique_ptr<Conn>> connect_site(const std::string& host, std::uint16_t port, bool tls, double read_timeout,
                                           double write_timeout, const RequestBounds& bounds = {}) {
    StreamOptions o;
    o.connect_timeout = bounds.connect_timeout;
    o.stop = bounds.stop;
    o.host = host;
    o.port = port;
    o.tls = tls;
    o.read_timeout = read_timeout;
    o.write_timeout = write_timeout;
    o.unresolved_text = "cannot resolve the site";
    return open_stream(o);
}

}  // namespace

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= head.size()) {
        std::size_t nl = head.find('\n', pos);
        std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(name)) {
            line.remove_prefix(name.size());
            while (line.starts_with(':')) line.remove_prefix(1);
            return std::string(trim(line));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

Result<HttpResponse> parse_response(std::string_view data) {
    std::size_t split = data.size() < 4 ? std::string_view::npos : data.find("\r\n\r\n");
    if (split == std::string_view::npos) return fail("no answer");
    const std::string head = ascii_lower(repair_utf8(data.substr(0, split)));
    std::string_view rest = data.substr(split + 4);

    auto status = parse_status(head);
    if (!status) return fail("no status");
    HttpResponse out;
    out.status = *status;

    auto te = header_value(head, "transfer-encoding");
    if (te && te->find("chunked") != std::string::npos) {
        std::size_t pos = 0;
        for (;;) {
            if (rest.size() - pos < 2) return fail("bad chunk");
            std::size_t eol = rest.find("\r\n", pos);
            if (eol == std::string_view::npos) return fail("bad chunk");
            std::string_view size_line = rest.substr(pos, eol - pos);
            size_line = trim(size_line.substr(0, size_line.find(';')));
            auto size = parse_unsigned<std::uint64_t>(size_line, 16);
            if (!size) return fail("bad chunk size");
            if (*size == 0) break;  // trailers and anything after them are not needed
            std::size_t start = eol + 2;
            std::uint64_t room = rest.size() - start;
            if (*size > room || room - *size < 2) return fail("cut off");
            const auto n = static_cast<std::size_t>(*size);
            out.body.insert(out.body.end(), rest.begin() + static_cast<std::ptrdiff_t>(start),
                            rest.begin() + static_cast<std::ptrdiff_t>(start + n));
            pos = start + n + 2;
        }
        return out;
    }

    if (auto cl = header_value(head, "content-length")) {
        if (auto n = parse_unsigned<std::uint64_t>(*cl, 10)) {
            if (rest.size() < *n) return fail("cut off");
            rest = rest.substr(0, static_cast<std::size_t>(*n));
        }
    }
    out.body.assign(rest.begin(), rest.end());
    return out;
}

Result<HttpResponse> http_get(const std::string& host, std::uint16_t port, bool tls, const std::string& path,
                              std::size_t limit) {
    if (!safe_in_request(host) || !safe_in_request(path)) return fail("invalid request");
    auto conn = connect_site(host, port, tls, 60.0, 30.0);
    if (!conn) return fail(conn.error());
    Conn& c = *conn.value();

    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: XP-Corvane/" +
                          std::string(version) +
                          "\r\nAccept-Encoding: identity\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    if (Status s = c.write(request); !s) return fail(s.error());
    if (Status s = c.flush(); !s) return fail(s.error());

    // Room for the head on top of the largest body the caller expects.
    const std::size_t cap = limit > SIZE_MAX - piece ? SIZE_MAX : limit + piece;
    std::string buffer;
    for (;;) {
        const std::size_t old = buffer.size();
        buffer.resize(old + piece);
        ReadResult r = c.read(reinterpret_cast<std::uint8_t*>(buffer.data() + old), piece);
        if (r.kind != ReadResult::Kind::data) {
            buffer.resize(old);
            if (r.kind == ReadResult::Kind::unexpected_eof) break;  // a server that skips the close alert
            return fail(r.error);
        }
        buffer.resize(old + r.n);
        if (r.n == 0) break;
        if (buffer.size() > cap) return fail("too large");
    }
    return parse_response(buffer);
}

Result<HttpTextResponse> http_send(const std::string& host, std::uint16_t port, bool tls, const std::string& method,
                                   const std::string& path, const std::string& key,
                                   const std::vector<std::uint8_t>& body, const RequestBounds& bounds) {
    if (!safe_in_request(host) || !safe_in_request(method) || !safe_in_request(path) || !safe_in_request(key))
        return fail("invalid request");
    auto conn = connect_site(host, port, tls, bounds.io_timeout, bounds.io_timeout, bounds);
    if (!conn) return fail(conn.error());
    Conn& c = *conn.value();
    if (bounds.total > 0) c.set_deadline(Deadline::in(bounds.total));

    std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: XP-Corvane/" +
                       std::string(version) + "\r\nContent-Type: image/png\r\n";
    if (!key.empty()) head += std::string(key_header) + ": " + key + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (Status s = c.write(head); !s) return fail(s.error());
    if (Status s = c.write(body.data(), body.size()); !s) return fail(s.error());
    if (Status s = c.flush(); !s) return fail(s.error());

    std::string raw;
    std::uint8_t buf[16384];
    for (;;) {
        ReadResult r = c.read(buf, sizeof buf);
        // A stop, or a time-out before any answer, is the request's failure; any other read
        // error ends the answer with what came before it.
        if (bounds.stop != nullptr && bounds.stop->raised()) return fail("stopped");
        if (r.kind == ReadResult::Kind::timeout && raw.empty()) return fail("timed out");
        if (r.kind != ReadResult::Kind::data || r.n == 0) break;
        raw.append(reinterpret_cast<const char*>(buf), r.n);
        if (raw.size() >= send_answer_cap) break;
    }
    const std::string text = repair_utf8(raw);
    auto status = parse_status(text);
    if (!status) return fail("no answer");
    HttpTextResponse out;
    out.status = *status;
    std::size_t split = text.find("\r\n\r\n");
    if (split != std::string::npos) out.body = text.substr(split + 4);
    return out;
}

}  // namespace corvane::online
