#pragma once

// What the relay's network side shares: the server's state, its streams and its log.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <type_traits>

#include "relay_core.h"
#include "relay_server.h"
#include "routes.h"

namespace corvane::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
inline constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

struct RelayServer::Impl {
    Impl(ServerOptions o, KeyTable k) : options(std::move(o)), keys(std::move(k)) {}

    ServerOptions options;
    KeyTable keys;
    Router router;
    std::size_t http_open = 0;  // sockets not (yet) upgraded
    std::size_t ws_open = 0;    // WebSocket sessions, accepted or being accepted
    ConnId next_id = 1;
    bool shutting_down = false;
    std::optional<ssl::context> tls;
    const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();

    // io objects after the context they run on, so they go first when this is destroyed;
    // the sessions that the context still holds then find the router and counters alive.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer refresh_timer{ioc};
    std::optional<asio::signal_set> signals;

    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
    }

    void log(const std::string& text) const {
        if (options.quiet) return;
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
    }

    void do_accept();
    void schedule_refresh();
    void shutdown();
    Reply route(const http::request<http::string_body>& req);
    // Checks a request head before its body is read; an answer means "refuse now".
    std::optional<Reply> precheck(const http::request_parser<http::string_body>& parser);
};

}  // namespace corvane::relay
