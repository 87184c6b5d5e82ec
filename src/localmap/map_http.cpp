#include "localmap/map_http.h"

#include <algorithm>
#include <string>

#include "corvane/build_config.h"
#include "base/text.h"

namespace corvane::localmap {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next word of the text at or after `pos`, leaving `pos` behind it; empty at the end.
std::string_view next_word(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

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
    return repair_utf8(bytes);
}

bool is_key_char(char c) {
    return c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The four lines every answer carries, so that the web map's page may read them from its origin.
constexpr std::string_view cors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Allow-Private-Network: true\r\n";

constexpr std::string_view plain_body =
    "XP Corvane is running: the Orbalan map's live position (\xF0\x9F\x93\xA1) reads this address.\n";

std::string ok_with(std::string_view content_type, std::string_view body) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    out += cors;
    out += "Content-Type: ";
    out += content_type;
    out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace

HeadParser::Step HeadParser::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
        if (line_.size() + take > max_line) return Step::refuse;
        line_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (end == std::string_view::npos) break;
        const Step step = take_line(line_);
        line_.clear();
        if (step != Step::more) return step;
    }
    return Step::more;
}

HeadParser::Step HeadParser::end_of_stream() {
    if (!line_.empty()) {
        const Step step = take_line(line_);
        line_.clear();
        if (step != Step::more) return step;
    }
    return timed_out();
}

HeadParser::Step HeadParser::timed_out() { return have_request_line_ ? Step::done : Step::refuse; }

HeadParser::Step HeadParser::take_line(std::string_view line) {
    if (!have_request_line_) {
        if (!valid_utf8(line)) return Step::refuse;
        std::size_t pos = 0;
        head_.method = std::string(next_word(line, pos));
        std::string_view target = next_word(line, pos);
        if (target.empty()) target = "/";
        const std::size_t question = target.find('?');
        head_.path = std::string(target.substr(0, question));
        head_.query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
        have_request_line_ = true;
        return Step::more;
    }
    if (line == "\n" || line == "\r\n" || !valid_utf8(line)) return Step::done;
    const std::size_t colon = line.find(':');
    if (colon == 6 && ascii_lower(line.substr(0, 6)) == "origin") head_.origin = std::string(trim(line.substr(7)));
    return Step::more;
}

bool origin_allowed(std::string_view origin) {
    const std::string secure_site = std::string("https://") + site;
    const std::string sub_domain = std::string(".") + site;
    if (origin == secure_site) return true;
    if (starts_with(origin, "https://") && ends_with(origin, sub_domain)) return true;
    if (origin == "http://localhost" || starts_with(origin, "http://localhost:")) return true;
    if (origin == "http://127.0.0.1" || starts_with(origin, "http://127.0.0.1:")) return true;
    return false;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(pos, end - pos);
        const std::size_t equals = piece.find('=');
        const std::string_view piece_name = piece.substr(0, equals);
        if (piece_name == name) {
            return percent_decode(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

MapRequest map_request(std::string_view query) {
    MapRequest request;
    request.key = query_param(query, "key");
    if (const auto share = query_param(query, "share")) request.share = *share == "1";
    return request;
}

std::string key_candidate(std::string_view key) {
    constexpr std::size_t max_kept = 24;
    std::string kept;
    for (const char c : key) {
        if (kept.size() == max_kept) break;
        if (is_key_char(c)) kept += c;
    }
    return kept;
}

Route route(const RequestHead& head) {
    if (head.method == "OPTIONS") return Route::options;
    if (head.path == "/state") return Route::state;
    if (head.path == "/stream") return Route::stream;
    if (head.path == "/config") return head.origin && origin_allowed(*head.origin) ? Route::config : Route::forbidden;
    return Route::plain;
}

std::string answer_no_content() {
    std::string out = "HTTP/1.1 204 No Content\r\n";
    out += cors;
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

std::string answer_json(std::string_view body) { return ok_with("application/json", body); }

std::string answer_forbidden() {
    std::string out = "HTTP/1.1 403 Forbidden\r\n";
    out += cors;
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

std::string answer_plain() { return ok_with("text/plain; charset=utf-8", plain_body); }

std::string stream_head() {
    std::string out = "HTTP/1.1 200 OK\r\n";
    out += cors;
    out += "Content-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\nretry: 2000\n\n";
    return out;
}

std::string stream_event(std::string_view live) {
    std::string out = "data: ";
    out += live;
    out += "\n\n";
    return out;
}

}  // namespace corvane::localmap
