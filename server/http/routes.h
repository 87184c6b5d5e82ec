#pragma once

// The plain HTTP requests the relay answers: the livery store and the update files.

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::relay {

inline constexpr std::size_t max_plain_body = 16 * 1024;  // bytes of requests other than a livery upload

struct Target {
    std::string_view path;
    std::string_view query;
};

inline Target split_target(boost::beast::string_view t) {
    const std::string_view target(t.data(), t.size());
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

// What to answer to a plain HTTP request.
struct Reply {
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string body;
    std::string content_type = "text/plain; charset=utf-8";  // none when empty
    std::filesystem::path file;  // when set, served instead of body
    std::string_view static_body{};  // when set, served instead of body: bytes that live as long as the program
    std::vector<std::pair<std::string, std::string>> fields = {};  // further header fields: name, value
    double delay_s = 0;  // how long to hold the answer back (a client asking faster than its rate)
};

// A plain text answer, with the default content type.
inline Reply text_reply(boost::beast::http::status status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

}  // namespace corvane::relay
