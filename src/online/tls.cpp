#include "online/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "online/roots.h"
#include "online/tls_test_roots.h"

namespace corvane::online {
namespace {

std::mutex context_mutex;
SSL_CTX* shared_context = nullptr;  // guarded by context_mutex
std::string extra_roots_pem;        // guarded by context_mutex

Result<SSL_CTX*> build_context(const std::string& extra_pem) {
    // The simulator's process may hold its own OpenSSL settings file; ours is linked in and
    // configured here alone.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return fail(tls_error_text("cannot set up TLS"));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    // Only the built-in authorities, never the system's store.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const RootCert& root : builtin_roots()) {
        const unsigned char* p = root.der;
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(root.size));
        if (cert == nullptr) continue;
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    if (!extra_pem.empty()) {
        BIO* bio = BIO_new_mem_buf(extra_pem.data(), static_cast<int>(extra_pem.size()));
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        BIO_free(bio);
    }
    ERR_clear_error();
    return ctx;
}

}  // namespace

Result<SSL_CTX*> tls_client_context() {
    std::lock_guard lock(context_mutex);
    if (shared_context == nullptr) {
        auto built = build_context(extra_roots_pem);
        if (!built) return built;
        shared_context = built.value();
    }
    SSL_CTX_up_ref(shared_context);
    return shared_context;
}

std::string tls_error_text(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

void set_extra_roots_for_tests(std::string pem) {
    std::lock_guard lock(context_mutex);
    extra_roots_pem = std::move(pem);
    // Connections already open keep their own reference to the old context.
    if (shared_context != nullptr) SSL_CTX_free(shared_context);
    shared_context = nullptr;
}

}  // namespace corvane::online
