/*
 * Computes the accept value that answers a WebSocket upgrade, and checks the form of the client's
 * key.
 */
#include "http/websocket_handshake.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace corvane::relay {

std::string websocket_accept(std::string_view client_key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const std::string text = std::string(client_key) + std::string(guid);
    unsigned char digest[20];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len != sizeof digest) {
        throw std::runtime_error("SHA-1 unavailable");
    }
    // 20 digest bytes encode to 28 characters, and EVP_EncodeBlock adds a terminator that n does
    // not count: 29 of the 32 bytes.
    unsigned char out[32] = {};
    const int n = EVP_EncodeBlock(out, digest, static_cast<int>(sizeof digest));
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool valid_websocket_key(std::string_view key) {
    auto b64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    // 16 bytes encode to 22 characters and two equals signs. The size is tested first, as
    // substr(22) throws on shorter text.
    return key.size() == 24 && key.substr(22) == "==" && std::all_of(key.begin(), key.begin() + 22, b64);
}

}  // namespace corvane::relay
