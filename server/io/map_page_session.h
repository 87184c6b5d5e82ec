#pragma once

// One open map page: the live feed as server-sent events on the connection that asked for it.
// The connection leaves the room of HTTP connections and takes a place among the map pages
// instead (MapPages bounds them in all and per client address). Each wake-up from the feed
// sends the newest update: the change when the page took the one before, else the whole map.
// At most one write is in progress; a page that takes no bytes for a while is dropped. A read is
// always pending: it notices the page closing, and it is what keeps the session alive between
// updates (the feed holds pages only weakly).

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "map/map_pages.h"
#include "io/relay_server_impl.h"

namespace corvane::relay {

// The path of the live feed.
inline constexpr std::string_view map_feed_path = "/api/map/live";
// How long a page may take no bytes of an update before it is dropped.
inline constexpr std::chrono::seconds map_page_write_time{20};

template <class Stream>
class MapPageSession final : public std::enable_shared_from_this<MapPageSession<Stream>>, public MapPage {
public:
    MapPageSession(MapPages& pages, Stream&& stream, std::uint64_t ticket, std::string server_name)
        : pages_(pages), stream_(std::move(stream)), ticket_(ticket) {
        head_ = "HTTP/1.1 200 OK\r\nServer: " + server_name +
                "\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                "X-Content-Type-Options: nosniff\r\nX-Accel-Buffering: no\r\n\r\n"
                "retry: 3000\n\n";
    }
    ~MapPageSession() { pages_.leave(ticket_); }

    void start() {
        pages_.attach(ticket_, this->weak_from_this());
        // The request's deadline is over: a page may stay for good.
        beast::get_lowest_layer(stream_).expires_never();
        watch();
        write_text(std::make_shared<const std::string>(head_), 0);
    }

    void wake() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->send_latest(); });
    }

private:
    void send_latest() {
        if (writing_ || closed_) return;
        const MapUpdate u = pages_.latest();
        if (u.seq == 0 || u.seq == sent_) return;
        write_text(u.seq == sent_ + 1 && sent_ != 0 ? u.change : u.whole, u.seq);
    }

    // A page sends nothing after its request: its end, or anything it sends, ends the page.
    void watch() {
        stream_.async_read_some(asio::buffer(ignored_), [self = this->shared_from_this()](beast::error_code, std::size_t) {
            self->close();
        });
    }

    void write_text(std::shared_ptr<const std::string> text, std::uint64_t seq) {
        writing_ = true;
        beast::get_lowest_layer(stream_).expires_after(map_page_write_time);
        asio::async_write(stream_, asio::buffer(*text),
                          [self = this->shared_from_this(), text, seq](beast::error_code ec, std::size_t) {
                              self->writing_ = false;
                              if (ec) return self->close();
                              beast::get_lowest_layer(self->stream_).expires_never();
                              if (seq != 0) self->sent_ = seq;
                              self->send_latest();
                          });
    }

    void close() {
        closed_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    MapPages& pages_;
    Stream stream_;
    std::uint64_t ticket_;
    std::string head_;
    std::uint64_t sent_ = 0;  // the update the page has; 0: none yet
    bool writing_ = false;
    bool closed_ = false;
    std::array<char, 64> ignored_{};
};

// Opens the live feed on a connection whose request asked for it: takes a place among the map
// pages and starts the page's session with the stream. Without a place, the answer to send
// instead (429 when the client's address holds its share, 503 when all are taken).
template <class Stream>
std::optional<Reply> open_map_page(MapPages& pages, Stream& stream, const std::string& address_key,
                                   const std::string& server_name) {
    const MapPages::Place place = pages.admit(address_key);
    if (place.admission == MapPages::Admission::address_full) {
        Reply r = text_reply(http::status::too_many_requests, "too many map pages from this address");
        r.fields = {{"Retry-After", "30"}};
        return r;
    }
    if (place.admission == MapPages::Admission::full) {
        Reply r = text_reply(http::status::service_unavailable, "too many map pages open");
        r.fields = {{"Retry-After", "30"}};
        return r;
    }
    auto session = std::make_shared<MapPageSession<Stream>>(pages, std::move(stream), place.ticket, server_name);
    session->start();
    return std::nullopt;
}

}  // namespace corvane::relay
