// Decoding of HTTP answers from the web service: any bytes must give a result or an error text.
#include <cstdint>
#include <string_view>

#include "online/http.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = corvane::online::parse_response(text);
    // The decoded body never exceeds the data it came from.
    if (r.ok() && r.value().body.size() > size) __builtin_trap();
    corvane::online::header_value(corvane::ascii_lower(corvane::repair_utf8(text)), "content-length");
    return 0;
}
