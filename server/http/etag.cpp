/*
 * Builds a quoted hash tag from content, and looks for such a tag in an If-None-Match value in one
 * pass from left to right that copies nothing.
 */
#include "http/etag.h"

#include <cstdint>
#include <cstdio>

namespace corvane::relay {
namespace {

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// etagc (RFC 9110 8.8.3): %x21 / %x23-7E / obs-text.
bool is_etagc(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0x21 || (u >= 0x23 && u != 0x7f);
}

}  // namespace

std::string entity_tag(std::string_view content) {
    // FNV-1a, 64 bits: a tag only has to tell versions of one answer apart.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : content) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    char out[24];
    // Two quotes, 16 digits and the terminator take 19 bytes, so nothing is cut off; the zero
    // padding keeps the length fixed.
    std::snprintf(out, sizeof out, "\"%016llx\"", static_cast<unsigned long long>(h));
    return out;
}

bool etag_listed(std::string_view field, std::string_view tag) {
    std::size_t at = 0;
    auto skip_ows = [&] {
        while (at < field.size() && is_ows(field[at])) ++at;
    };
    skip_ows();
    std::size_t end = field.size();
    while (end > at && is_ows(field[end - 1])) --end;
    // Only a star on its own matches; one inside a list fails the quote check below.
    if (field.substr(at, end - at) == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    // A match does not end the scan, because a malformed element further on still makes the whole
    // value name nothing: "x", y returns false even when "x" is the tag.
    bool listed = false;
    // #entity-tag: elements separated by commas, empty ones allowed.
    while (at < field.size()) {
        skip_ows();
        if (at < field.size() && field[at] == ',') {
            ++at;
            continue;
        }
        if (at >= field.size()) break;
        if (field.substr(at, 2) == "W/") at += 2;
        if (at >= field.size() || field[at] != '"') return false;
        const std::size_t open = at++;
        while (at < field.size() && field[at] != '"') {
            if (!is_etagc(field[at])) return false;
            ++at;
        }
        if (at >= field.size()) return false;
        ++at;
        listed = listed || field.substr(open, at - open) == tag;
        skip_ows();
        if (at < field.size() && field[at] != ',') return false;
    }
    return listed;
}

}  // namespace corvane::relay
