// Settings text of any bytes: the parser must hold every field inside its limits, and the
// single-key writer must be stable when applied twice.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool key_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> notes;
    const corvane::Config c = corvane::Config::parse(text, &notes);
    check(c.rate >= 2.0f && c.rate <= 60.0f);
    check(c.delay >= 0.0f && c.delay <= 2.0f);
    check(c.key.size() <= 24);
    for (const char ch : c.key) check(key_char(ch));
    check(c.flight_number.size() <= 10);
    check(c.destination.empty() || c.destination.size() == 3 || c.destination.size() == 4);
    // A relay line that names no usable address leaves none at all, and says which line it was.
    check(c.relay.empty() == c.relay_problem.has_value());
    check(c.relay.empty() || c.relay.starts_with("ws://") || c.relay.starts_with("wss://"));
    for (const auto& note : notes) {
        check(note.starts_with("settings line "));
        for (const char ch : note) check(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
    }
    for (const auto& peer : c.peers) check(!peer.empty());
    check(c.peer_addrs().size() == c.peers.size());

    const std::string once = corvane::set_key_line(text, "key", "ORB-TEST-TEST-TEST");
    check(!once.empty() && once.back() == '\n');
    check(corvane::set_key_line(once, "key", "ORB-TEST-TEST-TEST") == once);
    return 0;
}
