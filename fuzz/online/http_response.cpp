// Decoding of HTTP answers from the web service: any bytes must give a result or an error text;
// the bytes arriving in pieces give the same answer as all at once, and a body limit only ever
// turns an answer into "too large", never into another one.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "online/http.h"
#include "base/text.h"

namespace {

using corvane::Result;
using corvane::online::HttpResponse;
using corvane::online::ResponseReader;

Result<HttpResponse> in_pieces(std::string_view text, std::size_t piece, std::size_t limit) {
    ResponseReader reader(limit);
    while (!text.empty() && !reader.complete()) {
        const std::size_t n = std::min(piece, text.size());
        if (!reader.feed(text.substr(0, n))) break;
        text.remove_prefix(n);
    }
    return reader.finish();
}

bool same(const Result<HttpResponse>& a, const Result<HttpResponse>& b) {
    if (a.ok() != b.ok()) return false;
    if (!a.ok()) return a.error() == b.error() && a.kind() == b.kind();
    return a->status == b->status && a->body == b->body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the size of the pieces and the body limit.
    const std::size_t piece = data[0] % 32 + 1;
    const std::size_t limit = data[0] / 8;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto whole = corvane::online::parse_response(text);
    // The decoded body never exceeds the data it came from.
    if (whole.ok() && whole.value().body.size() > text.size()) __builtin_trap();
    if (!same(in_pieces(text, piece, SIZE_MAX), whole)) __builtin_trap();

    auto limited = in_pieces(text, piece, limit);
    if (limited.ok() && (!same(limited, whole) || limited->body.size() > limit)) __builtin_trap();
    if (!limited.ok() && limited.error() != "too large" && !same(limited, whole)) __builtin_trap();
    if (whole.ok() && whole->body.size() <= limit && !limited.ok()) __builtin_trap();

    corvane::online::header_value(corvane::ascii_lower(corvane::repair_utf8(text)), "content-length");
    return 0;
}
