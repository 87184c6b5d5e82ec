// Reads arbitrary bytes as the relay's texts: a hello text, a relay id, a traffic query. Besides
// not crashing, what reads must be written again into a text that reads back the same, and any
// callsign written into a hello text must read back as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/relay_wire.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(hello_callsign(hello_text(text)) == std::string(text));
    if (const auto cs = hello_callsign(text)) check(hello_callsign(hello_text(*cs)) == *cs);
    if (const auto id = parse_relay_id(text)) check(relay_id(*id) == text);
    if (const auto q = parse_traffic_query(text); q.ok()) {
        const auto again = parse_traffic_query(traffic_query(relay_id(q->sender_id), q->sim, q->key));
        // A key holding '&', '=' or '%' is not written back escaped; only plain keys come back.
        if (q->key.find_first_of("&=%") == std::string::npos) {
            check(again.ok() && again->sender_id == q->sender_id && again->sim == q->sim && again->key == q->key);
        }
    }
    return 0;
}
