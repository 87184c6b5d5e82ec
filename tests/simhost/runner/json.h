#pragma once

// One JSON object per line, built as text with its keys in the order added. Numbers never
// depend on the locale; text is repaired to valid UTF-8 and escaped.

#include <string>
#include <string_view>
#include <vector>

namespace simhost {

std::string json_string(std::string_view text);
std::string json_number(double value);  // shortest round-trip form; null when not finite
std::string json_number(float value);

class JsonObject {
public:
    JsonObject() = default;
    // Every output line starts with its type and its time.
    JsonObject(std::string_view type, double t) { str("type", type).num("t", t); }

    JsonObject& str(std::string_view key, std::string_view value);
    JsonObject& num(std::string_view key, double value);
    JsonObject& num(std::string_view key, float value);  // in the float's own shortest form
    JsonObject& integer(std::string_view key, long long value);
    JsonObject& boolean(std::string_view key, bool value);
    JsonObject& raw(std::string_view key, std::string_view json);  // an already built value
    JsonObject& nums(std::string_view key, const std::vector<double>& values);

    std::string text() const { return "{" + body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_;
};

// Joins already built JSON values into an array.
std::string json_array(const std::vector<std::string>& values);

}  // namespace simhost
