#include "online/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>

#include "base/file_name.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "online/roots.h"
#include "online/tls_test_roots.h"
#include "online/url.h"

namespace corvane::online {
namespace {

constexpr std::size_t max_ca_file = 1 << 20;  // bytes of a relay's authorities file

// The relay's own authorities: its address, and the context that trusts them or why there is none.
struct RelayTrust {
    std::string host;  // lower case, without brackets
    std::uint16_t port = 0;
    SSL_CTX* context = nullptr;  // null when the file did not read
    std::string error;
};

std::mutex context_mutex;
SSL_CTX* shared_context = nullptr;  // guarded by context_mutex
std::string extra_roots_pem;        // guarded by context_mutex
std::optional<RelayTrust> relay_trust;  // guarded by context_mutex

std::string host_key(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return ascii_lower(host);
}

// The number of certificates in `pem`, or why it does not serve.
Result<int> count_certificates(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return fail("out of memory");
    ERR_clear_error();
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++count;
    }
    BIO_free(bio);
    // Reading ends with "no start line" after the last certificate; anything else is a broken one.
    const unsigned long last = ERR_peek_last_error();
    const bool clean_end = last == 0 || (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
    if (!clean_end) return fail("certificate " + std::to_string(count + 1) + " does not read: " + tls_error_text("bad PEM"));
    ERR_clear_error();
    if (count == 0) return fail("holds no PEM certificate");
    return count;
}

// The file's text, within the size bound. Read when settings are applied, in the flight loop: a
// pipe or a device under the name is refused, never waited on.
Result<std::string> read_ca_file(const std::filesystem::path& file) {
    // A folder: POSIX opens it and fails the read with this text; Windows would refuse to open
    // it with "Permission denied", which sends the pilot looking for the wrong fault.
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return fail(std::strerror(EISDIR));
    Result<std::string> text = read_regular_file(file, max_ca_file + 1);
    if (text && text.value().size() > max_ca_file) return fail("larger than " + std::to_string(max_ca_file) + " bytes");
    return text;
}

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


bool is_relay(std::string_view host, std::uint16_t port) {
    return relay_trust && relay_trust->port == port && relay_trust->host == host_key(host);
}

}  // namespace

Status relay_trust_status(std::string_view host, std::uint16_t port) {
    std::lock_guard lock(context_mutex);
    if (is_relay(host, port) && relay_trust->context == nullptr) return fail(relay_trust->error, ErrorKind::bad_setting);
    return {};
}

Result<SSL_CTX*> tls_client_context(std::string_view host, std::uint16_t port) {
    std::lock_guard lock(context_mutex);
    if (is_relay(host, port)) {
        if (relay_trust->context == nullptr) return fail(relay_trust->error, ErrorKind::bad_setting);
        SSL_CTX_up_ref(relay_trust->context);
        return relay_trust->context;
    }
    if (shared_context == nullptr) {
        auto built = build_context(extra_roots_pem);
        if (!built) return built;
        shared_context = built.value();
    }
    SSL_CTX_up_ref(shared_context);
    return shared_context;
}

bool is_untrusted_chain(long verify_result) {
    switch (verify_result) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return true;
        default:
            return false;
    }
}

std::string untrusted_certificate_hint(std::string_view host, std::uint16_t port) {
    std::lock_guard lock(context_mutex);
    if (is_relay(host, port)) {
        return " - the relay_ca file in xp-corvane.ini does not hold the authority that signed this "
               "certificate: ask your group's admin for the right one";
    }
    return " - a group's relay with its own certificate authority needs relay_ca = (that authority's PEM "
           "file) in xp-corvane.ini, beside the relay line";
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

Status trust_relay_authorities(std::string_view relay_url, const std::filesystem::path& ca_file) {
    const auto url = parse_url(relay_url);
    std::optional<RelayTrust> trust;
    Status outcome;
    if (url && !ca_file.empty()) {
        trust.emplace();
        trust->host = host_key(url->host);
        trust->port = url->port;
        auto text = read_ca_file(ca_file);
        const Result<int> certificates = text ? count_certificates(text.value()) : Result<int>(text.failure());
        Result<SSL_CTX*> built = certificates ? Result<SSL_CTX*>(nullptr) : Result<SSL_CTX*>(certificates.failure());
        if (certificates) {
            std::lock_guard lock(context_mutex);
            built = build_context(extra_roots_pem + "\n" + text.value());
        }
        if (built) {
            trust->context = built.value();
        } else {
            trust->error = "relay_ca: " + printable_text(utf8_name(ca_file)) + ": " + built.error();
            outcome = fail(trust->error + " - no connection to " + printable_text(url->host));
        }
    }
    std::lock_guard lock(context_mutex);
    // Connections already open keep their own reference to the old context.
    if (relay_trust && relay_trust->context != nullptr) SSL_CTX_free(relay_trust->context);
    relay_trust = std::move(trust);
    return outcome;
}

void set_extra_roots_for_tests(std::string pem) {
    std::lock_guard lock(context_mutex);
    extra_roots_pem = std::move(pem);
    // Connections already open keep their own reference to the old context.
    if (shared_context != nullptr) SSL_CTX_free(shared_context);
    shared_context = nullptr;
}

}  // namespace corvane::online
