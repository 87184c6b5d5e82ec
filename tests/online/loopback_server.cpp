#include "loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log_queue.h"
#include "online/socket_bio.h"

extern char** environ;

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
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

void ServerConn::close_now() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool ServerConn::write(const std::string& text) { return write(bytes_of(text)); }

bool ServerConn::write(const Bytes& bytes) {
    if (fd_ < 0) return false;
    if (bytes.empty()) return true;
    if (ssl_ != nullptr) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == int(bytes.size());
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

long ServerConn::read_some(std::uint8_t* buf, std::size_t len) {
    if (!pending_.empty()) {
        std::size_t n = std::min(len, pending_.size());
        std::copy(pending_.begin(), pending_.begin() + static_cast<long>(n), buf);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
        return static_cast<long>(n);
    }
    // Every wait is bounded: a test server never keeps a test waiting long.
    const auto start = std::chrono::steady_clock::now();
    while (fd_ >= 0 && !stopping_.load() && seconds_since(start) < 10.0) {
        if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return SSL_read(ssl_, buf, static_cast<int>(len));
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, 20);
        if (r < 0) return 0;
        if (r == 0) continue;
        if (ssl_ != nullptr) {
            int n = SSL_read(ssl_, buf, static_cast<int>(len));
            if (n > 0) return n;
            int e = SSL_get_error(ssl_, n);
            if (e == SSL_ERROR_WANT_READ) continue;
            ERR_clear_error();
            return 0;
        }
        ssize_t n = ::recv(fd_, buf, len, 0);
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
        std::size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            pending_.insert(pending_.begin(), head.begin() + static_cast<long>(end + 4), head.end());
            head.resize(end + 4);
            return head;
        }
    }
}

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

std::optional<ServerConn::Frame> ServerConn::read_frame() {
    auto head = read_exact(2);
    if (!head) return std::nullopt;
    Frame f;
    f.fin = ((*head)[0] & 0x80) != 0;
    f.op = (*head)[0] & 0x0F;
    f.masked = ((*head)[1] & 0x80) != 0;
    std::uint64_t len = (*head)[1] & 0x7F;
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
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the system picks a free port
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    stopping_.store(true);
    acceptor_.join();
    for (auto& w : workers_) w.join();
    ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string LoopbackServer::url(const std::string& path) const {
    return (ctx_ != nullptr ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<double> LoopbackServer::accept_times() const {
    std::lock_guard lock(mutex_);
    return accept_times_;
}

void LoopbackServer::accept_loop() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        {
            std::lock_guard lock(mutex_);
            accept_times_.push_back(seconds_since(started_));
        }
        workers_.emplace_back([this, fd] {
            SSL* ssl = nullptr;
            if (ctx_ != nullptr) {
                // Our own socket BIO: a test client that hangs up must not end the test with SIGPIPE.
                ssl = SSL_new(ctx_);
                BIO* bio = online::new_socket_bio(fd);
                SSL_set_bio(ssl, bio, bio);
                timeval tv{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                if (SSL_accept(ssl) != 1) {
                    ERR_clear_error();
                    SSL_free(ssl);
                    ::close(fd);
                    return;
                }
            }
            ServerConn conn(fd, ssl, stopping_);
            handler_(conn);
        });
    }
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes server_frame(std::uint8_t op, const Bytes& payload, const std::uint8_t* mask) {
    Bytes f;
    f.push_back(static_cast<std::uint8_t>(0x80 | op));
    const std::uint8_t mbit = mask != nullptr ? 0x80 : 0;
    const std::size_t n = payload.size();
    if (n <= 125) {
        f.push_back(static_cast<std::uint8_t>(mbit | n));
    } else if (n <= 65535) {
        f.push_back(mbit | 126);
        f.push_back(static_cast<std::uint8_t>(n >> 8));
        f.push_back(static_cast<std::uint8_t>(n));
    } else {
        f.push_back(mbit | 127);
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> s));
    }
    if (mask != nullptr) f.insert(f.end(), mask, mask + 4);
    for (std::size_t i = 0; i < n; ++i)
        f.push_back(mask != nullptr ? static_cast<std::uint8_t>(payload[i] ^ mask[i % 4]) : payload[i]);
    return f;
}

Bytes server_frame(std::uint8_t op, const std::string& payload) { return server_frame(op, bytes_of(payload)); }

std::optional<std::string> ws_accept(ServerConn& conn, const std::string& status_line) {
    auto head = conn.read_head();
    if (!head) return std::nullopt;
    std::string answer = status_line + "\r\n";
    if (status_line.find(" 101") != std::string::npos)
        answer += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: unchecked\r\n";
    answer += "\r\n";
    conn.write(answer);
    return head;
}

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TestPki make_pki() {
    TestPki pki;
    char tmpl[] = "/tmp/corvane-pki-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        pki.error = "cannot make a temporary folder";
        return pki;
    }
    pki.dir = tmpl;
    const std::string d = pki.dir + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(d + "ip.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    std::ofstream(d + "wrong.ext") << "subjectAltName=DNS:wrong-name.test\nbasicConstraints=CA:FALSE\n";
    std::ofstream(d + "localhost.ext") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
    bool ok = run("openssl req -x509" + ec + " -days 2 -subj '/CN=Corvane Test Authority' -keyout " + d +
                  "ca.key -out " + d + "ca.pem -addext basicConstraints=critical,CA:TRUE -addext "
                  "keyUsage=critical,keyCertSign,cRLSign");
    for (const std::string name : {"ip", "wrong", "localhost"}) {
        ok = ok && run("openssl req" + ec + " -subj /CN=" + name + " -keyout " + d + name + ".key -out " + d + name +
                       ".csr");
        ok = ok && run("openssl x509 -req -days 2 -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                       "ca.key -CAcreateserial -extfile " + d + name + ".ext -out " + d + name + ".pem");
    }
    if (!ok) {
        pki.error = "the openssl tool could not make the test certificates";
        return pki;
    }
    pki.ca_pem = slurp(d + "ca.pem");
    pki.ip_server = {d + "ip.pem", d + "ip.key"};
    pki.wrong_name_server = {d + "wrong.pem", d + "wrong.key"};
    pki.localhost_server = {d + "localhost.pem", d + "localhost.key"};
    pki.ok = !pki.ca_pem.empty();
    return pki;
}

}  // namespace

const TestPki& test_pki() {
    static const TestPki pki = make_pki();
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            if (!pki.dir.empty()) std::filesystem::remove_all(pki.dir, ec);
        });
        return true;
    }();
    (void)cleanup;
    return pki;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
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
        if (::read(out_fd_, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

bool eventually(const std::function<bool()>& pred, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < seconds) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

std::vector<std::string> take_log() { return take_pending_log(); }

std::string python3() {
    const char* path = "/usr/bin/python3";
    if (::access(path, X_OK) != 0) return {};
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) return {};
    return path;
}

}  // namespace corvane::testing
