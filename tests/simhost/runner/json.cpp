/*
 * Builds JSON text piece by piece. JsonObject's adders write the key through key(), which also
 * places the comma, then append the value, and return the object so calls can be chained.
 * Duplicate keys are not detected, and raw() trusts its caller to pass complete JSON.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace simhost {

std::string json_string(std::string_view text) {
    // Repaired before escaping, so the loop can copy multi-byte characters through byte by byte.
    const std::string valid = corvane::repair_utf8(text);
    std::string out = "\"";
    for (char c : valid) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be
                // negative and be escaped as control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[32];
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // 32 are enough.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// Widening to double first would print 0.1f as 0.10000000149011612 instead of 0.1.
std::string json_number(float value) {
    if (!std::isfinite(value)) return "null";
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

void JsonObject::key(std::string_view k) {
    // An empty body means this is the first key, which takes no comma.
    if (!body_.empty()) body_ += ',';
    body_ += json_string(k);
    body_ += ':';
}

JsonObject& JsonObject::str(std::string_view k, std::string_view value) {
    key(k);
    body_ += json_string(value);
    return *this;
}

JsonObject& JsonObject::num(std::string_view k, double value) {
    key(k);
    body_ += json_number(value);
    return *this;
}

JsonObject& JsonObject::num(std::string_view k, float value) {
    key(k);
    body_ += json_number(value);
    return *this;
}

JsonObject& JsonObject::integer(std::string_view k, long long value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::boolean(std::string_view k, bool value) {
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::raw(std::string_view k, std::string_view json) {
    key(k);
    body_ += json;
    return *this;
}

JsonObject& JsonObject::nums(std::string_view k, const std::vector<double>& values) {
    std::vector<std::string> parts;
    for (double v : values) parts.push_back(json_number(v));
    return raw(k, json_array(parts));
}

std::string json_array(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k) out += ',';
        out += values[k];
    }
    return out + "]";
}

}  // namespace simhost
