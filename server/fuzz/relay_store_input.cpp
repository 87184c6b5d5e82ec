// Feeds arbitrary bytes to what the relay reads for its stores and cached answers: the first byte
// picks the reader (an If-None-Match field; the livery ledger file). Besides not crashing: a
// field names the tag only when it holds it or "*", and a ledger holds only the pictures in the
// folder, and an account within its share once it stores a new one.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "stores/core_helpers.h"
#include "http/etag.h"
#include "stores/livery_ledger.h"
#include "stores/livery_store.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    using namespace corvane::relay;
    switch (data[0] % 2) {
    case 0: {
        const std::string tag = entity_tag("listing");
        if (etag_listed(text, tag)) {
            check(text.find(tag.substr(1, tag.size() - 2)) != std::string_view::npos || text.find('*') != std::string_view::npos);
        }
        break;
    }
    case 1: {
        const StoredPicture pictures[] = {{livery_hash(as_bytes("a")), 100}, {livery_hash(as_bytes("b")), 200}};
        LiveryLimits limits;
        limits.account_pictures = 1;
        LiveryLedger ledger = LiveryLedger::parse(text, pictures, limits);
        check(ledger.pictures() == 2 && ledger.bytes() == 300);
        const std::string account = "0123456789abcdef";
        auto admission = ledger.admit(account, livery_hash(as_bytes("c")), 100, 0, 1ull << 40);
        if (admission.ok()) {
            ledger.commit(*admission);
            check(ledger.held_by(account).size() == 1);
        }
        break;
    }
    }
    return 0;
}
