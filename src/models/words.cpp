/*
 * Lower-cases text and splits it into words by code point, using built-in rules instead of the
 * locale. `lower_text` repairs its input, then decodes, maps and re-encodes one code point at a
 * time; `word_set` cuts the result at separators. The repair has to come first because the decoder
 * does not check what it reads. Nothing here keeps state between calls, and `lower_text` runs both
 * on the main thread and on the one that builds the aircraft index.
 */
#include "models/words.h"

#include <algorithm>
#include <iterator>

#include "base/text.h"

namespace corvane::models {

// The lead byte alone decides the length, from one to four bytes. Neither the continuation bytes
// nor the end of the text is checked, so `i` must stand on the first byte of a complete character.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // Goes through unsigned char because a signed char would turn bytes from 0x80 up into huge
    // values.
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
    const char32_t c = byte(i);
    if (c < 0x80) {
        i += 1;
        return c;
    }
    if (c < 0xE0) {
        // The bytes C3 89 give (3 << 6) | 9 = 0xC9.
        const char32_t cp = ((c & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        i += 2;
        return cp;
    }
    if (c < 0xF0) {
        // The bytes E2 80 93 give 0x2000 | 0 | 0x13 = 0x2013.
        const char32_t cp = ((c & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        i += 3;
        return cp;
    }
    const char32_t cp = ((c & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
                        (byte(i + 3) & 0x3F);
    i += 4;
    return cp;
}

namespace {

// The inverse of `next_code_point`, always in the shortest form: 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    const auto put = [&](char32_t b) { out.push_back(static_cast<char>(static_cast<unsigned char>(b))); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
}

// Maps one code point to one code point, so no letter expands into several.
char32_t lower_code_point(char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
    if (cp < 0xC0) return cp;
    // Latin-1
    if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 0x20;
    // Latin Extended-A: mostly upper/lower pairs, with the pairing shifting by one at 0x139 and 0x179.
    if (cp >= 0x100 && cp <= 0x17F) {
        // The pair rule below would turn this into 0x131, the dotless i.
        if (cp == 0x130) return 'i';
        // Its lower case lies back in Latin-1, outside the pairs.
        if (cp == 0x178) return 0xFF;
        // 0x100 gives 0x101, while 0x139 gives 0x13A. 0x138, 0x149 and 0x17F are in neither range
        // and stay as they are.
        const bool even_upper = cp <= 0x137 || (cp >= 0x14A && cp <= 0x177);
        const bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
        if (even_upper && cp % 2 == 0) return cp + 1;
        if (odd_upper && cp % 2 == 1) return cp + 1;
        return cp;
    }
    // Greek
    if (cp == 0x386) return 0x3AC;
    // The accented capitals do not share one distance to their lower case, hence the separate
    // cases: 0x388 gives 0x3AD, 0x38E gives 0x3CD.
    if (cp >= 0x388 && cp <= 0x38A) return cp + 0x25;
    if (cp == 0x38C) return 0x3CC;
    if (cp == 0x38E || cp == 0x38F) return cp + 0x3F;
    // The gap at 0x3A2 is a code point with no letter assigned.
    if ((cp >= 0x391 && cp <= 0x3A1) || (cp >= 0x3A3 && cp <= 0x3AB)) return cp + 0x20;
    // Cyrillic
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
    // This letter's partner is at the far end of the run, which is why the pairs between them
    // start on odd values.
    if (cp == 0x4C0) return 0x4CF;
    // Capitals are even here. The gap from 0x482 to 0x489 holds a sign and combining marks, which
    // have no case.
    if ((cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF) || (cp >= 0x4D0 && cp <= 0x52F)) {
        return cp % 2 == 0 ? cp + 1 : cp;
    }
    if (cp >= 0x4C1 && cp <= 0x4CE) return cp % 2 == 1 ? cp + 1 : cp;
    return cp;
}

// Both ends belong to the range.
struct Range {
    char32_t lo, hi;
};

// Non-ASCII code points that separate words: controls, white space, punctuation and symbols of the
// blocks where they are common. Everything else outside ASCII (letters, digits, marks, and code
// points this table does not know) counts as part of a word. Sorted, not overlapping.
constexpr Range separators[] = {
    {0x80, 0xA9},       {0xAB, 0xB1},       {0xB4, 0xB4},       {0xB6, 0xB8},       {0xBB, 0xBB},
    {0xBF, 0xBF},       {0xD7, 0xD7},       {0xF7, 0xF7},       {0x2C2, 0x2C5},     {0x2D2, 0x2DF},
    {0x2E5, 0x2EB},     {0x2ED, 0x2ED},     {0x2EF, 0x2FF},     {0x375, 0x375},     {0x37E, 0x37E},
    {0x384, 0x385},     {0x387, 0x387},     {0x482, 0x482},     {0x55A, 0x55F},     {0x589, 0x58A},
    {0x58D, 0x58F},     {0x5BE, 0x5BE},     {0x5C0, 0x5C0},     {0x5C3, 0x5C3},     {0x5C6, 0x5C6},
    {0x5F3, 0x5F4},     {0x600, 0x60F},     {0x61B, 0x61F},     {0x66A, 0x66D},     {0x6D4, 0x6D4},
    {0x6DD, 0x6DE},     {0x6E9, 0x6E9},     {0x964, 0x965},     {0x970, 0x970},     {0xE3F, 0xE3F},
    {0xE4F, 0xE4F},     {0xE5A, 0xE5B},     {0x1680, 0x1680},   {0x2000, 0x206F},   {0x207A, 0x207E},
    {0x208A, 0x208E},   {0x20A0, 0x2101},   {0x2103, 0x2106},   {0x2108, 0x2109},   {0x2114, 0x2114},
    {0x2116, 0x2118},   {0x211E, 0x2123},   {0x2125, 0x2125},   {0x2127, 0x2127},   {0x2129, 0x2129},
    {0x212E, 0x212E},   {0x213A, 0x213B},   {0x2140, 0x2144},   {0x214A, 0x214D},   {0x214F, 0x214F},
    {0x218A, 0x218B},   {0x2190, 0x245F},   {0x2500, 0x2BFF},   {0x2E00, 0x2E7F},   {0x3000, 0x3004},
    {0x3008, 0x3020},   {0x3030, 0x3030},   {0x3036, 0x3037},   {0x303D, 0x303F},   {0x30FB, 0x30FB},
    {0xE000, 0xF8FF},   {0xFD3E, 0xFD3F},   {0xFE00, 0xFE1F},   {0xFE30, 0xFE6F},   {0xFEFF, 0xFEFF},
    {0xFF00, 0xFF0F},   {0xFF1A, 0xFF20},   {0xFF3B, 0xFF40},   {0xFF5B, 0xFF65},   {0xFFE0, 0xFFFF},
    {0x1D000, 0x1D24F}, {0x1D300, 0x1D35F}, {0x1F000, 0x1FBFF}, {0xE0000, 0xE01EF}, {0xF0000, 0x10FFFF},
};

// Evaluated at compile time, so a range added in the wrong place or overlapping its neighbour
// stops the build. Ranges that merely touch are allowed.
constexpr bool sorted_and_disjoint() {
    for (std::size_t k = 0; k < std::size(separators); ++k) {
        if (separators[k].lo > separators[k].hi) return false;
        if (k > 0 && separators[k - 1].hi >= separators[k].lo) return false;
    }
    return true;
}
static_assert(sorted_and_disjoint(), "the separator table must be sorted for the binary search");

// Plain comparisons, because `std::isalnum` depends on the locale.
bool is_ascii_alnum(char32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

}  // namespace

std::string lower_text(std::string_view text) {
    const std::string valid = repair_utf8(text);
    std::string out;
    // Lower-casing never lengthens the repaired text: mapped letters keep their encoded length,
    // except 0x130, which shrinks from two bytes to one.
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) append_utf8(out, lower_code_point(next_code_point(valid, i)));
    return out;
}

// Narrower than the separators of `is_word_char`: the zero-width space 0x200B splits words but is
// not white space here.
bool is_space_char(char32_t cp) {
    return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_word_char(char32_t cp) {
    if (cp < 0x80) return is_ascii_alnum(cp);
    // Finds the first range that starts after `cp`; only the one before it can contain `cp`. For
    // 0xE9 that is {0xD7, 0xD7}, which ends too early, so it is a word character.
    const auto it = std::upper_bound(std::begin(separators), std::end(separators), cp,
                                     [](char32_t value, const Range& r) { return value < r.lo; });
    // The first test keeps `std::prev` from stepping in front of the table.
    return it == std::begin(separators) || cp > std::prev(it)->hi;
}

std::set<std::string> word_set(std::string_view text) {
    const std::string lower = lower_text(text);
    std::set<std::string> words;
    std::size_t start = 0;
    for (std::size_t i = 0; i < lower.size();) {
        const std::size_t at = i;
        if (!is_word_char(next_code_point(lower, i))) {
            // The test skips the empty run between neighbouring separators. "f-4/x" stores "f" at
            // the hyphen, "4" at the slash, and "x" after the loop.
            if (at > start) words.emplace(lower, start, at - start);
            // `i` is already past the separator, which may be several bytes long.
            start = i;
        }
    }
    // The last word has no separator behind it to store it.
    if (lower.size() > start) words.emplace(lower, start, lower.size() - start);
    return words;
}

}  // namespace corvane::models
