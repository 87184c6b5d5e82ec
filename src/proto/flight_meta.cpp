/*
 * Writes a flight's details as one small JSON object and reads such a text back. For writing,
 * meta_text joins the escaped callsign, ready-made pairs in the form json_pair gives them, and the
 * optional landing and training parts. For reading, parse_meta moves a single JsonReader through
 * the text and hands the same reader to read_landing, so both share its position and its failure
 * flag. Once that flag is set it stays set: take returns false, the loops end, and the closing
 * checks turn the whole result into none. Unknown keys are skipped, so a text with more members
 * than these still reads.
 */
#include "proto/flight_meta.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace corvane {
namespace {

// "-152", "3": a whole number of a finite value; anything else counts as 0.
std::string whole_number(float value) {
    // lround rounds halves away from zero, so -151.6 gives "-152" and 2.5 gives "3". JSON has no
    // NaN or infinity, so these must not reach the text.
    const long n = std::isfinite(value) ? std::lround(value) : 0;
    return std::to_string(n);
}

std::string two_decimals(float value) {
    // The largest float has 39 digits before the point; with sign, point and two decimals that is
    // 43 characters, so 64 hold any value and the conversion cannot run out of room. Unlike
    // printf, to_chars ignores the locale and so writes a point, as JSON needs.
    char buffer[64];
    const double v = std::isfinite(value) ? static_cast<double>(value) : 0.0;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

// A reader of the small JSON objects the map texts are: a cursor over the text that fails for
// good at the first thing it does not expect.
class JsonReader {
public:
    // Only a view is kept: the text must outlive the reader.
    explicit JsonReader(std::string_view text) : s_(text) {}

    bool ok() const { return ok_; }
    bool at_end() {
        space();
        // True only when nothing but white space is left, so text after the closing brace makes
        // the caller reject the whole.
        return ok_ && i_ == s_.size();
    }

    // Steps over `c` if it comes next. A miss is no failure, which lets callers probe for an
    // optional comma or an empty object; expect is the form for what must be there.
    bool take(char c) {
        space();
        if (ok_ && i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) ok_ = false;
    }
    char peek() {
        space();
        // The NUL at the end or after a failure matches none of the characters callers compare
        // with.
        return ok_ && i_ < s_.size() ? s_[i_] : '\0';
    }

    // A string (RFC 8259 7), decoded, cut at `limit` bytes.
    std::string string(std::size_t limit) {
        std::string out;
        expect('"');
        while (ok_) {
            if (i_ >= s_.size()) return fail_with(out);
            const char c = s_[i_++];
            if (c == '"') break;
            // The cast matters where char is signed: the bytes of UTF-8 characters would be
            // negative there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return fail_with(out);
            if (c != '\\') {
                // Beyond the limit bytes are still read but not kept, so the cursor ends after the
                // closing quote however long the string is. With a limit of 0 this skips a string.
                if (out.size() < limit) out += c;
                continue;
            }
            if (i_ >= s_.size()) return fail_with(out);
            const char e = s_[i_++];
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    // hex4 leaves the cursor after the four digits; the loop then goes on with the
                    // next character.
                    const auto code = hex4();
                    if (!code) return fail_with(out);
                    append_utf8(out, *code, limit);
                    continue;
                }
                default: return fail_with(out);
            }
            if (out.size() < limit) out += plain;
        }
        return out;
    }

    std::optional<double> number() {
        space();
        const std::size_t start = i_;
        while (i_ < s_.size() && (std::string_view("+-.eE").find(s_[i_]) != std::string_view::npos ||
                                  (s_[i_] >= '0' && s_[i_] <= '9')))
            ++i_;
        // The scan above only gathers characters a number may contain; whether they form one,
        // "1e5" but not "1-2", is left to parse_double.
        const std::optional<double> value = parse_double(s_.substr(start, i_ - start));
        if (!value) ok_ = false;
        return value;
    }

    // Skips any value; nesting is bounded so a hostile text cannot run the stack down.
    void skip_value(int depth = 0) {
        const char c = peek();
        if (c == '"') {
            string(0);
        } else if (c == '{' || c == '[') {
            // Callers in parse_meta start at depth 1, so seven containers within each other pass
            // and the eighth fails.
            if (depth >= 8) {
                ok_ = false;
                return;
            }
            const char close = c == '{' ? '}' : ']';
            take(c);
            if (take(close)) return;
            do {
                if (c == '{') {
                    string(0);
                    expect(':');
                }
                skip_value(depth + 1);
            } while (ok_ && take(','));
            expect(close);
        } else if (c == 't' || c == 'f' || c == 'n') {
            for (std::string_view word : {"true", "false", "null"}) {
                // Only the word itself is taken: in "truex" the x stays and fails at the caller's
                // next expect.
                if (s_.substr(i_).starts_with(word)) {
                    i_ += word.size();
                    return;
                }
            }
            ok_ = false;
        } else {
            number();
        }
    }

private:
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Gives back what was decoded so far, so a caller has to look at ok() before using the string.
    std::string fail_with(std::string& partial) {
        ok_ = false;
        return std::move(partial);
    }
    std::optional<unsigned> hex4() {
        if (s_.size() - i_ < 4) return std::nullopt;
        unsigned value = 0;
        const auto r = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, value, 16);
        // from_chars stops at the first character that is no hex digit: "12G4" would give 0x12
        // with the end after two characters, hence the check that all four were used.
        if (r.ec != std::errc() || r.ptr != s_.data() + i_ + 4) return std::nullopt;
        i_ += 4;
        return value;
    }
    // A \u escape; surrogate halves (which need a pair) become U+FFFD.
    static void append_utf8(std::string& out, unsigned code, std::size_t limit) {
        // Each half is replaced by itself, so a pair written as two escapes comes out as two
        // U+FFFD.
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
        std::string bytes;
        if (code < 0x80) {
            bytes += static_cast<char>(code);
        } else if (code < 0x800) {
            // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
            bytes += static_cast<char>(0xC0 | (code >> 6));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes += static_cast<char>(0xE0 | (code >> 12));
            bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (code & 0x3F));
        }
        // All bytes of the character or none, so the limit never leaves part of an escaped
        // character behind.
        if (out.size() + bytes.size() <= limit) out += bytes;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    bool ok_ = true;
};

// The length in bytes of the control character (U+0000-U+001F, U+007F-U+009F) that starts at
// `i` of UTF-8 `text`, or 0 when none does.
std::size_t control_length(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return 1;
    // U+0080-U+009F are the two bytes C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    // A byte 80 to 9F without C2 before it may belong to another character, as in C4 80 (U+0100),
    // and must stay.
    return 0;
}

// A decoded text without its control characters, which would ring, move the cursor or recolour
// a terminal showing a log or a listing.
std::string without_controls(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (const std::size_t n = control_length(text, i)) {
            // The loop's own step adds the last one: for C2 85, n is 2 and i moves on by two in
            // all.
            i += n - 1;
            continue;
        }
        out += static_cast<char>(c);
    }
    return out;
}

bool is_livery_hash(std::string_view text) {
    // Exactly 32 lower-case hex digits; upper case does not pass.
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<meta::Landing> read_landing(JsonReader& in) {
    meta::Landing landing;
    in.expect('{');
    if (in.take('}')) return landing;
    do {
        // A longer key is cut to 8 bytes, which still equals none of the short names below.
        const std::string key = in.string(8);
        in.expect(':');
        if (key == "vs" || key == "g" || key == "b") {
            const auto n = in.number();
            if (!n) return std::nullopt;
            if (key == "vs") landing.vs = static_cast<float>(std::clamp(*n, -1e6, 1e6));
            if (key == "g") landing.g = static_cast<float>(std::clamp(*n, -1e3, 1e3));
            // Clamped before the cast, since converting a double outside the target's range is
            // undefined: 300 bounces become 255. Fractions are dropped, so 2.7 counts as 2.
            if (key == "b") landing.bounces = static_cast<std::uint8_t>(std::clamp(*n, 0.0, 255.0));
        } else {
            in.skip_value(1);
        }
    } while (in.ok() && in.take(','));
    in.expect('}');
    if (!in.ok()) return std::nullopt;
    return landing;
}

// The escape of a character below U+0020.
void append_control_escape(std::string& out, unsigned char c) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default:
        out += "\\u00";
        out.push_back(hex_digits[c >> 4]);
        out.push_back(hex_digits[c & 15]);
    }
}

}  // namespace

std::string json_escape(std::string_view text, JsonControls controls) {
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // This mode keeps every character and escapes only what JSON demands, so U+007F to U+009F
        // pass unchanged; the other mode, below, drops all control characters.
        if (controls == JsonControls::escape) {
            if (c < 0x20) {
                append_control_escape(out, c);
            } else {
                if (c == '"' || c == '\\') out += '\\';
                out += static_cast<char>(c);
            }
            continue;
        }
        if (const std::size_t n = control_length(text, i)) {
            i += n - 1;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

std::string json_pair(std::string_view key, std::string_view value) {
    // No value, no member. Otherwise the pair starts with a comma, so it can only follow another
    // member; the key is written as it is and must need no escaping.
    if (value.empty()) return {};
    return ",\"" + std::string(key) + "\":\"" + json_escape(value) + "\"";
}

namespace meta {

std::string landing_part(const Landing& landing) {
    // A landing of -151.6, 1.3 and 1 bounce gives ,"ldg":{"vs":-152,"g":1.30,"b":1}.
    return ",\"ldg\":{\"vs\":" + whole_number(landing.vs) + ",\"g\":" + two_decimals(landing.g) +
           ",\"b\":" + std::to_string(landing.bounces) + "}";
}

std::string meta_text(std::string_view callsign, std::string_view fields, const std::optional<Landing>& landing,
                      bool training) {
    std::string text(meta_prefix);
    text += json_escape(callsign);
    text += '"';
    // Appended unescaped: `fields` must be empty or finished pairs, each with its leading comma.
    // The quote above closes the callsign's string, which the prefix has to leave open.
    text += fields;
    if (landing) text += landing_part(*landing);
    if (training) text += ",\"train\":1";
    text += '}';
    return text;
}

std::optional<FlightMeta> parse_meta(std::string_view text) {
    JsonReader in(text);
    FlightMeta out;
    bool is_meta = false;
    in.expect('{');
    if (!in.take('}')) {
        do {
            const std::string key = in.string(16);
            in.expect(':');
            if (!in.ok()) return std::nullopt;
            std::string* field = nullptr;
            // Twice the length of a hash, so one that is too long is not cut down to 32 digits and
            // then taken for a good one.
            std::size_t limit = 64;  // callsign, airports, hash
            if (key == "cs") field = &out.cs;
            if (key == "type") field = &out.type, limit = max_type;
            if (key == "model") field = &out.model, limit = max_model;
            if (key == "reg") field = &out.reg, limit = max_reg;
            if (key == "from") field = &out.from;
            if (key == "to") field = &out.to;
            if (key == "img") field = &out.img;
            if (key == "t") {
                // The mark may stand anywhere among the members, so it is only judged once the
                // object has been read.
                is_meta = in.peek() == '"' && in.string(8) == "meta";
            } else if (field != nullptr && in.peek() == '"') {
                *field = without_controls(in.string(limit));
            } else if (key == "ldg" && in.peek() == '{') {
                // A malformed landing object rejects the whole text, while an "ldg" that is no
                // object, such as null, is skipped and leaves the landing empty.
                out.ldg = read_landing(in);
                if (!out.ldg) return std::nullopt;
            } else if (key == "train" && in.peek() != '"' && in.peek() != '{') {
                const char c = in.peek();
                if (c == 't' || c == 'f' || c == 'n') {
                    // The first letter decides the value; skip_value then checks that the whole
                    // word is there.
                    out.train = c == 't';
                    in.skip_value(1);
                } else {
                    const auto n = in.number();
                    out.train = n && *n != 0;
                }
            } else {
                in.skip_value(1);
            }
        } while (in.ok() && in.take(','));
        in.expect('}');
    }
    if (!in.at_end() || !is_meta) return std::nullopt;
    // A bad hash costs only the image: the other fields are still returned.
    if (!is_livery_hash(out.img)) out.img.clear();
    return out;
}

}  // namespace meta
}  // namespace corvane
