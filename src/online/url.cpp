/*
 * Cuts the address from left to right into views of the same text: scheme, then authority and
 * path, then the port off the authority's end. Strings are made only once every check has passed,
 * so a failed check gives nothing rather than a partly filled result.
 */
#include "online/url.h"

#include <charconv>

namespace corvane::online {

std::optional<ParsedUrl> parse_url(std::string_view url) {
    ParsedUrl out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        out.tls = true;
        out.port = 443;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        out.port = 80;
        rest = url.substr(5);
    } else {
        return std::nullopt;
    }

    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    path = path.substr(0, path.find('?'));

    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view digits = authority.substr(colon + 1);
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty()) return std::nullopt;
        std::uint32_t value = 0;
        const char* end = digits.data() + digits.size();
        auto [ptr, ec] = std::from_chars(digits.data(), end, value);
        // from_chars stops at the first character that is no digit, so "443x" leaves ptr short of
        // end. The value has 32 bits so that 65536 can be seen and refused; a number too long even
        // for that comes back in ec.
        if (ec != std::errc() || ptr != end || value > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(value);
        authority = authority.substr(0, colon);
    }
    out.host = std::string(authority);
    out.path = std::string(path);
    return out;
}

}  // namespace corvane::online
