#pragma once

// Small text helpers shared by every module; none of them depends on the locale.

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Whether the bytes are well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF, no sequence cut off at the end.
bool valid_utf8(std::string_view bytes);

// The value of a hexadecimal digit of either case, or -1.
int hex_value(char c);
// Whether c is one of 0-9 a-f.
bool is_lower_hex(char c);

// Copy of the bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Text from outside made safe to log or draw: invalid UTF-8, control characters (C0, DEL, C1)
// and the Unicode line and paragraph separators each become U+FFFD, so no line feed, carriage
// return or terminal escape from another program reaches a log line or the screen.
std::string printable_text(std::string_view bytes);

// The text with ASCII white space removed at both ends.
std::string_view trim(std::string_view text);

// The first line of `text`, without its line feed, taken off `text`: a loop of it reads every
// line of a file, the last one whether or not a line feed ends it.
std::string_view take_line(std::string_view& text);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// The whole text read as a finite number with "." as decimal mark, whatever the locale (the C++
// library of macOS has no floating-point from_chars); none for anything else.
std::optional<double> parse_double(std::string_view text);

// The number with a fixed count of decimals and a "." as decimal mark, whatever the locale.
std::string format_fixed(double value, int decimals);

}  // namespace corvane
