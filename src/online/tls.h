#pragma once

// The process-wide TLS client settings: built-in roots, TLS 1.2 and 1.3, peer verification;
// and the authorities a group's own relay adds for its own address.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace corvane::online {

// A counted reference to the client context for a connection to `host` (without brackets) and
// `port` (the caller frees it with SSL_CTX_free): the shared one, built on first use, or the
// relay's own when trust_relay_authorities named that address. Fails with that call's error
// (ErrorKind::bad_setting) while the relay's file did not read, so nothing connects to the relay then.
Result<SSL_CTX*> tls_client_context(std::string_view host, std::uint16_t port);
// The same failure, without building anything: checked before connecting, so that nothing
// connects to the relay while its authorities file does not read.
Status relay_trust_status(std::string_view host, std::uint16_t port);

// Trusts the PEM certificates in `ca_file`, besides the built-in roots, for connections to the
// host and port of `relay_url` only, from the next connection on; an empty path (or an address
// that does not parse) trusts nothing more. A file that is missing, larger than 1 MiB or holds no
// certificate fails with a line naming it, and connections to that address fail with the same
// line until the next call.
Status trust_relay_authorities(std::string_view relay_url, const std::filesystem::path& ca_file);

// The certificate check failed because no trusted authority signed the chain (rather than a
// wrong name or an expired certificate): what a group's own relay needs relay_ca for.
bool is_untrusted_chain(long verify_result);

// What the pilot can do about a certificate that no trusted authority signed, for a connection
// to `host` (without brackets) and `port`: " - ..." to follow the TLS text.
std::string untrusted_certificate_hint(std::string_view host, std::uint16_t port);

// The text of the TLS library's oldest queued error, or `fallback`; clears the queue.
std::string tls_error_text(const char* fallback);

}  // namespace corvane::online
