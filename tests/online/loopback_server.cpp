#include "loopback_server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#if !defined(_WIN32)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/log_queue.h"
#include "base/socket_io.h"
#include "online/socket_bio.h"
#include "temp_folder.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace corvane::testing {

namespace {
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

ServerConn::ServerConn(int fd, SSL* ssl, const std::atomic<bool>& stopping)
    : fd_(fd), ssl_(ssl), stopping_(stopping) {}

ServerConn::~ServerConn() { close_now(); }

// Both members are reset, so a second call does nothing; the destructor relies on this after a
// handler has closed early. With fd_ at -1, later writes return false and read_some returns 0 once
// pending_ is used up.
void ServerConn::close_now() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) close_socket(fd_);
    fd_ = -1;
}

bool ServerConn::write(const std::string& text) { return write(bytes_of(text)); }

bool ServerConn::write(const Bytes& bytes) {
    if (fd_ < 0) return false;
    // Nothing to send counts as success, and SSL_write must not be called with a length of 0.
    if (bytes.empty()) return true;
    // Partial writes are not enabled on the context, so any result other than the full length is a
    // failure.
    if (ssl_ != nullptr) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == int(bytes.size());
    std::size_t done = 0;
    // A plain socket may take only part of the data, so the rest is offered again from where the
    // last send stopped.
    while (done < bytes.size()) {
        const IoCount n = send_bytes(fd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

long ServerConn::read_some(std::uint8_t* buf, std::size_t len) {
    // Bytes that read_head took past the end of the head come first, or the stream would be read
    // out of order.
    if (!pending_.empty()) {
        std::size_t n = std::min(len, pending_.size());
        std::copy(pending_.begin(), pending_.begin() + static_cast<long>(n), buf);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
        return static_cast<long>(n);
    }
    // Every wait is bounded: a test server never keeps a test waiting long.
    const auto start = std::chrono::steady_clock::now();
    // The 10 s limit is per call. A caller that loops, such as read_to_end, gets a fresh limit
    // after each piece of data, and a peer silent for 10 s looks like one that closed.
    while (fd_ >= 0 && !stopping_.load() && seconds_since(start) < 10.0) {
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling
        // first could wait for data that is already here.
        if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return SSL_read(ssl_, buf, static_cast<int>(len));
        PollItem p = poll_item(fd_, POLLIN);
        int r = poll_sockets(&p, 1, 20);
        if (r < 0) return 0;
        if (r == 0) continue;
        if (ssl_ != nullptr) {
            int n = SSL_read(ssl_, buf, static_cast<int>(len));
            if (n > 0) return n;
            int e = SSL_get_error(ssl_, n);
            // The socket had data but not yet a whole record of application data, so go back to
            // polling.
            if (e == SSL_ERROR_WANT_READ) continue;
            // OpenSSL's error queue belongs to the thread; an entry left there could confuse a
            // later SSL_get_error.
            ERR_clear_error();
            return 0;
        }
        const IoCount n = receive_bytes(fd_, buf, len);
        return n > 0 ? static_cast<long>(n) : 0;
    }
    return 0;
}

std::optional<std::string> ServerConn::read_head() {
    std::string head;
    std::uint8_t buf[4096];
    for (;;) {
        long n = read_some(buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        head.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        // Searches everything gathered so far, so a blank line split between two reads is still
        // found.
        std::size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            // A client may send its first frame right behind the request. Those bytes go back to
            // the front of pending_ for the next read, and the caller gets the head up to and
            // including the blank line.
            pending_.insert(pending_.begin(), head.begin() + static_cast<long>(end + 4), head.end());
            head.resize(end + 4);
            return head;
        }
    }
}

// For n = 0 the loop does not run and the result is an empty value without touching the socket,
// which is how a frame with no payload works. If the stream ends early, the bytes already read are
// discarded.
std::optional<Bytes> ServerConn::read_exact(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        long r = read_some(out.data() + got, n - got);
        if (r <= 0) return std::nullopt;
        got += static_cast<std::size_t>(r);
    }
    return out;
}

Bytes ServerConn::read_to_end() {
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        long n = read_some(buf, sizeof buf);
        if (n <= 0) return out;
        out.insert(out.end(), buf, buf + n);
    }
}

// Decodes the two fixed bytes, then the optional longer length, the optional mask key and the
// payload, in wire order. For example 0x82 0x85 is a final frame with op 2, masked, with 5 payload
// bytes. A stream that ends anywhere inside the frame gives nothing.
std::optional<ServerConn::Frame> ServerConn::read_frame() {
    auto head = read_exact(2);
    if (!head) return std::nullopt;
    Frame f;
    f.fin = ((*head)[0] & 0x80) != 0;
    f.op = (*head)[0] & 0x0F;
    f.masked = ((*head)[1] & 0x80) != 0;
    std::uint64_t len = (*head)[1] & 0x7F;
    // Lengths up to 125 sit in the second byte itself; 126 announces 2 more bytes and 127
    // announces 8, highest byte first. The bytes 0x01 0x2C give 1 << 8 | 44 = 300.
    if (len >= 126) {
        auto ext = read_exact(len == 126 ? 2 : 8);
        if (!ext) return std::nullopt;
        len = 0;
        for (std::uint8_t b : *ext) len = len << 8 | b;
    }
    std::uint8_t key[4] = {0, 0, 0, 0};
    if (f.masked) {
        auto k = read_exact(4);
        if (!k) return std::nullopt;
        std::copy(k->begin(), k->end(), key);
    }
    auto payload = read_exact(static_cast<std::size_t>(len));
    if (!payload) return std::nullopt;
    // Payload byte i is XORed with key byte i % 4, so byte 5 uses key[1].
    for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= key[i % 4];
    f.payload = std::move(*payload);
    return f;
}

LoopbackServer::LoopbackServer(Handler handler, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)), started_(std::chrono::steady_clock::now()) {
    if (tls) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM);
    }
    // The socket is already listening when the constructor returns, so a client may connect at
    // once, even before the acceptor thread first runs.
    listen_fd_ = open_socket(AF_INET, SOCK_STREAM, 0);
    reuse_listen_address(listen_fd_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the system picks a free port
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    // Reads the address back, because port 0 in the request has now been replaced by the real
    // port.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the thread uses the handler, the context and the listening socket without a
    // lock, so they must be complete by now.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    stopping_.store(true);
    // The acceptor is the one thread that adds to workers_, which has no lock. Once it has ended,
    // the list can no longer change under the loop below.
    acceptor_.join();
    // Waits for each handler to return. Reads give up when they notice the flag, but a handler
    // with a loop of its own must check stopping() or this join hangs. The context and handler
    // must outlive these threads.
    for (auto& w : workers_) w.join();
    close_socket(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

RefusingPort::RefusingPort() : fd_(open_socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin_port);
    }
}

RefusingPort::~RefusingPort() { close_socket(fd_); }

std::string LoopbackServer::url(const std::string& path) const {
    return (ctx_ != nullptr ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<double> LoopbackServer::accept_times() const {
    // The acceptor may be appending at this moment, so the caller gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return accept_times_;
}

void LoopbackServer::accept_loop() {
    while (!stopping_.load()) {
        PollItem p = poll_item(listen_fd_, POLLIN);
        // The 20 ms step lets the loop notice the stop flag, and accept is called only when a
        // connection is waiting.
        if (poll_sockets(&p, 1, 20) <= 0) continue;
        int fd = accept_socket(listen_fd_);
        if (fd < 0) continue;
        {
            // Recorded before the TLS handshake and the handler, so a connection that fails later
            // still counts.
            std::lock_guard lock(mutex_);
            accept_times_.push_back(seconds_since(started_));
        }
        // Each connection has its own thread, so a handler that stalls does not keep the next
        // client from being accepted.
        workers_.emplace_back([this, fd] {
            SSL* ssl = nullptr;
            if (ctx_ != nullptr) {
                // Our own socket BIO: a test client that hangs up must not end the test with SIGPIPE.
                ssl = SSL_new(ctx_);
                BIO* bio = online::new_socket_bio(fd);
                // The same BIO serves both directions; SSL_set_bio then takes over its one
                // reference, and SSL_free releases it.
                SSL_set_bio(ssl, bio, bio);
                // A client that never finishes the handshake holds it 5 s at most.
#if defined(_WIN32)
                set_int_option(fd, SOL_SOCKET, SO_RCVTIMEO, 5000);  // ms
#else
                // The option stays on the socket after the handshake, so it also limits later
                // blocking reads.
                timeval tv{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
                // No ServerConn owns the session and the socket yet, so both are released here by
                // hand.
                if (SSL_accept(ssl) != 1) {
                    ERR_clear_error();
                    SSL_free(ssl);
                    close_socket(fd);
                    return;
                }
            }
            // From here conn owns both. It is destroyed when the handler returns, so a handler
            // hangs up simply by returning.
            ServerConn conn(fd, ssl, stopping_);
            handler_(conn);
        });
    }
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Builds one complete frame with the final bit set, using the shortest length form that fits. A
// given mask must point to four bytes, which are written before the payload and XORed over it.
Bytes server_frame(std::uint8_t op, const Bytes& payload, const std::uint8_t* mask) {
    Bytes f;
    f.push_back(static_cast<std::uint8_t>(0x80 | op));
    const std::uint8_t mbit = mask != nullptr ? 0x80 : 0;
    const std::size_t n = payload.size();
    if (n <= 125) {
        f.push_back(static_cast<std::uint8_t>(mbit | n));
    } else if (n <= 65535) {
        // A payload of 300 bytes gives 126, then 0x01 and 0x2C.
        f.push_back(mbit | 126);
        f.push_back(static_cast<std::uint8_t>(n >> 8));
        f.push_back(static_cast<std::uint8_t>(n));
    } else {
        f.push_back(mbit | 127);
        // Eight bytes, highest first: 65536 gives five zeros, then 0x01, 0x00, 0x00.
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> s));
    }
    if (mask != nullptr) f.insert(f.end(), mask, mask + 4);
    for (std::size_t i = 0; i < n; ++i)
        f.push_back(mask != nullptr ? static_cast<std::uint8_t>(payload[i] ^ mask[i % 4]) : payload[i]);
    return f;
}

Bytes server_frame(std::uint8_t op, const std::string& payload) { return server_frame(op, bytes_of(payload)); }

// The returned head shows that a request came, not that the answer arrived, since the result of
// the write is not passed on. It is also returned for a refusal such as 401.
std::optional<std::string> ws_accept(ServerConn& conn, const std::string& status_line) {
    auto head = conn.read_head();
    if (!head) return std::nullopt;
    std::string answer = status_line + "\r\n";
    // Only a 101 status gets upgrade headers. The accept value is a fixed word not computed from
    // the request's key, so a client that verifies it would reject this server.
    if (status_line.find(" 101") != std::string::npos)
        answer += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: unchecked\r\n";
    answer += "\r\n";
    conn.write(answer);
    return head;
}

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool add_extension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    // X509_add_ext stores a copy, at the end because of -1, so the extension made here must still
    // be freed.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key` valid for two days, signed by the issuer, or by itself as the authority
// when there is none; a server's names its one subject alternative name.
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      const char* alt_name) {
    // Gives each certificate its own serial number: 1 for the authority, then 2, 3 and 4 for the
    // servers. There is no lock because make_pki, the one caller, runs once.
    static long serial = 1;
    Cert cert(X509_new());
    X509* x = cert.get();
    // Version value 2 means X.509 v3, which extensions need. Validity starts an hour in the past
    // to allow for clock differences. The subject is set before the issuer, because a self-signed
    // certificate copies its own subject name.
    bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial++) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400) != nullptr && X509_set_pubkey(x, key) == 1 &&
              X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1 &&
              X509_set_issuer_name(x, X509_get_subject_name(issuer != nullptr ? issuer : x)) == 1;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Key identifiers are worked out from these two certificates, so the public key must already
    // be set, and the issuer must already carry its own identifier.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    ok = ok && add_extension(x, ctx, NID_subject_key_identifier, "hash");
    if (issuer == nullptr) {
        ok = ok && add_extension(x, ctx, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(x, ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_extension(x, ctx, NID_basic_constraints, "CA:FALSE") &&
             add_extension(x, ctx, NID_authority_key_identifier, "keyid:always") &&
             add_extension(x, ctx, NID_subject_alt_name, alt_name);
    }
    // The signature covers all fields and extensions, so it comes last. X509_sign returns the
    // signature's size, hence > 0.
    ok = ok && X509_sign(x, issuer_key, EVP_sha256()) > 0;
    if (!ok) cert.reset();
    return cert;
}

// The callback must return 1 on success; otherwise the text stays empty, which write_text and
// make_pki treat as failure. The data pointer leads into the BIO's memory, so the text is copied
// before the BIO is freed.
std::string pem_of(const std::function<int(BIO*)>& write) {
    BIO* bio = BIO_new(BIO_s_mem());
    std::string text;
    if (write(bio) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        text.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
    return text;
}

bool write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return !text.empty() && out.good();
}

// The authority and its server certificates (P-256 keys), as PEM files in a temporary folder that
// goes when the process ends.
TestPki make_pki() {
    TestPki pki;
    // Static, so the files outlive this call; servers load them by path later.
    static const TempFolder folder("corvane-pki");
    if (folder.path().empty()) {
        pki.error = "cannot make a temporary folder";
        return pki;
    }
    pki.dir = folder.path().string();
    const Key ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // With no issuer the authority signs itself with its own key.
    const Cert ca = ca_key ? make_certificate(ca_key.get(), "Corvane Test Authority", nullptr, ca_key.get(), nullptr)
                           : Cert();
    bool ok = ca != nullptr;
    if (ok) pki.ca_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    // The alternative name is what a client compares with the host it dialled; the short name
    // serves as common name and file name.
    struct Server {
        const char* name;
        const char* alt_name;
        TlsFiles* files;
    } servers[] = {{"ip", "IP:127.0.0.1", &pki.ip_server},
                   {"wrong", "DNS:wrong-name.test", &pki.wrong_name_server},
                   {"localhost", "DNS:localhost", &pki.localhost_server}};
    for (const Server& server : servers) {
        if (!ok) break;
        const Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        const Cert cert = key ? make_certificate(key.get(), server.name, ca.get(), ca_key.get(), server.alt_name)
                              : Cert();
        const std::filesystem::path cert_file = folder.path() / (std::string(server.name) + ".pem");
        const std::filesystem::path key_file = folder.path() / (std::string(server.name) + ".key");
        ok = cert != nullptr &&
             write_text(cert_file, pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); })) &&
             write_text(key_file, pem_of([&](BIO* b) {
                            // No cipher is given, so the key is stored unencrypted and the server
                            // can load it without a passphrase.
                            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                        }));
        *server.files = {cert_file.string(), key_file.string()};
    }
    if (!ok) {
        ERR_clear_error();
        pki.error = "OpenSSL could not make the test certificates";
        return pki;
    }
    pki.ok = !pki.ca_pem.empty();
    return pki;
}

}  // namespace

const TestPki& test_pki() {
    // Made on the first call, once even if several threads ask together. A failure is kept too, so
    // callers must check ok.
    static const TestPki pki = make_pki();
    return pki;
}

#if !defined(_WIN32)
// Starts the program with its stdout connected to a pipe. argv must hold at least the program's
// path, which posix_spawn does not look up in PATH. On failure pid_ stays -1 and first_line gives
// nothing.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The child needs no read end. The parent closes its write end below, or it would never see
    // end of file when the child exits.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_fd_ = fds[0];
}

// SIGTERM asks the child to end and waitpid then reaps it, so a child that ignores the signal
// would block here.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> ChildProcess::first_line(double seconds) {
    if (pid_ <= 0) return std::nullopt;
    std::string line;
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < seconds) {
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char c;
        // Reads one byte at a time so that output after the first newline stays in the pipe. If
        // the stream ends before a newline, the partial line is dropped.
        if (::read(out_fd_, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

#endif

bool eventually(const std::function<bool()>& pred, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < seconds) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last try after the deadline, so pred() runs at least once even for 0 seconds. It can run
    // many times, so it must bear repetition.
    return pred();
}

std::vector<std::string> take_log() { return take_pending_log(); }

#if !defined(_WIN32)
std::string python3() {
    const char* path = "/usr/bin/python3";
    if (::access(path, X_OK) != 0) return {};
    // The interpreter alone is not enough: a trial import has to exit with 0 before the path is
    // returned.
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) return {};
    return path;
}
#endif

}  // namespace corvane::testing
