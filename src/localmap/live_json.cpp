/*
 * Writes a LiveFix as one JSON object by plain concatenation, with numbers in a form that does not
 * depend on the locale.
 */
#include "localmap/live_json.h"

#include <charconv>
#include <cmath>

namespace corvane::localmap {
namespace {

template <class F>
std::string shortest_fixed(F value) {
    if (!std::isfinite(value)) return "0";
    // The longest fixed form of a double is 309 digits before the point plus the digits after it.
    char buffer[512];
    // Without a precision, to_chars picks the shortest digits for the type F. That is why float
    // has its own overload: 0.1f gives "0.1", but widened to double it would give
    // "0.10000000149011612".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // to_chars writes no final NUL, so the returned pointer marks the end.
    return std::string(buffer, result.ptr);
}

const char* boolean(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string json_number(double value) { return shortest_fixed(value); }
std::string json_number(float value) { return shortest_fixed(value); }

std::string live_json(const LiveFix& fix) {
    std::string out = R"({"live":true,"sim":"xp","t":)";
    out += std::to_string(fix.t);
    out += R"(,"lat":)" + json_number(fix.lat);
    out += R"(,"lon":)" + json_number(fix.lon);
    out += R"(,"alt":)" + json_number(fix.alt);
    out += R"(,"hdg":)" + json_number(fix.hdg);
    out += R"(,"gs":)" + json_number(fix.gs);
    out += R"(,"ias":)" + json_number(fix.ias);
    out += R"(,"vs":)" + json_number(fix.vs);
    out += R"(,"agl":)" + json_number(fix.agl);
    // The id goes in unescaped, so it must not contain quotes, backslashes or control characters.
    out += R"(,"relay":{"id":")" + fix.id;
    out += R"(","share":)";
    out += boolean(fix.share);
    out += R"(,"on":)";
    out += boolean(fix.on);
    out += "}}";
    return out;
}

}  // namespace corvane::localmap
