/*
 * Supplies the error text expected for a taken port on each platform.
 */
#include "socket_texts.h"

#include "base/socket_io.h"

namespace corvane::testing {

std::string address_in_use_text() {
#if defined(_WIN32)
    return socket_error_text(WSAEADDRINUSE);
#else
    return "Address already in use";
#endif
}

}  // namespace corvane::testing
