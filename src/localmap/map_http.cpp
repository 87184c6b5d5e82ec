/*
 * Parses an HTTP request head, decides what the request may have and builds the text of the
 * answers, without touching a socket or a lock. Bytes go into HeadParser in pieces of any size
 * until it reports `done` or `refuse`. The finished head goes to decide(), which checks the Host,
 * then the Origin, then the method and path, and returns a route with the header lines for that
 * origin. Those lines are passed on to the answer functions. The parser is the only part that
 * keeps state between calls.
 */
#include "localmap/map_http.h"

#include <algorithm>
#include <string>

#include "corvane/build_config.h"
#include "base/text.h"

namespace corvane::localmap {
namespace {

// Unlike std::isspace, this does not depend on the locale and accepts negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next word of the text at or after `pos`, leaving `pos` behind it; empty at the end.
std::string_view next_word(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    // At the end of the text `start` equals its size, for which substr() gives an empty view and
    // does not throw.
    return text.substr(start, pos - start);
}

// A text shorter than the prefix yields a shorter piece, which compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a short text.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Decodes a query value: "a%2Bb+c" becomes "a+b c". A "%" without two hexadecimal digits after it
// is kept as it stands, so "%4" and "%zz" come out unchanged.
std::string percent_decode(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    // Repaired only once all bytes are together, because one character may be spread over several
    // escapes, as in "%C3%A9".
    return repair_utf8(bytes);
}

bool is_key_char(char c) {
    return c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Every answer depends on the request's Origin, so caches must keep them apart.
constexpr std::string_view vary = "Vary: Origin\r\n";

// The lines that let a page of an allowed origin read the answer: its own origin, never "*".
std::string cors_for(Access access, const std::optional<std::string>& origin) {
    // Without the allow lines the browser keeps the answer from the page. An origin that gets past
    // this test has passed plain_origin() in origin_access(), so it can be written into a header.
    if ((access != Access::read && access != Access::full) || !origin) return std::string(vary);
    std::string out = "Access-Control-Allow-Origin: " + *origin + "\r\n";
    out += "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
           "Access-Control-Allow-Headers: *\r\n"
           "Access-Control-Allow-Private-Network: true\r\n";
    out += vary;
    return out;
}

// A browser writes an origin in visible ASCII only; anything else (a CR in the middle, say)
// would not be a page's origin and must never be written back into a header.
bool plain_origin(std::string_view origin) {
    return !origin.empty() && std::all_of(origin.begin(), origin.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f;
    });
}

// The value of a header line whose name is `name` (lower case), trimmed; none for another header.
std::optional<std::string_view> header_of(std::string_view line, std::string_view name) {
    const std::size_t colon = line.find(':');
    // The name must end right at the first colon, so a line without one never matches. For "Host:
    // localhost:8080" the colon is at 4, the length of "host", and the value keeps its own colon.
    if (colon != name.size() || ascii_lower(line.substr(0, colon)) != name) return std::nullopt;
    return trim(line.substr(colon + 1));
}

constexpr std::string_view plain_body =
    "XP Corvane is running: the Orbalan map's live position (\xF0\x9F\x93\xA1) reads this address.\n";

// `cors` must be empty or consist of whole lines ending in "\r\n", as it is placed directly before
// the next header.
std::string answer_with(std::string_view status_line, std::string_view cors, std::string_view content_type,
                        std::string_view body) {
    std::string out(status_line);
    out += "\r\n";
    out += cors;
    out += "Content-Type: ";
    out += content_type;
    // The length is in bytes, not characters: the symbol in plain_body counts as four.
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

constexpr std::string_view plain_type = "text/plain; charset=utf-8";

}  // namespace

HeadParser::Step HeadParser::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
        // Checked before anything is appended, so neither the line nor the head ever grows past
        // its limit.
        if (line_.size() + take > max_line || head_bytes_ + take > max_head) return Step::refuse;
        head_bytes_ += take;
        line_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        // The unfinished line stays in line_ for the next call: "GET /st" followed by "ate
        // HTTP/1.1\r\n" is parsed as one line.
        if (end == std::string_view::npos) break;
        const Step step = take_line(line_);
        // Cleared only after take_line(), whose argument is a view of this buffer.
        line_.clear();
        // Bytes after the end of the head are dropped; a request body is not read.
        if (step != Step::more) return step;
    }
    return Step::more;
}

HeadParser::Step HeadParser::end_of_stream() {
    // A last line without a line feed still counts.
    if (!line_.empty()) {
        const Step step = take_line(line_);
        line_.clear();
        if (step != Step::more) return step;
    }
    return timed_out();
}

// A head that breaks off after its request line can be judged. If no Host line had arrived,
// host_allowed() then turns it down.
HeadParser::Step HeadParser::timed_out() { return have_request_line_ ? Step::done : Step::refuse; }

HeadParser::Step HeadParser::take_line(std::string_view line) {
    if (!have_request_line_) {
        // Nothing has been understood yet, so a bad first line refuses the request, while a bad
        // later line only ends the head.
        if (!valid_utf8(line)) return Step::refuse;
        std::size_t pos = 0;
        head_.method = std::string(next_word(line, pos));
        std::string_view target = next_word(line, pos);
        if (target.empty()) target = "/";
        const std::size_t question = target.find('?');
        // "/config?key=A&share=1" gives the path "/config" and the query "key=A&share=1". Without
        // a "?" the whole target is the path. The path is not percent-decoded.
        head_.path = std::string(target.substr(0, question));
        head_.query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
        have_request_line_ = true;
        return Step::more;
    }
    if (line == "\n" || line == "\r\n" || !valid_utf8(line)) return Step::done;
    if (const auto origin = header_of(line, "origin")) {
        head_.origin = std::string(*origin);
    } else if (const auto host = header_of(line, "host")) {
        // Read before the assignment below: a value already there means an earlier Host line. It
        // stays true for further ones, as host is never reset.
        head_.several_hosts = head_.host.has_value();
        head_.host = std::string(*host);
    }
    return Step::more;
}

namespace {

// What follows "http://localhost:" in an origin: a port, 1 to 5 digits.
bool port_text(std::string_view s) {
    return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The sub-domain labels before the site's name: letters, digits, hyphens, dots between labels.
bool host_labels(std::string_view s) {
    return !s.empty() && s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos &&
           std::all_of(s.begin(), s.end(), [](char c) {
               return c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// `origin` is `scheme_host` alone or followed by ":" and a port.
bool host_with_port(std::string_view origin, std::string_view scheme_host) {
    if (!starts_with(origin, scheme_host)) return false;
    const std::string_view rest = origin.substr(scheme_host.size());
    return rest.empty() || (rest.front() == ':' && port_text(rest.substr(1)));
}

}  // namespace

// The whole origin is matched, not a prefix of it: "http://localhost:3000.evil.example" is no
// local page.
bool origin_allowed(std::string_view origin) {
    const std::string secure_site = std::string("https://") + site;
    const std::string sub_domain = std::string(".") + site;
    if (origin == secure_site) return true;
    if (starts_with(origin, "https://") && ends_with(origin, sub_domain) &&
        host_labels(origin.substr(8, origin.size() - 8 - sub_domain.size()))) {
        return true;
    }
    return host_with_port(origin, "http://localhost") || host_with_port(origin, "http://127.0.0.1");
}

// The order of the tests decides: an unusual character refuses even an origin on the list, and an
// origin that is both allowed and listed gets full access.
Access origin_access(const std::optional<std::string>& origin, const std::vector<std::string>& read_origins) {
    if (!origin) return Access::no_origin;
    if (!plain_origin(*origin)) return Access::refused;
    if (origin_allowed(*origin)) return Access::full;
    if (std::find(read_origins.begin(), read_origins.end(), *origin) != read_origins.end()) return Access::read;
    return Access::refused;
}

bool host_allowed(const RequestHead& head, std::uint16_t port) {
    // Missing or repeated Host lines are refused, as they do not name one host clearly.
    if (!head.host || head.several_hosts) return false;
    const std::string host = ascii_lower(*head.host);
    const std::string with_port = ":" + std::to_string(port);
    for (const std::string_view name : {"127.0.0.1", "localhost"}) {
        // Browsers leave the port out when it is 80, the default for HTTP, so the bare name counts
        // only then.
        if (host == std::string(name) + with_port || (port == 80 && host == name)) return true;
    }
    return false;
}

// The Host is judged before everything else, and a refused origin before the method, so its
// OPTIONS request is answered as forbidden too. Apart from OPTIONS the method plays no part. A
// request without an Origin may read "/state" and "/stream", but "/config" needs full access.
// Unknown paths keep the plain route.
Decision decide(const RequestHead& head, std::uint16_t port, const std::vector<std::string>& read_origins) {
    if (!host_allowed(head, port)) return {Route::misdirected, {}};
    const Access access = origin_access(head.origin, read_origins);
    Decision d{Route::plain, cors_for(access, head.origin)};
    if (access == Access::refused) d.route = Route::forbidden;
    else if (head.method == "OPTIONS") d.route = Route::options;
    else if (head.path == "/state") d.route = Route::state;
    else if (head.path == "/stream") d.route = Route::stream;
    else if (head.path == "/config") d.route = access == Access::full ? Route::config : Route::forbidden;
    return d;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    std::size_t pos = 0;
    // `<=` lets an empty query through once with an empty piece. After the last piece `pos` is
    // size + 1, which ends the loop.
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(pos, end - pos);
        const std::size_t equals = piece.find('=');
        const std::string_view piece_name = piece.substr(0, equals);
        if (piece_name == name) {
            // The first match wins: "key=A&key=B" gives "A". A name without "=" gives an empty
            // text, which differs from no value at all. Names are compared undecoded.
            return percent_decode(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

MapRequest map_request(std::string_view query) {
    MapRequest request;
    request.key = query_param(query, "key");
    // Only "1" means true; "share=0" and "share=" both give false. Without the parameter the field
    // keeps its initial value.
    if (const auto share = query_param(query, "share")) request.share = *share == "1";
    return request;
}

std::string key_candidate(std::string_view key) {
    constexpr std::size_t max_kept = 24;
    std::string kept;
    for (const char c : key) {
        // The limit applies to kept characters, so dropped ones use up no room. A full key such as
        // "ORB-ABCD-1234-WXYZ" has 18 and fits.
        if (kept.size() == max_kept) break;
        if (is_key_char(c)) kept += c;
    }
    return kept;
}

std::string answer_no_content(std::string_view cors) {
    std::string out = "HTTP/1.1 204 No Content\r\n";
    out += cors;
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

std::string answer_json(std::string_view cors, std::string_view body) {
    return answer_with("HTTP/1.1 200 OK", cors, "application/json", body);
}

std::string answer_forbidden(std::string_view cors) {
    std::string out = "HTTP/1.1 403 Forbidden\r\n";
    out += cors;
    // The explicit zero tells the client that no body follows, so it need not wait for the
    // connection to close.
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

std::string answer_plain(std::string_view cors) { return answer_with("HTTP/1.1 200 OK", cors, plain_type, plain_body); }

std::string answer_misdirected(std::uint16_t port) {
    const std::string p = std::to_string(port);
    // Sent without any origin lines, since the origin was not examined for this route.
    return answer_with("HTTP/1.1 421 Misdirected Request", {}, plain_type,
                       "XP Corvane's local map answers only requests for 127.0.0.1:" + p + " or localhost:" + p +
                           ".\n");
}

std::string answer_streams_busy(std::string_view cors) {
    std::string with_retry(cors);
    // Relies on the block ending in a line break, which cors_for() ensures.
    with_retry += "Retry-After: 5\r\n";
    return answer_with("HTTP/1.1 503 Service Unavailable", with_retry, plain_type,
                       "Too many live position streams are open; try again in a few seconds.\n");
}

std::string stream_head(std::string_view cors) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    out += cors;
    // No Content-Length, because the body stays open for the events. The "retry" field asks the
    // browser to wait 2000 ms before it reconnects.
    out += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\nretry: 2000\n\n";
    return out;
}

// `live` must not contain a line break, as that would end the data field early; the blank line
// after it makes the browser deliver the event.
std::string stream_event(std::string_view live) {
    std::string out = "data: ";
    out += live;
    out += "\n\n";
    return out;
}

}  // namespace corvane::localmap
