/*
 * Sends one HTTP/1.1 request per connection and reads the answer. http_get feeds each piece it
 * reads to ResponseReader, a state machine that finds the end of the head, removes the chunked or
 * counted framing and holds the body to a limit; finish then tells a whole answer from a broken
 * one. http_send gathers the raw answer up to a cap and splits it at the blank line. Both check
 * the caller's text with safe_in_request before they connect.
 */
#include "online/http.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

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

// Written out because std::isspace depends on the locale and is undefined for a negative char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The second white-space separated token.
std::string_view second_token(std::string_view text) {
    // "http/1.1 200 ok" gives "200". With fewer than two tokens the result is empty, which
    // parse_status then refuses.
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
    // from_chars accepts no plus sign, so one is removed here; a second one fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    // The whole text must be a number that fits T: "12x" is refused, and so is 70000 for a 16-bit
    // status.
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
    // The `<=` admits an empty last line, and a last line without a line feed is still looked at.
    // The first line that starts with `name` wins, and case counts, so start_body lowers the head
    // first.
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

// Keeps the failure, so that later calls of feed and finish return the same one instead of going
// on in a broken state.
Status ResponseReader::stop_with(std::string text, ErrorKind kind) {
    error_ = fail(std::move(text), kind);
    return *error_;
}

Status ResponseReader::feed(std::string_view bytes) {
    if (error_) return *error_;
    // Every step must take bytes or change the stage, or this loop would not end. It also runs no
    // step without bytes, so a stage with nothing left to wait for has to be left in the step that
    // completes it.
    while (!bytes.empty() && stage_ != Stage::done) {
        if (Status s = step(bytes); !s) return s;
    }
    return {};
}

Status ResponseReader::start_body() {
    const std::string head = ascii_lower(repair_utf8(head_));
    // Emptied because the chunk stages collect their size lines in the same string.
    head_.clear();
    const auto status = parse_status(head);
    if (!status) return stop_with("no status");
    out_.status = *status;
    // Looked at before the length: when both headers are there, chunked framing decides and
    // Content-Length is ignored.
    const auto te = header_value(head, "transfer-encoding");
    if (te && te->find("chunked") != std::string::npos) {
        stage_ = Stage::chunk_size;
        return {};
    }
    const auto cl = header_value(head, "content-length");
    const auto counted = cl ? parse_unsigned<std::uint64_t>(*cl, 10) : std::nullopt;
    // A length that is not a plain number counts as none, and the body then runs until the
    // connection closes.
    if (!counted) {
        stage_ = Stage::until_close;
        return {};
    }
    // Refused from the header alone, before any of the body is stored.
    if (*counted > limit_) return stop_with("too large", ErrorKind::too_large);
    left_ = *counted;
    // An empty body is complete here. Left in the counted stage it would wait for a byte that does
    // not come, and finish would report it as cut off.
    stage_ = left_ == 0 ? Stage::done : Stage::counted;
    return {};
}

Status ResponseReader::step(std::string_view& bytes) {
    // Bytes of the body that arrive now: appended, and taken from `bytes`.
    const auto take_body = [&](std::size_t n) {
        out_.body.insert(out_.body.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes.remove_prefix(n);
    };
    switch (stage_) {
        case Stage::head: {
            const std::size_t old = head_.size();
            // Room for the longest head and its four closing bytes. The subtraction cannot wrap,
            // since a head that fills this room without an end fails below.
            const std::size_t take = std::min(bytes.size(), max_head + 4 - old);
            head_.append(bytes.substr(0, take));
            // The blank line may be split between two pieces, so the search starts three bytes
            // back: with 100 bytes held, at 97.
            const std::size_t end = head_.find("\r\n\r\n", old < 3 ? 0 : old - 3);
            if (end == std::string::npos) {
                if (head_.size() == max_head + 4) return stop_with("too large", ErrorKind::too_large);
                bytes.remove_prefix(take);
                return {};
            }
            // Takes from this piece only what belongs to the head. With 100 bytes held before and
            // the mark found at 120, that is 24 bytes; what follows is body.
            bytes.remove_prefix(end + 4 - old);
            head_.resize(end);
            return start_body();
        }
        case Stage::until_close:
            // The body never exceeds the limit, so this difference cannot wrap, where a sum of the
            // two sizes could.
            if (bytes.size() > limit_ - out_.body.size()) return stop_with("too large", ErrorKind::too_large);
            take_body(bytes.size());
            return {};
        case Stage::counted: {
            // The smaller value is chosen in 64 bits and is at most the piece's size, so the cast
            // loses nothing even with a 32-bit size_t.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
            take_body(n);
            left_ -= n;
            if (left_ == 0) stage_ = Stage::done;  // anything after the counted body is not looked at
            return {};
        }
        case Stage::chunk_size: {
            // The size line ends at the next CRLF; a line feed alone belongs to the line.
            const std::size_t lf = bytes.find('\n');
            const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
            // Counts what earlier pieces brought of this line, so a size line that does not end
            // cannot grow without bound.
            if (head_.size() + take > max_chunk_line) return stop_with("bad chunk size");
            head_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            // Either the line feed has not come or no carriage return stands before it; the line
            // goes on with the next bytes.
            if (!head_.ends_with("\r\n")) return {};
            std::string_view size_line(head_);
            size_line.remove_suffix(2);
            // Hexadecimal, with anything from a semicolon on left out: "1a;x=y" is a chunk of 26
            // bytes.
            const auto size = parse_unsigned<std::uint64_t>(trim(size_line.substr(0, size_line.find(';'))), 16);
            head_.clear();
            if (!size) return stop_with("bad chunk size");
            if (*size == 0) {
                stage_ = Stage::done;  // trailers and anything after them are not needed
                return {};
            }
            // The limit holds for all chunks together and is checked before this one's data is
            // taken.
            if (*size > limit_ - out_.body.size()) return stop_with("too large", ErrorKind::too_large);
            left_ = *size;
            stage_ = Stage::chunk_data;
            return {};
        }
        case Stage::chunk_data: {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
            take_body(n);
            left_ -= n;
            if (left_ == 0) {
                left_ = 2;  // the CRLF after the data, not checked
                stage_ = Stage::chunk_end;
            }
            return {};
        }
        // The two bytes may arrive in separate pieces, so they are counted down like data.
        case Stage::chunk_end: {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
            bytes.remove_prefix(n);
            left_ -= n;
            if (left_ == 0) stage_ = Stage::chunk_size;
            return {};
        }
        case Stage::done:
            bytes = {};
            return {};
    }
    return {};
}

// Called once the input has ended. A body without a length is whole at that point, but a chunked
// one needs its zero chunk and a counted one all its bytes. The response is moved out, so the
// reader serves for one answer.
Result<HttpResponse> ResponseReader::finish() {
    if (error_) return *error_;
    switch (stage_) {
        case Stage::head:
            return fail("no answer");
        case Stage::chunk_size:
            return fail("bad chunk");
        case Stage::counted:
        case Stage::chunk_data:
        case Stage::chunk_end:
            return fail("cut off");
        case Stage::until_close:
        case Stage::done:
            break;
    }
    return std::move(out_);
}

Result<HttpResponse> parse_response(std::string_view data) {
    // No limit is needed, since the data is already in memory.
    ResponseReader reader(SIZE_MAX);
    if (Status s = reader.feed(data); !s) return s.failure();
    return reader.finish();
}

Result<HttpResponse> http_get(const std::string& host, std::uint16_t port, bool tls, const std::string& path,
                              std::size_t limit, const RequestBounds& bounds) {
    if (!safe_in_request(host) || !safe_in_request(path)) return fail("invalid request");
    auto conn = connect_site(host, port, tls, bounds.io_timeout, bounds.io_timeout, bounds);
    if (!conn) return fail(conn.error());
    Conn& c = *conn.value();
    // From here on, the TLS handshake included.
    const Deadline total = bounds.total > 0 ? Deadline::in(bounds.total) : Deadline::never();
    c.set_deadline(total);
    // Whole seconds are printed without decimals, others with one: 30 gives "30 s" and 2.5 gives
    // "2.5 s".
    const auto late = [&] { return fail("no whole answer within " + format_fixed(bounds.total, bounds.total == std::floor(bounds.total) ? 0 : 1) + " s"); };

    // Asks for an uncompressed body, as nothing here decompresses one, and for a close, which ends
    // an answer that states no length.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: XP-Corvane/" +
                          std::string(version) +
                          "\r\nAccept-Encoding: identity\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    // A passed deadline shows up as a failed write or read, so it is checked first to give the
    // clearer text.
    if (Status s = c.write(request); !s) return total.passed() ? late() : fail(s.error());
    if (Status s = c.flush(); !s) return total.passed() ? late() : fail(s.error());

    ResponseReader reader(limit);
    std::vector<std::uint8_t> buffer(piece);
    while (!reader.complete()) {
        ReadResult r = c.read(buffer.data(), buffer.size());
        // Not a failure by itself: finish judges by the stage, so a counted body that lacks bytes
        // is still reported as cut off.
        if (r.kind == ReadResult::Kind::unexpected_eof) break;  // a server that skips the close alert
        if (r.kind != ReadResult::Kind::data) return total.passed() ? late() : fail(r.error);
        if (r.n == 0) break;
        // Feeding while reading stops a download that is too large at the piece that crosses the
        // limit.
        if (Status s = reader.feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), r.n)); !s)
            return s.failure();
    }
    return reader.finish();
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
    // An empty key means that the request carries no key header at all.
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
        // With some of the answer in hand, a time-out falls through to the break below, and the
        // status is read from what has come.
        if (r.kind == ReadResult::Kind::timeout && raw.empty()) return fail("timed out");
        if (r.kind != ReadResult::Kind::data || r.n == 0) break;
        raw.append(reinterpret_cast<const char*>(buf), r.n);
        // Checked after the append, so `raw` can pass the cap by less than one buffer.
        if (raw.size() >= send_answer_cap) break;
    }
    const std::string text = repair_utf8(raw);
    // Reads the second token of the answer, 201 in "HTTP/1.1 201 Created". If the connection ended
    // before any bytes came, this is where it becomes "no answer".
    auto status = parse_status(text);
    if (!status) return fail("no answer");
    HttpTextResponse out;
    out.status = *status;
    std::size_t split = text.find("\r\n\r\n");
    // Without a blank line the body stays empty, but the status is still returned.
    if (split != std::string::npos) out.body = text.substr(split + 4);
    return out;
}

}  // namespace corvane::online
