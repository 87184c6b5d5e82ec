#pragma once

// The process-wide TLS client settings: built-in roots, TLS 1.2 and 1.3, peer verification.

#include <string>

#include "base/result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace corvane::online {

// A counted reference to the shared client context (the caller frees it with SSL_CTX_free),
// built on first use.
Result<SSL_CTX*> tls_client_context();

// The text of the TLS library's oldest queued error, or `fallback`; clears the queue.
std::string tls_error_text(const char* fallback);

}  // namespace corvane::online
