#include "xplm/host_api.h"

#include "base/dynamic_library.h"

namespace corvane {
namespace {

// Written once on the main thread before the host calls anything else, then only read.
const HostApi* bound_table = nullptr;

// Where the host's functions are: the process's global symbols, or on Windows the host's library.
void* global_symbol(const char* name) { return loaded_symbol(host_library, name); }

}  // namespace

bool bind_table(HostApi& table, SymbolLookup lookup) {
#define CORVANE_BIND(name, ret, params)                                         \
    if (void* address = lookup(#name)) {                                        \
        table.name = reinterpret_cast<ret(*) params>(address);                  \
    } else {                                                                    \
        return false;                                                           \
    }
    CORVANE_HOST_FUNCTIONS(CORVANE_BIND)
#undef CORVANE_BIND
    return true;
}

bool bind_host() {
    if (bound_table) return true;
    HostApi table{};
    if (!bind_table(table, global_symbol)) return false;
    bound_table = new HostApi(table);  // kept for the life of the process
    return true;
}

const HostApi& host_api() {
    if (!bound_table) throw InternalFault("XPLM not initialised");
    return *bound_table;
}

}  // namespace corvane
