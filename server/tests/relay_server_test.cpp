// The relay over real sockets on loopback, spoken to by a Beast client.

#include "io/relay_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "routing/cells.h"
#include "proto/packet.h"
#include "cluster/redis_slot.h"

namespace corvane::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* key_a = "ORB-AAAA-AAAA-AAAA";
constexpr const char* key_b = "ORB-BBBB-BBBB-BBBB";
constexpr const char* key_c = "ORB-CCCC-CCCC-CCCC";

Bytes state_bytes(std::uint32_t id, std::uint32_t seq, double lat, double lon) {
    State s;
    s.id = id;
    s.seq = seq;
    s.lat = lat;
    s.lon = lon;
    s.gs = 60;
    s.vs = 0;
    return Packet{s}.encode();
}

std::string traffic(const std::string& key, std::uint32_t id, int sim = 1) {
    char rid[16];
    std::snprintf(rid, sizeof rid, "xpc%08x", id);
    return std::string("/api/traffic?id=") + rid + "&view=0&sim=" + std::to_string(sim) + "&key=" + key;
}

struct Message {
    bool binary = false;
    std::string data;
    std::optional<Packet> packet() const {
        return Packet::decode({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    }
};

// A WebSocket client driven by its own io_context, pumped only inside its calls so that every
// wait is bounded.
template <class Stream>
class BasicClient {
public:
    template <class... Args>
    explicit BasicClient(std::uint16_t port, Args&&... args) : port_(port), ws_(ioc_, std::forward<Args>(args)...) {}

    // The status of the answer to the upgrade request: 101 when open, -1 when nothing came.
    int open(const std::string& target) {
        beast::error_code ec;
        bool done = false;
        beast::get_lowest_layer(ws_).expires_after(5s);
        beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                                   [&](beast::error_code e) { ec = e, done = true; });
        if (!pump_until([&] { return done; }, 5s) || ec) return -1;
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            done = false;
            ws_.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e, done = true; });
            if (!pump_until([&] { return done; }, 5s) || ec) return -1;
        }
        websocket::response_type res;
        done = false;
        ws_.async_handshake(res, "127.0.0.1", target, [&](beast::error_code e) { ec = e, done = true; });
        if (!pump_until([&] { return done; }, 5s)) return -1;
        if (ec) return res.result_int() ? static_cast<int>(res.result_int()) : -1;
        beast::get_lowest_layer(ws_).expires_never();
        read_next();
        return 101;
    }

    void send_binary(const Bytes& b) { send(std::string(b.begin(), b.end()), true); }
    void send_text(const std::string& t) { send(t, false); }

    bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ioc_.restart();
            ioc_.run_one_for(5ms);
        }
        return true;
    }
    void pump(std::chrono::milliseconds t) {
        pump_until([] { return false; }, t);
    }
    bool wait_messages(std::size_t n, std::chrono::milliseconds timeout = 3s) {
        return pump_until([&] { return messages.size() >= n; }, timeout);
    }
    bool wait_closed(std::chrono::milliseconds timeout = 5s) {
        return pump_until([&] { return closed; }, timeout);
    }
    // Waits for a packet from a given sender that passes a test.
    std::optional<Packet> wait_packet(const std::function<bool(const Packet&)>& pred,
                                      std::chrono::milliseconds timeout = 3s) {
        std::size_t seen = 0;
        std::optional<Packet> found;
        pump_until(
            [&] {
                for (; seen < messages.size() && !found; ++seen) {
                    if (!messages[seen].binary) continue;
                    auto p = messages[seen].packet();
                    if (p && pred(*p)) found = p;
                }
                return found.has_value();
            },
            timeout);
        return found;
    }

    std::deque<Message> messages;
    bool closed = false;
    int close_code = 0;

private:
    void read_next() {
        ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                closed = true;
                close_code = ws_.reason().code;
                return;
            }
            messages.push_back({ws_.got_binary(), beast::buffers_to_string(buf_.data())});
            buf_.consume(buf_.size());
            read_next();
        });
    }

    void send(std::string data, bool binary) {
        out_ = std::move(data);
        ws_.binary(binary);
        bool done = false;
        ws_.async_write(asio::buffer(out_), [&](beast::error_code, std::size_t) { done = true; });
        ASSERT_TRUE(pump_until([&] { return done; }, 5s)) << "write did not finish";
    }

    std::uint16_t port_;
    asio::io_context ioc_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buf_;
    std::string out_;
};

using Client = BasicClient<beast::tcp_stream>;

struct HttpReply {
    int status = -1;
    std::string body;
    std::string content_type;
};

HttpReply http_call(std::uint16_t port, http::verb method, const std::string& target, std::string body = {},
                    const std::string& key = {}) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    beast::flat_buffer buf;
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "image/png");
    if (!key.empty()) req.set("X-ORB-Key", key);
    req.body() = std::move(body);
    if (method == http::verb::post) req.prepare_payload();
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    HttpReply out;
    stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, req, [&](beast::error_code, std::size_t) {
            // Read the answer even when the server cut the upload short.
            http::async_read(stream, buf, parser, [&](beast::error_code e, std::size_t) {
                if (e) return;
                out.status = static_cast<int>(parser.get().result_int());
                out.body = parser.get().body();
                out.content_type = std::string(parser.get()[http::field::content_type]);
            });
        });
    });
    ioc.run_for(10s);
    return out;
}

std::string png(std::size_t n, char fill = 'x') {
    std::string b(n, fill);
    const char sig[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    b.replace(0, std::min<std::size_t>(8, n), sig, std::min<std::size_t>(8, n));
    return b;
}

std::string hash_of(const std::string& b) {
    return livery_hash({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

// A client on a bare socket, for what a well-behaved WebSocket client cannot do: flood, stall,
// send broken frames, drip a request. Every wait is bounded by a deadline.
class RawClient {
public:
    // Connects; `rcvbuf` shrinks the receive buffer first (a client that reads slowly).
    explicit RawClient(std::uint16_t port, int rcvbuf = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Writes all bytes unless the connection fails or the deadline passes; false then.
    bool send_all(std::string_view bytes, std::chrono::milliseconds timeout = 2s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
        return true;
    }

    // Reads what arrives until `done(received)` holds, the peer ends the connection or the
    // deadline passes. True when done(received) holds or the peer ended it; false when time ran out.
    bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[16 * 1024];
        while (!done(received) && std::chrono::steady_clock::now() < deadline) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                received.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                return true;
            } else {
                pollfd p{fd_, POLLIN, 0};
                ::poll(&p, 1, 10);
            }
        }
        return done(received);
    }
    bool wait_ended(std::chrono::milliseconds timeout) {
        return read_until([](const std::string&) { return false; }, timeout);
    }

    // The WebSocket upgrade; true on a 101 answer, whose head is then taken off `received`.
    bool upgrade(const std::string& target) {
        const std::string req = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!send_all(req)) return false;
        read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 3s);
        const std::size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos || received.find(" 101 ") > end) return false;
        received.erase(0, end + 4);
        return true;
    }

    // The status of the first HTTP answer in `received`, or -1.
    int status() const {
        const std::size_t sp = received.find(' ');
        return received.starts_with("HTTP/1.") && sp != std::string::npos ? std::atoi(received.c_str() + sp + 1) : -1;
    }

    // The server's frames in `received` so far: (opcode, payload) each; an incomplete one stays.
    std::vector<std::pair<int, std::string>> frames() const {
        std::vector<std::pair<int, std::string>> out;
        std::size_t at = 0;
        while (received.size() - at >= 2) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(received.data() + at);
            std::size_t len = p[1] & 0x7f, head = 2;
            if (len == 126) {
                if (received.size() - at < 4) break;
                len = static_cast<std::size_t>(p[2] << 8 | p[3]);
                head = 4;
            } else if (len == 127) {
                break;  // the relay never sends that much at once in these tests
            }
            if (received.size() - at < head + len) break;
            out.emplace_back(p[0] & 0x0f, received.substr(at + head, len));
            at += head + len;
        }
        return out;
    }
    // The code of the close frame received, or -1.
    int close_code() const {
        for (const auto& [op, payload] : frames()) {
            if (op == 8 && payload.size() >= 2) {
                return static_cast<std::uint8_t>(payload[0]) << 8 | static_cast<std::uint8_t>(payload[1]);
            }
        }
        return -1;
    }

    bool connected() const { return connected_; }
    std::string received;

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A masked client frame.
std::string frame(std::uint8_t first, std::string_view payload) {
    std::string f(1, static_cast<char>(first));
    const std::size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    return f;
}

std::string http_get(const std::string& target, const std::string& extra_headers = "Host: 127.0.0.1\r\n") {
    return "GET " + target + " HTTP/1.1\r\n" + extra_headers + "\r\n";
}

class RelayServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/relay-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ / "keys.txt") << "# test accounts\n"
                                         << key_a << " Red \"Baron\" \\1\n"
                                         << key_b << " Blue\n"
                                         << key_c << " Green\n";
        std::filesystem::create_directories(dir_ / "data" / "plugin");
        limits_.refresh_s = 0.05;
    }

    void TearDown() override {
        server_.reset();
        std::filesystem::remove_all(dir_);
    }

    void start(bool tls = false) {
        ASSERT_NO_FATAL_FAILURE(launch(server_, tls));
        port_ = server_->port();
    }

    // A server with the fixture's keys, data (or `data`) and limits, serving on a thread of its own.
    void launch(std::unique_ptr<RelayServer>& server, bool tls = false, const std::string& redis = "",
                const std::filesystem::path& data = {}) {
        ServerOptions o;
        o.host = "127.0.0.1";
        o.port = 0;
        o.keys_file = dir_ / "keys.txt";
        o.data_dir = data.empty() ? dir_ / "data" : data;
        o.limits = limits_;
        o.quiet = true;
        o.redis = redis;
        o.redis_password = redis_password_;
        if (tls) {
            o.tls_cert = dir_ / "cert.pem";
            o.tls_key = dir_ / "key.pem";
        }
        auto keys = KeyTable::load(o.keys_file);
        ASSERT_TRUE(keys.ok()) << keys.error();
        auto created = RelayServer::create(o, std::move(keys.value()));
        ASSERT_TRUE(created.ok()) << created.error();
        server = std::move(created.value());
        server->start();
    }

    // Opens a pilot, sends its position and waits until the other pilot receives its states.
    void see_each_other(Client& a, std::uint32_t ida, Client& b, std::uint32_t idb) {
        std::uint32_t seq = 1;
        auto sees = [](Client& c, std::uint32_t from) {
            return c.wait_packet(
                [from](const Packet& p) {
                    const auto* s = std::get_if<State>(&p.body);
                    return s && s->id == from;
                },
                60ms);
        };
        bool ok_ab = false, ok_ba = false;
        for (int i = 0; i < 50 && !(ok_ab && ok_ba); ++i, ++seq) {
            a.send_binary(state_bytes(ida, seq, 47.0, 8.0));
            b.send_binary(state_bytes(idb, seq, 47.1, 8.1));
            ok_ab = ok_ab || sees(b, ida).has_value();
            ok_ba = ok_ba || sees(a, idb).has_value();
        }
        ASSERT_TRUE(ok_ab && ok_ba) << "the pilots never saw each other";
    }

    std::filesystem::path dir_;
    Limits limits_;
    std::string redis_password_;  // for launch()
    std::unique_ptr<RelayServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(RelayServerTest, RefusesBeforeTheUpgrade) {
    start();
    const std::pair<std::string, int> cases[] = {
        {traffic("ORB-NOPE-NOPE-NOPE", 1), 401},
        {"/api/traffic?id=xpc00000001&view=0&sim=1", 401},
        {traffic(std::string(key_a) + "X", 1), 401},
        {traffic(key_a, 1).replace(16, 3, "abc"), 400},  // id without "xpc"
        {"/api/other?id=xpc00000001&view=0&sim=1&key=" + std::string(key_a), 404},
    };
    for (const auto& [target, status] : cases) {
        Client c(port_);
        EXPECT_EQ(c.open(target), status) << target;
    }
    EXPECT_EQ(http_call(port_, http::verb::get, traffic(key_a, 1)).status, 426);
}

TEST_F(RelayServerTest, GreetsWithTheAccountsCallsign) {
    start();
    Client c(port_);
    ASSERT_EQ(c.open(traffic(key_a, 0x1234abcd)), 101);
    ASSERT_TRUE(c.wait_messages(1));
    EXPECT_FALSE(c.messages[0].binary);
    EXPECT_EQ(c.messages[0].data, R"({"t":"hello","cs":"Red \"Baron\" \\1"})");
}

TEST_F(RelayServerTest, ANewConnectionOfTheSameAccountReplacesTheOld) {
    start();
    Client first(port_), second(port_);
    ASSERT_EQ(first.open(traffic(key_b, 1)), 101);
    ASSERT_TRUE(first.wait_messages(1));
    ASSERT_EQ(second.open(traffic(key_b, 2)), 101);
    ASSERT_TRUE(first.wait_closed());
    ASSERT_EQ(first.messages.size(), 2u);
    EXPECT_EQ(first.messages[1].data, R"({"t":"err","code":"replaced"})");
    EXPECT_EQ(first.close_code, 4001);
    ASSERT_TRUE(second.wait_messages(1));
    EXPECT_EQ(second.messages[0].data, R"({"t":"hello","cs":"Blue"})");
    second.pump(50ms);
    EXPECT_FALSE(second.closed);
    // Another account may not take a sender id that is flying.
    Client thief(port_);
    EXPECT_EQ(thief.open(traffic(key_c, 2)), 409);
}

TEST_F(RelayServerTest, RelaysStatesHellosAndHits) {
    start();
    std::optional<Client> pilot_a(std::in_place, port_);
    Client& a = *pilot_a;
    Client b(port_);
    ASSERT_EQ(a.open(traffic(key_a, 0xa)), 101);
    ASSERT_EQ(b.open(traffic(key_b, 0xb)), 101);
    see_each_other(a, 0xa, b, 0xb);

    Hello hello;
    hello.id = 0xa;
    hello.cs = "RED1";
    a.send_binary(Packet{hello}.encode());
    auto got = b.wait_packet([](const Packet& p) { return std::holds_alternative<Hello>(p.body); });
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<Hello>(got->body).cs, "RED1");

    b.send_binary(Packet{Hit{1, 0xb, 0xa, 0, 3.5f}}.encode());
    auto hit = a.wait_packet([](const Packet& p) { return std::holds_alternative<Hit>(p.body); });
    ASSERT_TRUE(hit);
    EXPECT_EQ(std::get<Hit>(hit->body).shooter, 0xbu);

    // Texts are kept, not relayed; garbage is dropped; the connection stays.
    a.send_text("ping");
    a.send_text(R"({"t":"meta","cs":"RED1"})");
    a.send_binary(Bytes{'X', 'P', 'C', 'V', 9, 9});
    a.send_binary(state_bytes(0xa, 999, 47.0, 8.0));
    ASSERT_TRUE(b.wait_packet([](const Packet& p) {
        const auto* s = std::get_if<State>(&p.body);
        return s && s->seq == 999;
    }));
    for (const Message& m : b.messages) EXPECT_TRUE(m.binary || m.data.starts_with(R"({"t":"hello")")) << m.data;

    // A pilot that disconnects without a Bye is said goodbye to by the relay.
    a.send_binary(state_bytes(0xa, 1000, 47.0, 8.0));
    pilot_a.reset();
    auto bye = b.wait_packet([](const Packet& p) { return std::holds_alternative<Bye>(p.body); });
    ASSERT_TRUE(bye);
    EXPECT_EQ(std::get<Bye>(bye->body).id, 0xau);
}

#if CORVANE_HAVE_HIREDIS
// A local redis-server on a free port for the time of a test.
class RedisServer {
public:
    // `port` 0: a free one.
    // `extra`: more of redis-server's options.
    explicit RedisServer(std::uint16_t fixed_port = 0, const std::vector<std::string>& extra = {}) : port_(fixed_port) {
        if (port_ == 0) {
            asio::io_context ioc;
            tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            port_ = probe.local_endpoint().port();
        }
        const std::string port = std::to_string(port_);
        std::vector<std::string> args = {"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                         "--appendonly", "no", "--loglevel", "warning"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "redis-server", &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        // Ready once it accepts a connection.
        for (int i = 0; i < 100 && pid_ > 0 && !ready_; ++i) {
            asio::io_context ioc;
            tcp::socket s(ioc);
            beast::error_code ec;
            s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
            ready_ = !ec;
            if (!ready_) std::this_thread::sleep_for(50ms);
        }
    }
    ~RedisServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

// Two relay nodes that share one Redis: a pilot on each sees the other, and its leaving.
TEST_F(RelayServerTest, TwoNodesShareTheirPilotsThroughRedis) {
    RedisServer redis;
    ASSERT_TRUE(redis.ready()) << "redis-server did not start (scripts/setup.sh installs it)";
    std::unique_ptr<RelayServer> north, south;
    ASSERT_NO_FATAL_FAILURE(launch(north, false, redis.address()));
    ASSERT_NO_FATAL_FAILURE(launch(south, false, redis.address()));
    Client a(north->port());
    std::optional<Client> pilot_b(std::in_place, south->port());
    Client& b = *pilot_b;
    ASSERT_EQ(a.open(traffic(key_a, 0xa)), 101);
    ASSERT_EQ(b.open(traffic(key_b, 0xb)), 101);
    see_each_other(a, 0xa, b, 0xb);

    pilot_b.reset();
    const auto bye = a.wait_packet([](const Packet& p) { return std::holds_alternative<Bye>(p.body); });
    ASSERT_TRUE(bye) << "the other node's pilot left without a Bye reaching this one";
    EXPECT_EQ(std::get<Bye>(bye->body).id, 0xbu);
}

// A node whose Redis goes away says so on /healthz and in /metrics, and recovers when it is back.
TEST_F(RelayServerTest, ARedisOutageShowsOnHealthAndMetrics) {
    std::optional<RedisServer> redis(std::in_place);
    ASSERT_TRUE(redis->ready()) << "redis-server did not start (scripts/setup.sh installs it)";
    const std::uint16_t redis_port = redis->port();
    std::unique_ptr<RelayServer> node;
    ASSERT_NO_FATAL_FAILURE(launch(node, false, redis->address()));
    auto health_becomes = [&](int status) {
        for (int i = 0; i < 100; ++i) {
            if (http_call(node->port(), http::verb::get, "/healthz").status == status) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(health_becomes(200));
    redis.reset();
    ASSERT_TRUE(health_becomes(503));
    EXPECT_EQ(http_call(node->port(), http::verb::get, "/healthz").body, "redis unreachable\n");
    EXPECT_NE(http_call(node->port(), http::verb::get, "/metrics").body.find("\ncorvane_relay_redis_up{link=\"listen\"} 0\n"),
              std::string::npos);
    redis.emplace(redis_port);
    ASSERT_TRUE(redis->ready());
    ASSERT_TRUE(health_becomes(200)) << "the node did not connect again";
    EXPECT_NE(http_call(node->port(), http::verb::get, "/metrics").body.find("\ncorvane_relay_redis_reconnects_total 1\n"),
              std::string::npos);
}

// A Redis that asks for a password: a node logs in with the one it is given; with a wrong one it
// does not start, and says why without showing the password.
TEST_F(RelayServerTest, ANodeLogsInToARedisThatAsksForAPassword) {
    RedisServer redis(0, {"--requirepass", "pass word"});
    ASSERT_TRUE(redis.ready()) << "redis-server did not start (scripts/setup.sh installs it)";
    ServerOptions o;
    o.keys_file = dir_ / "keys.txt";
    o.data_dir = dir_ / "data";
    o.quiet = true;
    o.redis = redis.address();
    o.redis_password = "wrong word";
    auto keys = KeyTable::load(o.keys_file);
    ASSERT_TRUE(keys.ok()) << keys.error();
    const auto refused = RelayServer::create(o, std::move(keys.value()));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("AUTH refused"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("wrong word"), std::string::npos) << refused.error();

    redis_password_ = "pass word";
    std::unique_ptr<RelayServer> node;
    ASSERT_NO_FATAL_FAILURE(launch(node, false, redis.address()));
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        const std::string metrics = http_call(node->port(), http::verb::get, "/metrics").body;
        up = metrics.find("\ncorvane_relay_redis_up{link=\"listen\"} 1\n") != std::string::npos;
        if (!up) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(up) << "the listening connection did not log in";
}

// One command to a Redis server on loopback whose answer is a bulk string or a status ("OK");
// empty when none came within two seconds, or an error.
std::string redis_text(std::uint16_t port, const std::vector<std::string>& words) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = "*" + std::to_string(words.size()) + "\r\n";
    for (const std::string& w : words) request += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
    std::string in;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (;;) {
            const std::size_t eol = in.find("\r\n");
            if (eol != std::string::npos && (in[0] != '$' || in.size() >= eol + 2 + std::stoul(in.substr(1, eol - 1)))) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                in.clear();
                break;
            }
            in.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const std::size_t eol = in.find("\r\n");
    if (!in.empty() && in[0] == '+') return in.substr(1, eol - 1);
    if (in.empty() || in[0] != '$') return {};
    return in.substr(eol + 2, std::stoul(in.substr(1, eol - 1)));
}

// A Redis Cluster on loopback for the time of a test, made as an admin makes one: redis-server
// with cluster support, each in a folder of its own, joined by "redis-cli --cluster create".
class RedisCluster {
public:
    // `masters` masters with `replicas` replicas each; a master silent for a second is failed over
    // (by a replica however long ago it last heard its master: on a busy machine the first
    // synchronisation may not be through yet, and pub/sub needs no data).
    RedisCluster(const std::filesystem::path& dir, int masters, int replicas) {
        for (int i = 0; i < masters * (1 + replicas); ++i) {
            asio::io_context ioc;
            tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            const std::uint16_t port = probe.local_endpoint().port();
            probe.close();
            const auto folder = dir / ("redis-" + std::to_string(port));
            std::filesystem::create_directories(folder);
            const pid_t pid = spawn({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no", "--loglevel", "warning", "--dir", folder.string(),
                                     "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                                     "--cluster-node-timeout", "1000", "--cluster-replica-validity-factor", "0"});
            if (pid <= 0) return;
            servers_.push_back({port, pid});
        }
        for (const Server& s : servers_) {
            bool up = false;
            for (int i = 0; i < 100 && !up; ++i) {
                up = !redis_text(s.port, {"ECHO", "up"}).empty();
                if (!up) std::this_thread::sleep_for(50ms);
            }
            if (!up) return;
        }
        std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
        for (const Server& s : servers_) create.push_back("127.0.0.1:" + std::to_string(s.port));
        create.insert(create.end(), {"--cluster-replicas", std::to_string(replicas), "--cluster-yes"});
        if (!finished(spawn(create), 60s)) return;
        ready_ = all_ok(20s);
    }
    ~RedisCluster() {
        for (const Server& s : servers_) stop(s.pid);
    }
    bool ready() const { return ready_; }
    // Every server, as --redis takes them.
    std::string seeds() const {
        std::string out;
        for (const Server& s : servers_) out += (out.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(s.port);
        return out;
    }
    // The port of the master that holds the slot, as the cluster says now; 0 when none does.
    std::uint16_t master_of(std::uint16_t slot) const {
        for (const Server& s : servers_) {
            if (s.pid <= 0) continue;
            // "<id> <ip>:<port>@<bus port> <flags> <master> <ping> <pong> <epoch> <link> <slots>..."
            std::istringstream nodes(redis_text(s.port, {"CLUSTER", "NODES"}));
            for (std::string line; std::getline(nodes, line);) {
                std::istringstream words(line);
                std::string id, address, flags, master, ping, pong, epoch, link, range;
                words >> id >> address >> flags >> master >> ping >> pong >> epoch >> link;
                if (flags.find("master") == std::string::npos || flags.find("fail") != std::string::npos) continue;
                while (words >> range) {
                    const std::size_t dash = range.find('-');
                    if (range.empty() || !std::isdigit(static_cast<unsigned char>(range[0]))) continue;
                    const unsigned long first = std::stoul(range.substr(0, dash));
                    const unsigned long last = dash == std::string::npos ? first : std::stoul(range.substr(dash + 1));
                    if (slot >= first && slot <= last) {
                        return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1)));
                    }
                }
            }
            return 0;
        }
        return 0;
    }
    // Gives the slot, which holds no keys, to the master at `to` at once, as a resharding does.
    bool move_slot(std::uint16_t slot, std::uint16_t to) {
        std::string id;
        std::istringstream nodes(redis_text(to, {"CLUSTER", "MYID"}));
        nodes >> id;
        if (id.empty()) return false;
        // The new owner first, then the others.
        bool ok = redis_text(to, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id}) == "OK";
        for (const Server& s : servers_) {
            if (s.port != to && s.pid > 0) ok = redis_text(s.port, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id}) == "OK" && ok;
        }
        return ok;
    }
    // Kills the server at once, as a crash would.
    void kill(std::uint16_t port) {
        for (Server& s : servers_) {
            if (s.port != port || s.pid <= 0) continue;
            ::kill(s.pid, SIGKILL);
            ::waitpid(s.pid, nullptr, 0);
            s.pid = -1;
        }
    }

private:
    struct Server {
        std::uint16_t port;
        pid_t pid;
    };

    static pid_t spawn(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0].c_str(), &files, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
        return pid;
    }
    // Waits for the process to end with success, for `limit` at most.
    static bool finished(pid_t pid, std::chrono::seconds limit) {
        if (pid <= 0) return false;
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                stop(pid);
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    static void stop(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    bool all_ok(std::chrono::seconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            bool ok = true;
            for (const Server& s : servers_) {
                ok = ok && redis_text(s.port, {"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos;
            }
            if (ok) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::vector<Server> servers_;
    bool ready_ = false;
};

// Three places within a few miles of each other, in three cells whose channels are held by
// three different masters of a cluster that split the slots in three as redis-cli does.
std::vector<std::pair<double, double>> places_on_three_shards() {
    auto third = [](double lat, double lon) { return redis_key_slot(cell_channel(cell_of(lat, lon))) * 3 / redis_slot_count; };
    for (double lat = 45; lat < 50; lat += 0.25) {
        for (double lon = 5; lon < 12; lon += 0.25) {
            const std::vector<std::pair<double, double>> around = {
                {lat - 0.1, lon - 0.1}, {lat - 0.1, lon + 0.1}, {lat + 0.1, lon - 0.1}, {lat + 0.1, lon + 0.1}};
            std::vector<std::pair<double, double>> picked;
            std::set<unsigned> thirds;
            for (const auto& [la, lo] : around) {
                if (thirds.insert(third(la, lo)).second) picked.emplace_back(la, lo);
            }
            if (picked.size() == 3) return picked;
        }
    }
    return {};
}

class RelayClusterTest : public RelayServerTest {
protected:
    // Each pilot sends its State at its place until it has seen every other's, or the rounds end.
    // `seq`: the next sequence number to send; `from_seq`: only States from that one on count.
    bool all_see_each_other(const std::vector<Client*>& pilots, const std::vector<std::uint32_t>& ids,
                            const std::vector<std::pair<double, double>>& places, std::uint32_t& seq,
                            std::uint32_t from_seq = 0, int rounds = 100) {
        const std::size_t n = pilots.size();
        std::vector<std::vector<bool>> seen(n, std::vector<bool>(n, false));
        for (int round = 0; round < rounds; ++round) {
            const std::uint32_t sent = seq++;
            for (std::size_t i = 0; i < n; ++i) {
                pilots[i]->send_binary(state_bytes(ids[i], sent, places[i].first, places[i].second));
            }
            bool all = true;
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    if (i == j || seen[i][j]) continue;
                    seen[i][j] = pilots[i]
                                     ->wait_packet(
                                         [&](const Packet& p) {
                                             const auto* s = std::get_if<State>(&p.body);
                                             return s && s->id == ids[j] && s->seq >= from_seq;
                                         },
                                         20ms)
                                     .has_value();
                    all = all && seen[i][j];
                }
            }
            if (all) return true;
        }
        return false;
    }
};

// Three relay nodes on a Redis Cluster of three masters, each reached from one seed or all of
// them: pilots on different nodes, in cells held by different masters, see each other.
TEST_F(RelayClusterTest, PilotsOnThreeNodesSeeEachOtherAcrossTheShards) {
    RedisCluster cluster(dir_, 3, 0);
    ASSERT_TRUE(cluster.ready()) << "no Redis Cluster (scripts/setup.sh installs redis-server and redis-cli)";
    const auto places = places_on_three_shards();
    ASSERT_EQ(places.size(), 3u);
    std::set<std::uint16_t> masters;
    for (const auto& [lat, lon] : places) masters.insert(cluster.master_of(redis_key_slot(cell_channel(cell_of(lat, lon)))));
    ASSERT_EQ(masters.size(), 3u) << "the places' cells are not on three masters";
    std::unique_ptr<RelayServer> nodes[3];
    const std::string one_seed = cluster.seeds().substr(0, cluster.seeds().find(','));
    ASSERT_NO_FATAL_FAILURE(launch(nodes[0], false, one_seed));
    ASSERT_NO_FATAL_FAILURE(launch(nodes[1], false, cluster.seeds()));
    ASSERT_NO_FATAL_FAILURE(launch(nodes[2], false, cluster.seeds()));
    Client a(nodes[0]->port()), b(nodes[1]->port()), c(nodes[2]->port());
    ASSERT_EQ(a.open(traffic(key_a, 0xa)), 101);
    ASSERT_EQ(b.open(traffic(key_b, 0xb)), 101);
    ASSERT_EQ(c.open(traffic(key_c, 0xc)), 101);
    std::uint32_t seq = 1;
    ASSERT_TRUE(all_see_each_other({&a, &b, &c}, {0xa, 0xb, 0xc}, places, seq));
    for (auto& node : nodes) EXPECT_EQ(http_call(node->port(), http::verb::get, "/healthz").status, 200);

    // A hit crosses to the target's node, and reaches the target once.
    Hit hit;
    hit.seq = 7;
    hit.shooter = 0xa;
    hit.target = 0xb;
    a.send_binary(Packet{hit}.encode());
    auto hits = [](const Client& pilot) {
        std::size_t n = 0;
        for (const Message& m : pilot.messages) {
            const auto p = m.packet();
            n += p && std::holds_alternative<Hit>(p->body) ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(b.wait_packet([](const Packet& p) { return std::holds_alternative<Hit>(p.body); }))
        << "the hit did not reach the other node's pilot";
    c.pump(300ms);
    b.pump(300ms);
    EXPECT_EQ(hits(b), 1u);
    EXPECT_EQ(hits(c), 0u);
}

// A slot that moves to another master (a resharding): the nodes are redirected (MOVED) or told
// their subscription ended, learn the map again, and the pilots whose cell it holds are seen again.
TEST_F(RelayClusterTest, PilotsFollowASlotMovedToAnotherMaster) {
    RedisCluster cluster(dir_, 3, 0);
    ASSERT_TRUE(cluster.ready()) << "no Redis Cluster (scripts/setup.sh installs redis-server and redis-cli)";
    const auto places = places_on_three_shards();
    ASSERT_EQ(places.size(), 3u);
    std::unique_ptr<RelayServer> nodes[3];
    for (auto& node : nodes) ASSERT_NO_FATAL_FAILURE(launch(node, false, cluster.seeds()));
    Client a(nodes[0]->port()), b(nodes[1]->port()), c(nodes[2]->port());
    ASSERT_EQ(a.open(traffic(key_a, 0xa)), 101);
    ASSERT_EQ(b.open(traffic(key_b, 0xb)), 101);
    ASSERT_EQ(c.open(traffic(key_c, 0xc)), 101);
    std::uint32_t seq = 1;
    ASSERT_TRUE(all_see_each_other({&a, &b, &c}, {0xa, 0xb, 0xc}, places, seq));

    const std::uint16_t slot = redis_key_slot(cell_channel(cell_of(places[1].first, places[1].second)));
    const std::uint16_t to = cluster.master_of(redis_key_slot(cell_channel(cell_of(places[0].first, places[0].second))));
    ASSERT_NE(to, cluster.master_of(slot));
    ASSERT_TRUE(cluster.move_slot(slot, to));
    ASSERT_EQ(cluster.master_of(slot), to);
    const std::uint32_t after = seq;
    EXPECT_TRUE(all_see_each_other({&a, &b, &c}, {0xa, 0xb, 0xc}, places, seq, after))
        << "the pilots did not see each other again after the slot moved";
}

// A master that dies is replaced by its replica, and the nodes follow: pilots whose cells it held
// see each other again. The time it took is printed (the cluster fails a master over after a
// second of silence here).
TEST_F(RelayClusterTest, PilotsSeeEachOtherAgainAfterAMasterFailsOver) {
    RedisCluster cluster(dir_, 3, 1);
    ASSERT_TRUE(cluster.ready()) << "no Redis Cluster (scripts/setup.sh installs redis-server and redis-cli)";
    const auto places = places_on_three_shards();
    ASSERT_EQ(places.size(), 3u);
    std::unique_ptr<RelayServer> nodes[3];
    for (auto& node : nodes) ASSERT_NO_FATAL_FAILURE(launch(node, false, cluster.seeds()));
    Client a(nodes[0]->port()), b(nodes[1]->port()), c(nodes[2]->port());
    ASSERT_EQ(a.open(traffic(key_a, 0xa)), 101);
    ASSERT_EQ(b.open(traffic(key_b, 0xb)), 101);
    ASSERT_EQ(c.open(traffic(key_c, 0xc)), 101);
    std::uint32_t seq = 1;
    ASSERT_TRUE(all_see_each_other({&a, &b, &c}, {0xa, 0xb, 0xc}, places, seq));

    const std::uint16_t slot = redis_key_slot(cell_channel(cell_of(places[1].first, places[1].second)));
    const std::uint16_t master = cluster.master_of(slot);
    ASSERT_NE(master, 0);
    const auto killed = std::chrono::steady_clock::now();
    cluster.kill(master);
    const std::uint32_t after = seq;
    ASSERT_TRUE(all_see_each_other({&a, &b, &c}, {0xa, 0xb, 0xc}, places, seq, after, 300))
        << "the pilots did not see each other again after the failover";
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    const std::uint16_t promoted = cluster.master_of(slot);
    EXPECT_NE(promoted, 0);
    EXPECT_NE(promoted, master);
    std::printf("failover: pilots saw each other again %.1f s after the master was killed\n", took);
}
#endif

// Packets held back to share a write still all arrive, in order.
TEST_F(RelayServerTest, WithAWriteDelayEveryPacketArrivesInOrder) {
    limits_.write_delay_s = 0.005;
    start();
    Client a(port_), b(port_);
    ASSERT_EQ(a.open(traffic(key_a, 0xa)), 101);
    ASSERT_EQ(b.open(traffic(key_b, 0xb)), 101);
    see_each_other(a, 0xa, b, 0xb);
    for (std::uint32_t seq = 100; seq < 140; ++seq) a.send_binary(state_bytes(0xa, seq, 47.0, 8.0));
    ASSERT_TRUE(b.wait_packet([](const Packet& p) {
        const auto* s = std::get_if<State>(&p.body);
        return s && s->seq == 139;
    }));
    std::vector<std::uint32_t> seqs;
    for (const Message& m : b.messages) {
        const auto p = m.packet();
        const auto* s = p ? std::get_if<State>(&p->body) : nullptr;
        if (s && s->id == 0xa && s->seq >= 100) seqs.push_back(s->seq);
    }
    std::vector<std::uint32_t> expected(40);
    std::iota(expected.begin(), expected.end(), 100u);
    EXPECT_EQ(seqs, expected);
}

TEST_F(RelayServerTest, AFloodStaysWithinTheLimitsAndOthersAreStillServed) {
    limits_.max_rate = 20;
    limits_.flood_factor = 10;
    start();
    Client flooder(port_), receiver(port_), other(port_);
    ASSERT_EQ(flooder.open(traffic(key_a, 0xf)), 101);
    ASSERT_EQ(receiver.open(traffic(key_b, 0xe)), 101);
    ASSERT_EQ(other.open(traffic(key_c, 0xd)), 101);
    see_each_other(flooder, 0xf, receiver, 0xe);
    see_each_other(other, 0xd, receiver, 0xe);
    flooder.pump(1100ms);  // a fresh one-second allowance for what follows
    const std::size_t before = receiver.messages.size();

    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 400 && !flooder.closed; ++i) {
        flooder.send_binary(state_bytes(0xf, 10'000 + i, 47.0, 8.0));
    }
    ASSERT_TRUE(flooder.wait_closed());
    const double flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(flooder.close_code, 1008);

    other.send_binary(state_bytes(0xd, 5'000, 47.1, 8.1));
    ASSERT_TRUE(receiver.wait_packet([](const Packet& p) {
        const auto* s = std::get_if<State>(&p.body);
        return s && s->id == 0xd && s->seq == 5'000;
    })) << "the others are still served";
    std::size_t from_flood = 0;
    for (std::size_t i = before; i < receiver.messages.size(); ++i) {
        const auto p = receiver.messages[i].packet();
        const auto* s = p ? std::get_if<State>(&p->body) : nullptr;
        if (s && s->id == 0xf && s->seq >= 10'000) ++from_flood;
    }
    const auto windows = static_cast<std::size_t>(flood_s) + 1;
    EXPECT_GT(from_flood, 0u);
    EXPECT_LE(from_flood, limits_.max_rate * windows);

    // The flooder's account can come back.
    Client again(port_);
    EXPECT_EQ(again.open(traffic(key_a, 0xf)), 101);
}

TEST_F(RelayServerTest, AnOversizedMessageClosesTheConnection) {
    limits_.max_message = 4096;
    start();
    Client c(port_);
    ASSERT_EQ(c.open(traffic(key_a, 1)), 101);
    c.send_text(std::string(4097, 'x'));
    ASSERT_TRUE(c.wait_closed());
    EXPECT_EQ(c.close_code, 1009);
}

TEST_F(RelayServerTest, ASlowReaderIsDroppedNotBuffered) {
    limits_.queue_messages = 16;
    limits_.queue_bytes = 32 * 1024;
    limits_.max_rate = 1'000'000;
    start();
    Client sender(port_), slow(port_);
    ASSERT_EQ(sender.open(traffic(key_a, 0x5)), 101);
    ASSERT_EQ(slow.open(traffic(key_b, 0x6)), 101);
    see_each_other(sender, 0x5, slow, 0x6);
    // The slow one stops reading; big Hellos fill the socket buffers and then its queue.
    Hello big;
    big.id = 0x5;
    big.cs = std::string(1000, 'c');
    big.acf = std::string(1000, 'a');
    const Bytes hello = Packet{big}.encode();
    const std::size_t sent = 20'000;  // 40 MB, far beyond what the kernel buffers hold
    for (std::size_t i = 0; i < sent; ++i) sender.send_binary(hello);
    ASSERT_TRUE(slow.wait_closed(10s)) << "the slow reader is still connected";
    EXPECT_LT(slow.messages.size(), sent);
    // The sender was not affected.
    sender.send_text("ping");
    sender.pump(50ms);
    EXPECT_FALSE(sender.closed);
}

TEST_F(RelayServerTest, PingsCountAgainstTheMessageRate) {
    start();
    RawClient c(port_);
    ASSERT_TRUE(c.upgrade(traffic(key_a, 0x51)));
    // Ten times the allowed rate in one go: answered only up to the rate, then closed.
    std::string flood;
    for (int i = 0; i < 1200; ++i) flood += frame(0x89, "are you there");
    c.send_all(flood);
    EXPECT_TRUE(c.read_until([](const std::string& r) { return r.find('\x88') != std::string::npos; }, 3s));
    EXPECT_EQ(c.close_code(), 1008);
    const auto frames = c.frames();
    const auto pongs = std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.first == 10; });
    EXPECT_LE(pongs, limits_.max_rate);
}

TEST_F(RelayServerTest, AClientThatPingsAndNeverReadsIsDropped) {
    limits_.max_rate = 1'000'000;  // the queue limit alone has to stop it
    limits_.queue_messages = 64;
    limits_.queue_bytes = 64 * 1024;
    start();
    RawClient c(port_, 4096);
    ASSERT_TRUE(c.upgrade(traffic(key_a, 0x52)));
    const std::string ping = frame(0x89, std::string(125, 'p'));
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += ping;
    // Up to 40 MB of pings, each answered by a pong it never reads: far beyond the socket
    // buffers, so without a bound the relay would hold them all.
    bool dropped = false;
    for (int i = 0; i < 300 && !dropped; ++i) dropped = !c.send_all(burst, 3s);
    EXPECT_TRUE(dropped) << "the relay kept answering a client that does not read";
}

TEST_F(RelayServerTest, HttpRequestsHaveDeadlines) {
    limits_.http_request_s = 0.4;
    limits_.http_keepalive_s = 0.2;
    start();
    std::ofstream(dir_ / "data" / "plugin" / "latest.txt") << "0.6.7\n";
    using clock = std::chrono::steady_clock;
    // Kept alive after an answer, then idle: closed after the keep-alive time.
    RawClient idle(port_);
    ASSERT_TRUE(idle.send_all(http_get("/plugin/latest.txt")));
    const auto t0 = clock::now();
    EXPECT_TRUE(idle.wait_ended(3s));
    EXPECT_EQ(idle.status(), 200);
    EXPECT_LT(clock::now() - t0, 2s);
    // A request dripped a header line at a time: closed at the request deadline, although
    // bytes keep coming.
    RawClient drip(port_);
    ASSERT_TRUE(drip.send_all("GET /plugin/latest.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    bool ended = false;
    const auto t1 = clock::now();
    for (int i = 0; i < 40 && !ended; ++i) {
        ended = !drip.send_all("X-Slow: " + std::to_string(i) + "\r\n") ||
                drip.read_until([](const std::string&) { return false; }, 50ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_LT(clock::now() - t1, 1500ms);
}

TEST_F(RelayServerTest, HttpOneOneNeedsExactlyOneHost) {
    start();
    std::ofstream(dir_ / "data" / "plugin" / "latest.txt") << "0.6.7\n";
    const std::pair<std::string, int> cases[] = {
        {"GET /plugin/latest.txt HTTP/1.1\r\n\r\n", 400},                                   // RFC 9112 3.2
        {"GET /plugin/latest.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET /plugin/latest.txt HTTP/1.0\r\n\r\n", 200},
        {"GET /plugin/latest.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
    };
    for (const auto& [request, status] : cases) {
        RawClient c(port_);
        ASSERT_TRUE(c.send_all(request));
        c.wait_ended(3s);
        EXPECT_EQ(c.status(), status) << request;
    }
}

TEST_F(RelayServerTest, IdleSocketsCannotLockOutARelayClient) {
    limits_.max_http = 8;
    limits_.max_http_per_address = 4;
    start();
    // Kept-alive sockets that never end, more than the room holds: from one address only four
    // stay, and the oldest are closed.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 12; ++i) {
        held.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(held.back()->send_all(http_get("/nothing")));
        held.back()->read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }, 3s);
    }
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(held[static_cast<std::size_t>(i)]->wait_ended(1s)) << i;
    for (int i = 8; i < 12; ++i) EXPECT_FALSE(held[static_cast<std::size_t>(i)]->wait_ended(50ms)) << i;
    // A relay client still gets in and flies.
    Client a(port_), b(port_);
    ASSERT_EQ(a.open(traffic(key_a, 0x61)), 101);
    ASSERT_EQ(b.open(traffic(key_b, 0x62)), 101);
    see_each_other(a, 0x61, b, 0x62);
}

TEST_F(RelayServerTest, WhenTheRoomIsFullTheOldestSocketGivesWay) {
    limits_.max_http = 8;
    limits_.max_http_per_address = 100;
    start();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(held.back()->send_all("GET /nothing HTTP/1.1\r\n"));  // a head never finished
    }
    held.back()->wait_ended(100ms);  // all eight are in the room by now
    Client a(port_);
    ASSERT_EQ(a.open(traffic(key_a, 0x63)), 101);
    EXPECT_TRUE(held.front()->wait_ended(1s)) << "the oldest gave way";
}

TEST_F(RelayServerTest, AnIdStaysWithItsAccountAcrossARestart) {
    start();
    {
        Client victim(port_);
        ASSERT_EQ(victim.open(traffic(key_a, 0x7777)), 101);
        ASSERT_TRUE(victim.wait_messages(1));
    }
    server_.reset();  // the relay restarts
    start();
    Client squatter(port_);
    EXPECT_EQ(squatter.open(traffic(key_b, 0x7777)), 409);
    Client victim(port_);
    EXPECT_EQ(victim.open(traffic(key_a, 0x7777)), 101);
    // A new id is free for whoever flies with it first.
    Client other(port_);
    EXPECT_EQ(other.open(traffic(key_b, 0x8888)), 101);
}

TEST_F(RelayServerTest, BrokenFramesAreAnsweredWithTheRightCloseCode) {
    start();
    std::string overflow = frame(0x01, "a");  // a first fragment, then 2^64-1 bytes announced
    overflow += std::string("\x80\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10) + "abcd";
    const std::pair<std::string, int> cases[] = {
        {frame(0x88, std::string("\x03\xe8", 2)), 1000},  // a valid code is echoed
        {frame(0x88, ""), 1000},
        {frame(0x88, std::string("\x03\xed", 2)), 1002},  // 1005
        {frame(0x88, std::string("\x03\xe7", 2)), 1002},  // 999
        {frame(0x88, std::string("\x13\x88", 2)), 1002},  // 5000
        {frame(0x8b, "x"), 1002},                           // reserved opcode
        {frame(0x81, "\xff"), 1007},                        // text that is not UTF-8
        {overflow + std::string(64 * 1024, 'z'), 1009},
    };
    std::uint32_t id = 0x90;
    for (const auto& [bytes, code] : cases) {
        RawClient c(port_);
        ASSERT_TRUE(c.upgrade(traffic(key_a, ++id)));
        c.send_all(bytes);
        c.read_until([](const std::string& r) { return r.find('\x88') != std::string::npos; }, 3s);
        EXPECT_EQ(c.close_code(), code) << id;
    }
}

TEST_F(RelayServerTest, LiveryStoreRules) {
    start();
    const std::string picture = png(5000);
    const std::string hash = hash_of(picture);
    const std::string has = "/api/livery?h=" + hash + "&has=1";
    const std::string post = "/api/livery?h=" + hash;
    EXPECT_EQ(http_call(port_, http::verb::get, has).status, 404);

    const std::string too_big = png(max_livery_bytes + 1);
    std::string jpeg = picture;
    jpeg[0] = '\xff';
    struct Case {
        std::string target, body, key;
        int status;
    };
    const Case refused[] = {
        {post, picture, "", 401},
        {post, picture, "ORB-NOPE-NOPE-NOPE", 401},
        {"/api/livery?h=" + hash_of(too_big), too_big, key_a, 413},
        {"/api/livery?h=" + hash_of(jpeg), jpeg, key_a, 415},
        {"/api/livery?h=" + hash_of(png(10)), picture, key_a, 400},
        {"/api/livery?h=../../keys", picture, key_a, 400},
    };
    for (const Case& c : refused) {
        const HttpReply r = http_call(port_, http::verb::post, c.target, c.body, c.key);
        EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
        EXPECT_FALSE(r.body.empty());
    }
    EXPECT_EQ(http_call(port_, http::verb::get, has).status, 404);

    const HttpReply stored = http_call(port_, http::verb::post, post, picture, key_b);
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(http_call(port_, http::verb::get, has).status, 200);
    const HttpReply image = http_call(port_, http::verb::get, post);
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.content_type, "image/png");
    EXPECT_EQ(image.body, picture);
    const std::string largest = png(max_livery_bytes, 'y');
    EXPECT_EQ(http_call(port_, http::verb::post, "/api/livery?h=" + hash_of(largest), largest, key_c).status, 200);
}

// One key cannot fill the disk: an account keeps a bounded share, its oldest pictures making
// room for its new ones, and stores only so many new pictures an hour; the whole store is
// bounded, and refusals say why. Who stored what outlives a restart.
TEST_F(RelayServerTest, LiveryStoreKeepsWithinItsLimits) {
    limits_.livery.account_pictures = 3;
    limits_.livery.new_per_hour = 5;
    limits_.livery.total_pictures = 5;
    limits_.livery.min_free_bytes = 0;
    start();
    auto upload = [&](const std::string& picture, const char* key) {
        return http_call(port_, http::verb::post, "/api/livery?h=" + hash_of(picture), picture, key);
    };
    auto stored = [&](const std::string& picture) {
        return http_call(port_, http::verb::get, "/api/livery?h=" + hash_of(picture) + "&has=1").status == 200;
    };
    std::vector<std::string> a, b;
    for (char c = 'a'; c <= 'g'; ++c) a.push_back(png(2000, c));
    for (char c = 'p'; c <= 'r'; ++c) b.push_back(png(2000, c));

    for (int i = 0; i < 5; ++i) EXPECT_EQ(upload(a[i], key_a).status, 200) << i;
    EXPECT_FALSE(stored(a[0]));
    EXPECT_FALSE(stored(a[1]));
    EXPECT_TRUE(stored(a[2]) && stored(a[3]) && stored(a[4])) << "the account keeps its newest three";
    const HttpReply often = upload(a[5], key_a);
    EXPECT_EQ(often.status, 429);
    EXPECT_NE(often.body.find("at most 5 an hour"), std::string::npos) << often.body;
    EXPECT_EQ(upload(a[4], key_a).status, 200) << "storing a picture again is no new one";

    EXPECT_EQ(upload(b[0], key_b).status, 200);
    EXPECT_EQ(upload(b[1], key_b).status, 200);
    const HttpReply full = upload(png(2000, 'z'), key_c);
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.body, "the livery store is full (5 pictures)");
    EXPECT_EQ(upload(b[2], key_b).status, 200) << "an account's own oldest picture makes room";
    EXPECT_FALSE(stored(b[0]));
    EXPECT_TRUE(stored(b[1]) && stored(b[2]));
    const std::string metrics = http_call(port_, http::verb::get, "/metrics").body;
    for (const char* line : {"\ncorvane_relay_http_refused_total{cause=\"livery_rate\"} 1\n",
                             "\ncorvane_relay_http_refused_total{cause=\"livery_full\"} 1\n",
                             "\ncorvane_relay_livery_pictures 5\n", "\ncorvane_relay_livery_bytes 10000\n"}) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    }

    server_.reset();
    start();
    EXPECT_EQ(upload(a[6], key_a).status, 200);
    EXPECT_FALSE(stored(a[2])) << "after a restart the account's oldest still gives way";
    EXPECT_TRUE(stored(a[3]) && stored(a[4]) && stored(a[6]));
}

// Nodes whose data folders share one liveries/ and one plugin/ folder (here links to them) serve
// the pictures and update files any of them stored.
TEST_F(RelayServerTest, NodesSharingTheLiveryFolderServeEachOthersPictures) {
    const auto shared = dir_ / "shared";
    std::filesystem::create_directories(shared / "liveries");
    std::filesystem::create_directories(shared / "plugin");
    std::ofstream(shared / "plugin" / "update.txt") << "files\n";
    std::unique_ptr<RelayServer> nodes[2];
    for (int i = 0; i < 2; ++i) {
        const auto data = dir_ / ("node" + std::to_string(i));
        std::filesystem::create_directories(data);
        std::filesystem::create_directory_symlink(shared / "liveries", data / "liveries");
        std::filesystem::create_directory_symlink(shared / "plugin", data / "plugin");
        ASSERT_NO_FATAL_FAILURE(launch(nodes[i], false, "", data));
    }
    const std::string picture = png(3000);
    const std::string target = "/api/livery?h=" + hash_of(picture);
    EXPECT_EQ(http_call(nodes[1]->port(), http::verb::get, target).status, 404);
    ASSERT_EQ(http_call(nodes[0]->port(), http::verb::post, target, picture, key_a).status, 200);
    const HttpReply served = http_call(nodes[1]->port(), http::verb::get, target);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, picture);
    EXPECT_EQ(http_call(nodes[1]->port(), http::verb::get, "/plugin/update.txt").body, "files\n");
}

struct MapReply {
    int status = -1;
    std::string body, etag, cache_control, retry_after;
};

// `count` requests for /api/map at once, each on a connection of its own, with an
// If-None-Match field when `tag` is not empty.
std::vector<MapReply> map_get_all(std::uint16_t port, std::size_t count, const std::string& tag = {}) {
    struct Call {
        explicit Call(asio::io_context& ioc) : stream(ioc) {}
        beast::tcp_stream stream;
        beast::flat_buffer buf;
        http::request<http::empty_body> req{http::verb::get, "/api/map", 11};
        http::response_parser<http::string_body> parser;
    };
    asio::io_context ioc;
    std::vector<std::unique_ptr<Call>> calls;
    std::vector<MapReply> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        Call& c = *calls.emplace_back(std::make_unique<Call>(ioc));
        c.req.set(http::field::host, "127.0.0.1");
        if (!tag.empty()) c.req.set(http::field::if_none_match, tag);
        c.parser.body_limit(16 * 1024 * 1024);
        c.stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&, i](beast::error_code ec) {
            if (ec) return;
            http::async_write(c.stream, c.req, [&, i](beast::error_code e, std::size_t) {
                if (e) return;
                http::async_read(c.stream, c.buf, c.parser, [&, i](beast::error_code e2, std::size_t) {
                    if (e2) return;
                    const auto& res = c.parser.get();
                    out[i] = {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::etag]),
                              std::string(res[http::field::cache_control]), std::string(res[http::field::retry_after])};
                });
            });
        });
    }
    ioc.run_for(10s);
    return out;
}

MapReply map_get(std::uint16_t port, const std::string& tag = {}) { return map_get_all(port, 1, tag).front(); }

// The map listing carries an ETag that a conditional request matches (304, no body); one client
// address that asks more often than its limit waits its turn, and beyond a second's wait is told
// to come back later (429).
TEST_F(RelayServerTest, TheMapListingAnswersConditionalRequestsAndLimitsEachAddress) {
    limits_.map_rate = 4;
    start();
    Client a(port_), b(port_);
    ASSERT_EQ(a.open(traffic(key_a, 0xa)), 101);
    ASSERT_EQ(b.open(traffic(key_b, 0xb)), 101);
    a.send_text(R"({"t":"meta","cs":"RED1"})");
    see_each_other(a, 0xa, b, 0xb);  // a's States came after its text: the text is in

    const MapReply first = map_get(port_);
    ASSERT_EQ(first.status, 200);
    EXPECT_NE(first.body.find(R"("cs":"RED1")"), std::string::npos) << first.body;
    ASSERT_FALSE(first.etag.empty());
    EXPECT_FALSE(first.cache_control.empty());
    const MapReply same = map_get(port_, "\"x\", " + first.etag);
    EXPECT_EQ(same.status, 304);
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(same.etag, first.etag);
    EXPECT_EQ(map_get(port_, "\"x\"").status, 200);

    // Of twelve more at once (fewer than the connections one address may open), five are within
    // the limit (twice the rate at once, three taken above), four wait their turn, up to a second;
    // the others are refused.
    int answered = 0, refused = 0;
    for (const MapReply& r : map_get_all(port_, 12, first.etag)) {
        answered += r.status == 304;
        if (r.status != 429) continue;
        ++refused;
        EXPECT_EQ(r.retry_after, "1");
        EXPECT_EQ(r.body, "too many map requests from this address: at most 4 a second");
    }
    EXPECT_GE(answered, 5 + 4);
    EXPECT_GE(refused, 1);
    EXPECT_EQ(answered + refused, 12);
    const std::string metrics = http_call(port_, http::verb::get, "/metrics").body;
    const std::string line = "\ncorvane_relay_http_refused_total{cause=\"map_rate\"} " + std::to_string(refused) + "\n";
    EXPECT_NE(metrics.find(line), std::string::npos) << metrics;
}

TEST_F(RelayServerTest, ServesUpdateFilesFromThePluginFolderOnly) {
    const std::string manifest = "version 0.6.8\nmac /plugin/mac-0.6.8.xpl 6 " + std::string(64, 'a') + "\n";
    std::ofstream(dir_ / "data" / "plugin" / "latest.txt") << manifest;
    std::ofstream(dir_ / "data" / "plugin" / "mac-0.6.8.xpl") << "BINARY";
    start();
    const HttpReply latest = http_call(port_, http::verb::get, "/plugin/latest.txt");
    EXPECT_EQ(latest.status, 200);
    EXPECT_EQ(latest.body, manifest);
    const HttpReply file = http_call(port_, http::verb::get, "/plugin/mac-0.6.8.xpl?x=1");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "BINARY");
    const std::pair<const char*, int> refused[] = {
        {"/plugin/../keys.txt", 400},
        {"/plugin/..%2fkeys.txt", 400},
        {"/plugin/%2e%2e/keys.txt", 400},
        {"/plugin//etc/passwd", 400},
        {"/plugin/", 400},
        {"/plugin/missing.txt", 404},
        {"/plugin/../../data/plugin/latest.txt", 400},
        {"/keys.txt", 404},
    };
    for (const auto& [target, status] : refused) {
        const HttpReply r = http_call(port_, http::verb::get, target);
        EXPECT_EQ(r.status, status) << target;
        EXPECT_EQ(r.body.find("ORB-"), std::string::npos) << target;
    }
    EXPECT_EQ(http_call(port_, http::verb::post, "/plugin/latest.txt", "x").status, 405);
}

TEST_F(RelayServerTest, SpeaksTlsWithACertificate) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout '" +
                            (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no openssl command";
    start(true);
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file((dir_ / "cert.pem").string());
    ctx.set_verify_mode(ssl::verify_peer);
    BasicClient<beast::ssl_stream<beast::tcp_stream>> c(port_, ctx);
    ASSERT_EQ(c.open(traffic(key_c, 7)), 101);
    ASSERT_TRUE(c.wait_messages(1));
    EXPECT_EQ(c.messages[0].data, R"({"t":"hello","cs":"Green"})");
    BasicClient<beast::ssl_stream<beast::tcp_stream>> refused(port_, ctx);
    EXPECT_EQ(refused.open(traffic("ORB-NOPE-NOPE-NOPE", 8)), 401);
}

// A reload lets new accounts in and closes the connections of removed ones, leaving the others
// be; a keys file that does not read keeps the accounts loaded before.
TEST_F(RelayServerTest, AReloadTakesNewAccountsAndClosesRemovedOnes) {
    std::ofstream(dir_ / "keys.txt") << key_a << " Red\n" << key_b << " Blue\n";
    start();
    Client a(port_), b(port_);
    ASSERT_EQ(a.open(traffic(key_a, 0xa)), 101);
    ASSERT_EQ(b.open(traffic(key_b, 0xb)), 101);
    see_each_other(a, 0xa, b, 0xb);
    Client refused(port_);
    EXPECT_EQ(refused.open(traffic(key_c, 0xc)), 401);

    std::ofstream(dir_ / "keys.txt") << key_a << " Red\n" << key_c << " Green\n";
    server_->reload();
    // The reload is done on the server's thread soon after the call.
    std::optional<Client> late;
    for (int i = 0; i < 100; ++i) {
        late.emplace(port_);
        if (late->open(traffic(key_c, 0xc)) == 101) break;
        late->pump(10ms);
    }
    Client& c = *late;
    ASSERT_TRUE(b.wait_closed()) << "the removed account is still connected";
    EXPECT_EQ(b.close_code, 1008);
    see_each_other(a, 0xa, c, 0xc);
    EXPECT_FALSE(a.closed);
    Client gone(port_);
    EXPECT_EQ(gone.open(traffic(key_b, 0xb)), 401);

    std::ofstream(dir_ / "keys.txt") << key_a << "\n";  // no callsign: does not read
    server_->reload();
    a.pump(100ms);
    Client still(port_);
    EXPECT_EQ(still.open(traffic(key_c, 0xd)), 101);
    EXPECT_FALSE(a.closed);
}

TEST_F(RelayServerTest, HealthAndMetricsAnswerFromCounters) {
    start();
    const HttpReply health = http_call(port_, http::verb::get, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "serving\n");
    Client a(port_), b(port_);
    ASSERT_EQ(a.open(traffic(key_a, 0xa)), 101);
    ASSERT_EQ(b.open(traffic(key_b, 0xb)), 101);
    see_each_other(a, 0xa, b, 0xb);
    const HttpReply m = http_call(port_, http::verb::get, "/metrics");
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.content_type, "text/plain; version=0.0.4; charset=utf-8");
    for (const char* line : {"\ncorvane_relay_pilots{node=\"this\"} 2\n", "\ncorvane_relay_accounts 3\n",
                             "\n# TYPE corvane_relay_deliveries_total counter\n"}) {
        EXPECT_NE(m.body.find(line), std::string::npos) << line << m.body;
    }
    EXPECT_EQ(m.body.find("\ncorvane_relay_deliveries_total 0\n"), std::string::npos) << m.body;
    EXPECT_EQ(m.body.find("\ncorvane_relay_messages_received_total{kind=\"packet\"} 0\n"), std::string::npos);
    // Every answer says what it is, a 404 too.
    const HttpReply missing = http_call(port_, http::verb::get, "/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(http_call(port_, http::verb::post, "/metrics", "x").status, 405);
}

#if CORVANE_HAVE_HIREDIS
// What a single node guarantees holds across the nodes of a cluster: an account flies once (a
// second connection on another node replaces the first, which is told so as on one node), and
// an id bound to an account is refused to any other on every node, during the flight and after.
TEST_F(RelayClusterTest, AnAccountFliesOnceAndItsIdIsItsOwnOnEveryNode) {
    RedisCluster cluster(dir_, 3, 0);
    ASSERT_TRUE(cluster.ready()) << "no Redis Cluster (scripts/setup.sh installs redis-server and redis-cli)";
    std::unique_ptr<RelayServer> nodes[3];
    for (auto& node : nodes) ASSERT_NO_FATAL_FAILURE(launch(node, false, cluster.seeds()));
    std::optional<Client> pilot_b(std::in_place, nodes[1]->port());
    Client first(nodes[0]->port());
    ASSERT_EQ(first.open(traffic(key_a, 0xa)), 101);
    ASSERT_EQ(pilot_b->open(traffic(key_b, 0xb)), 101);
    ASSERT_TRUE(first.wait_messages(1));

    // The squatter: another account with b's id, on the nodes b does not fly on.
    for (const int node : {0, 2}) {
        Client squatter(nodes[node]->port());
        EXPECT_EQ(squatter.open(traffic(key_c, 0xb)), 409) << "node " << node;
    }

    // The first connection's node has told the cluster that it serves the account.
    const auto keys = KeyTable::load(dir_ / "keys.txt");
    ASSERT_TRUE(keys.ok());
    const std::string account = "account:" + keys->tag(*keys->find(key_a));
    const std::uint16_t holder = cluster.master_of(redis_key_slot(account));
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        held = !redis_text(holder, {"GET", account}).empty();
        if (!held) std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(held);
    Client second(nodes[2]->port());
    ASSERT_EQ(second.open(traffic(key_a, 0xa2)), 101);
    ASSERT_TRUE(first.wait_closed()) << "the older connection on another node stayed open";
    ASSERT_EQ(first.messages.size(), 2u);
    EXPECT_EQ(first.messages[1].data, R"({"t":"err","code":"replaced"})");
    EXPECT_EQ(first.close_code, 4001);
    ASSERT_TRUE(second.wait_messages(1));
    second.pump(300ms);
    EXPECT_FALSE(second.closed);

    // b has landed and gone: its id stays its account's.
    pilot_b.reset();
    std::this_thread::sleep_for(100ms);
    for (const int node : {0, 1, 2}) {
        Client squatter(nodes[node]->port());
        EXPECT_EQ(squatter.open(traffic(key_c, 0xb)), 409) << "node " << node;
    }
    Client back(nodes[0]->port());
    EXPECT_EQ(back.open(traffic(key_b, 0xb)), 101);
}

// Every node's /api/map lists the pilots of all nodes, with their landing reports, and stops
// listing one that left another node.
TEST_F(RelayClusterTest, EveryNodesMapListsThePilotsOfAllNodes) {
    RedisCluster cluster(dir_, 3, 0);
    ASSERT_TRUE(cluster.ready()) << "no Redis Cluster (scripts/setup.sh installs redis-server and redis-cli)";
    std::unique_ptr<RelayServer> nodes[3];
    for (auto& node : nodes) ASSERT_NO_FATAL_FAILURE(launch(node, false, cluster.seeds()));
    std::optional<Client> pilots[3];
    const std::uint32_t ids[3] = {0xa, 0xb, 0xc};
    const char* keys[3] = {key_a, key_b, key_c};
    for (int i = 0; i < 3; ++i) {
        pilots[i].emplace(nodes[i]->port());
        ASSERT_EQ(pilots[i]->open(traffic(keys[i], ids[i])), 101);
        pilots[i]->send_text(R"({"t":"meta","cs":"N)" + std::to_string(i) +
                             R"(","type":"C172","ldg":{"vs":-152,"g":1.25,"b":0}})");
        pilots[i]->send_binary(state_bytes(ids[i], 1, 47.0 + i * 0.1, 8.0));
    }
    // What a node lists, polled until `done` holds or a few seconds have passed.
    auto listing_until = [](std::uint16_t port, const std::function<bool(const std::string&)>& done) {
        std::string body;
        for (int i = 0; i < 40; ++i) {
            body = http_call(port, http::verb::get, "/api/map").body;
            if (done(body)) break;
            std::this_thread::sleep_for(150ms);
        }
        return body;
    };
    auto lists = [](const std::string& body, int pilot) {
        return body.find(R"({"cs":"N)" + std::to_string(pilot) + "\"") != std::string::npos;
    };
    for (int n = 0; n < 3; ++n) {
        const std::string body = listing_until(nodes[n]->port(), [&](const std::string& b) {
            return lists(b, 0) && lists(b, 1) && lists(b, 2);
        });
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(lists(body, i)) << "node " << n << " does not list N" << i << ": " << body;
        EXPECT_NE(body.find(R"("ldg":{"vs":-152,"g":1.25,"b":0})"), std::string::npos) << body;
        EXPECT_NE(body.find(R"("lat":47.100000)"), std::string::npos) << body;
    }
    pilots[1].reset();
    const std::string after = listing_until(nodes[0]->port(), [&](const std::string& b) { return !lists(b, 1); });
    EXPECT_FALSE(lists(after, 1)) << after;
    EXPECT_TRUE(lists(after, 0) && lists(after, 2)) << after;
}
#endif

}  // namespace
}  // namespace corvane::relay
