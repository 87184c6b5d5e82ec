#pragma once

// The server's half of the WebSocket opening handshake (RFC 6455 4.2). The framing both ends
// share is in proto/websocket.h.

#include <string>
#include <string_view>

namespace corvane::relay {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key (RFC 6455 4.2.2).
std::string websocket_accept(std::string_view client_key);
// Whether a Sec-WebSocket-Key is the Base64 form of 16 bytes (RFC 6455 4.1).
bool valid_websocket_key(std::string_view client_key);

}  // namespace corvane::relay
