#pragma once

// Text rules for matching aircraft by name: Unicode-aware lower case and the words of a folder path.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace corvane::models {

// Decodes the code point at text[i] and moves i past it. The text must be valid UTF-8.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Lower case of ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters; every other code
// point is kept. Invalid UTF-8 is replaced first, so the result is always valid UTF-8.
std::string lower_text(std::string_view text);

// Whether a code point belongs to a word: ASCII letters and digits, and every other code point
// that is not white space, a control, punctuation or a symbol from the common Unicode blocks.
bool is_word_char(char32_t cp);

// Unicode white space (ASCII and the separators of the Zs/Zl/Zp classes).
bool is_space_char(char32_t cp);

// The lower-case words of a text: maximal runs of word characters, duplicates collapsed.
// "Aircraft/Laminar Research/Cessna 172SP" gives aircraft, laminar, research, cessna, 172sp.
std::set<std::string> word_set(std::string_view text);

}  // namespace corvane::models
