#include "base/text.h"

#ifdef __APPLE__
#include <xlocale.h>
#endif
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace corvane {
namespace {

// U+FFFD in UTF-8: three bytes, so a repaired text can be longer than its source.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at bytes[i], or 0 when it is not one.
std::size_t sequence_length(std::string_view bytes, std::size_t i) {
    // Reads without a bounds check: b(1) and beyond may be used only after the length test below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out, since they could only begin overlong forms of ASCII; they end in
    // the last branch, like stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Must come before b(1) is read; a sequence cut off by the end of the text counts as
    // malformed.
    if (i + len > bytes.size()) return 0;
    // E0 80 80 fails here because 80 is below A0, and ED A0 80 (U+D800) because A0 is above 9F.
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (!is_continuation(b(k))) return 0;
    }
    return len;
}

// Copy of the bytes where each well-formed sequence that `keep` accepts stands as it is, and
// each other one, like each maximal invalid prefix, becomes one U+FFFD.
template <class Keep>
std::string rewrite_utf8(std::string_view bytes, Keep keep) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = sequence_length(bytes, i);
        if (len == 0) {
            out += replacement;
            // One replacement per maximal invalid prefix: skip the lead byte and any
            // continuation bytes that cannot start a sequence of their own.
            ++i;
            while (i < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[i]))) ++i;
            continue;
        }
        const std::string_view sequence = bytes.substr(i, len);
        // `keep` sees whole well-formed sequences only, so it may read sequence[0] unchecked.
        if (keep(sequence)) {
            out.append(sequence);
        } else {
            out += replacement;
        }
        i += len;
    }
    return out;
}

}  // namespace

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string repair_utf8(std::string_view bytes) {
    return rewrite_utf8(bytes, [](std::string_view) { return true; });
}

std::string printable_text(std::string_view bytes) {
    return rewrite_utf8(bytes, [](std::string_view sequence) {
        const auto lead = static_cast<unsigned char>(sequence[0]);
        const bool c0_or_del = sequence.size() == 1 && (lead < 0x20 || lead == 0x7F);
        // U+0080 to U+009F are stored as C2 80 to C2 9F; C2 A0, the no-break space, passes.
        const bool c1 = sequence.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(sequence[1]) < 0xA0;
        const bool line_separator = sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9";
        return !(c0_or_del || c1 || line_separator);
    });
}

// The result points into the caller's text and must not outlive it; text of white space alone
// gives an empty view.
std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view take_line(std::string_view& text) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string format_fixed(double value, int decimals) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // A number that needs more than 64 characters, such as 1e70 with two decimals, gives "?".
    if (result.ec != std::errc{}) return "?";
    return std::string(buffer, result.ptr);
}

std::optional<double> parse_double(std::string_view text) {
    // strtod in the "C" locale, through the system's own per-call locale.
#if defined(_WIN32)
    static const _locale_t c_locale = _create_locale(LC_ALL, "C");
    const auto strtod_c = [](const char* from, char** end) { return _strtod_l(from, end, c_locale); };
#else
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    const auto strtod_c = [](const char* from, char** end) { return strtod_l(from, end, c_locale); };
#endif
    if (text.empty() || c_locale == nullptr) return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise.
    const std::string copy(text);
    char* end = nullptr;
    const double value = strtod_c(copy.c_str(), &end);
    // The end test refuses text with a tail, such as "1.5x"; the finite test refuses "inf", "nan"
    // and overflow such as "1e999".
    if (end != copy.c_str() + copy.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace corvane
