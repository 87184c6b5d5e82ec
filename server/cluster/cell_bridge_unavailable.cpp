// The relay built without hiredis: a node stands alone, and --redis says why it cannot work.

#include "cluster/cell_bridge.h"

namespace corvane::relay {

Result<std::unique_ptr<CellBridge>> CellBridge::start(const std::string&, const RedisLogin&, std::uint64_t, std::size_t,
                                                     Handlers) {
    return fail("--redis: this relay was built without hiredis (Debian: libhiredis-dev)");
}

CellBridge::~CellBridge() = default;
void CellBridge::publish(const std::string&, std::span<const std::uint8_t>) {}
void CellBridge::listen(std::set<std::string>) {}
void CellBridge::run(const std::string&, std::vector<RedisCommand>, OnAnswers) {}
RedisStats CellBridge::stats() const { return {}; }

}  // namespace corvane::relay
