// Requests to the local map server: any bytes, in any pieces, must give an answer or a refusal,
// whatever is handed to the flight loop is valid UTF-8 within its bounds, only allowed pages may
// hand over, only requests naming this server are answered, and nothing of the request can
// break the answer's header lines.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
    if (head.path.size() + head.query.size() + head.method.size() > max_head) __builtin_trap();
    const std::vector<std::string> listed = {"https://group.example"};
    const Decision d = decide(head, 49080, listed);
    if (d.route == Route::config && origin_access(head.origin, listed) != Access::full) __builtin_trap();
    if (d.route != Route::misdirected && !host_allowed(head, 49080)) __builtin_trap();
    // The CORS lines are whole header lines: no line break but their own, no other control byte.
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < d.cors.size(); ++i) {
        const auto c = static_cast<unsigned char>(d.cors[i]);
        if (c == '\n') {
            if (i == 0 || d.cors[i - 1] != '\r' || i - line_start < 2) __builtin_trap();
            line_start = i + 1;
        } else if (c < 0x20 && !(c == '\r' && i + 1 < d.cors.size() && d.cors[i + 1] == '\n')) {
            __builtin_trap();
        }
    }
    if (line_start != d.cors.size()) __builtin_trap();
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
