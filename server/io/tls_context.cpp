/*
 * Builds a TLS server context from a certificate chain and key file and reads the certificate's
 * subject and end time from it. Both files are first opened plainly, so a missing file is reported
 * with the system's reason; the TLS library then parses them and compares key with certificate.
 * The first failing step ends the load with an error, and no half-made context is returned.
 */
#include "io/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/text.h"

namespace corvane::relay {
namespace {

namespace ssl = boost::asio::ssl;

// The TLS library's reason for the latest failure; clears its queue.
std::string tls_reason() {
    // The code must be read before the queue is cleared. Both an empty queue and a code without a
    // text end as "unknown error".
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "unknown error";
}

// Fails when the file cannot be opened, with the system's reason.
Status readable(const std::filesystem::path& file, const char* what) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return fail(std::string("cannot read the TLS ") + what + " " + file.string() + ": " + std::strerror(errno));
    std::fclose(f);
    return {};
}

}  // namespace

Result<ServerTls> load_server_tls(const std::filesystem::path& cert, const std::filesystem::path& key) {
    if (Status st = readable(cert, "certificate"); !st) return st.failure();
    if (Status st = readable(key, "key"); !st) return st.failure();
    ServerTls out;
    out.context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = out.context->native_handle();
    // Sets only the lower bound.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    out.context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::single_dh_use);
    // Errors left on this thread by earlier TLS work would otherwise be mistaken for the reason of
    // a failure below.
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
        return fail("the TLS certificate " + cert.string() + " does not read as a PEM certificate chain: " + tls_reason());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        return fail("the TLS key " + key.string() + " does not read as a PEM private key of that certificate: " +
                    tls_reason());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        return fail("the TLS key " + key.string() + " does not belong to the certificate " + cert.string());
    }
    // Borrowed from the context, so it must not be freed here; the name below is allocated by the
    // library and must be.
    X509* leaf = SSL_CTX_get0_certificate(ctx);
    if (char* name = leaf != nullptr ? X509_NAME_oneline(X509_get_subject_name(leaf), nullptr, 0) : nullptr) {
        out.subject = printable_text(name);
        OPENSSL_free(name);
    }
    std::tm end{};
    // The time is in UTC, hence timegm(): mktime() would be 3600 s off in a zone one hour away. If
    // it cannot be converted, not_after stays 0 and the load still succeeds.
    if (leaf != nullptr && ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &end) == 1) {
        out.not_after = static_cast<double>(timegm(&end));
        char text[40];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &end);
        out.not_after_text = text;
    }
    ERR_clear_error();
    return out;
}

}  // namespace corvane::relay
