// Requests to the local map server: any bytes, in any pieces, must give an answer or a refusal,
// and whatever is handed to the flight loop is valid UTF-8 within its bounds.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "localmap/map_http.h"
#include "base/text.h"

namespace {

bool valid_utf8(std::string_view text) { return corvane::repair_utf8(text) == text; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::localmap;
    if (size == 0) return 0;
    // The first byte picks the size of the pieces the bytes arrive in.
    const std::size_t piece = data[0] % 16 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    HeadParser parser;
    HeadParser::Step step = HeadParser::Step::more;
    while (step == HeadParser::Step::more && !bytes.empty()) {
        step = parser.feed(bytes.substr(0, piece));
        bytes.remove_prefix(std::min(piece, bytes.size()));
    }
    if (step == HeadParser::Step::more) step = (data[0] & 0x80) ? parser.end_of_stream() : parser.timed_out();
    if (step != HeadParser::Step::done) return 0;

    const RequestHead& head = parser.head();
    if (!valid_utf8(head.method) || !valid_utf8(head.path) || !valid_utf8(head.query)) __builtin_trap();
    if (head.path.size() + head.query.size() > max_line) __builtin_trap();
    const Route r = route(head);
    if (r == Route::config && !(head.origin && origin_allowed(*head.origin))) __builtin_trap();
    const MapRequest request = map_request(head.query);
    if (request.key) {
        if (!valid_utf8(*request.key)) __builtin_trap();
        const std::string kept = key_candidate(*request.key);
        if (kept.size() > 24) __builtin_trap();
        for (char c : kept) {
            if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) __builtin_trap();
        }
    }
    return 0;
}
