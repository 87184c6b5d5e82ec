#pragma once

// The server's TLS side: a context made from the certificate chain and key files, with what the
// log and /metrics tell of the certificate.

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace corvane::relay {

struct ServerTls {
    // Streams made from it hold their own reference to the TLS library's context, so a context
    // replaced by a reload stays alive for the connections that use it.
    std::shared_ptr<boost::asio::ssl::context> context;
    std::string subject;   // the certificate's subject, e.g. "CN=relay.example.org"
    double not_after = 0;  // s since 1970: when the certificate ends
    std::string not_after_text;  // the same, e.g. "2025-03-01 12:00:00 UTC"
};

// TLS 1.2 and 1.3 with the chain in `cert` and its key in `key`, both PEM. The error names the
// file that fails and why: unreadable, not PEM, or a key that does not belong to the certificate.
Result<ServerTls> load_server_tls(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace corvane::relay
