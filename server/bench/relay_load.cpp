// Load test of corvane-relay: starts the real executable on a loopback port, connects N simulated
// pilots as WebSocket clients, has each send States at a fixed rate and measures how long the
// relay takes to forward them (send to receive, both on this machine's steady clock), whether any
// expected delivery is missing, and the server's own CPU time per delivered message from
// /proc/<pid>/stat.
//
//   relay_load [--pilots 500] [--rate 15] [--seconds 10] [--warmup 2] [--radius-nm 40]
//              [--threads 1] [--relay-threads N] [--write-delay-us US] [--send-ring 0]
//              [--meta 1] [--map-clients N] [--map-pages N] [--targets N] [--relay path/to/corvane-relay] [--log 1]
//              [--nodes N --redis HOST:PORT]
//
// --threads spreads the pilots' sockets over that many client threads; --relay-threads and
// --write-delay-us are handed to the relay as its --threads and --write-delay-us (left out, the
// relay runs a thread a core and its default delay); --send-ring 0 hands it --no-send-ring.
// --meta 1 has every pilot put itself on the map first (flight metadata of the largest kind);
// --map-clients N (up to 16, the connections one address may hold before they upgrade) adds N
// greedy clients without a key, on a thread of their own, that ask for /api/map over and over on
// kept-alive connections while the States flow, and reports what they were answered and how many
// listings the relay built (its map_listings_built_total metric over the measured window).
// --map-pages N puts every pilot on the group's map (as --meta 1 does, and with a position
// that moves with every State) and opens N map pages' live feeds (/api/map/live): it reports the
// bytes each page receives per update.
// --nodes N starts N relays that share their pilots through the Redis at --redis, and connects
// pilot i to node i mod N; it reports the relays' CPU together and Redis' own CPU and bytes a
// second (from its INFO) over the measured window. The expected deliveries are those of one node
// (the 19 nearest of all), checked as with one node: a shortfall, a State from a sender that is
// not among a receiver's 19 nearest, or a sequence gap fails the run. The map clients and pages
// ask the first node.
// --targets N (20 to 63) has every pilot ask for its N nearest: beside the 19 nearest, whose
// deliveries are checked and timed as without it, it counts the farther ones' States, which
// come about twice a second, and reports them apart.
//
// Runs are bounded: connecting gives up after 30 s, and the whole run ends after warm-up,
// measurement and a 2 s drain.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/flight_meta.h"
#include "proto/packet.h"
#include "relay_core.h"

namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point epoch = Clock::now();
double now_s() { return std::chrono::duration<double>(Clock::now() - epoch).count(); }

double realtime_s() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// The kernel stamps received data with the real-time clock; this turns such a stamp into
// now_s()'s time line. Both clocks run at the same rate; only a step of the real-time clock
// during the run would move them apart.
const double realtime_at_epoch = realtime_s() - now_s();

struct Options {
    int pilots = 500;
    int rate = 15;
    double seconds = 10;
    double warmup = 2;
    double radius_nm = 40;
    int threads = 1;         // client threads, each with its own share of the sockets
    int relay_threads = 0;   // the relay's --threads; 0: not given
    int write_delay_us = -1;  // the relay's --write-delay-us; negative: not given
    bool send_ring = true;    // false: the relay's --no-send-ring
    bool meta = false;  // every pilot sends flight metadata, so that it is on the map
    int map_clients = 0;  // greedy /api/map clients
    bool log = false;  // let the relay log to stderr
    int map_pages = 0;  // live map feeds opened; with any, the pilots send flight metadata
    std::size_t targets = corvane::relay_neighbours;  // nearest each pilot asks for
    std::string relay;
    int nodes = 1;      // relays, sharing their pilots through `redis` when more than one
    std::string redis;  // HOST:PORT
};

struct Stats {
    double window_start = 0;  // send times inside [start, end) are counted
    double window_end = 0;
    std::vector<double> latencies;  // s, for States sent inside the window: send to arrival at the client's socket
    std::vector<double> read_latencies;  // s, the same States: send to the client's reading them
    std::uint64_t sent_in_window = 0;
    std::uint64_t expected_in_window = 0;  // sum over sent States of their receivers
    std::uint64_t lost = 0;                // gaps in a sender's sequence at a receiver (its 19 nearest)
    std::uint64_t farther_in_window = 0;   // States received from senders beyond a receiver's 19 nearest
    std::uint64_t skipped_sends = 0;       // a send found the previous one still in progress
    int connected = 0;
    int closed = 0;
};

// One simulated pilot. The client side of the WebSocket is written by hand, small and cheap,
// so that the load generator leaves as much of the machine as it can to the relay.
class Pilot : public std::enable_shared_from_this<Pilot> {
public:
    Pilot(asio::io_context& ioc, Stats& stats, int index, std::uint32_t id, double lat, double lon)
        : sock_(ioc), timer_(ioc), stats_(stats), index_(index), id_(id), lat_(lat), lon_(lon) {}

    int index() const { return index_; }
    std::uint32_t id() const { return id_; }
    std::size_t receivers = 0;            // how many pilots should receive each of our States
    std::vector<std::uint32_t> last_seq;  // per sender index: last seq received
    std::vector<bool> nearest;            // per sender index: among our 19 nearest

    void connect(const tcp::endpoint& ep, const std::string& target, std::function<void(bool)> done) {
        sock_.async_connect(ep, [self = shared_from_this(), target, done](beast::error_code ec) {
            if (ec) return done(false);
            self->sock_.set_option(tcp::no_delay(true));
            // The kernel's arrival time of what we read: how late the relay delivered, whatever
            // this client's own backlog.
            const int on = 1;
            ::setsockopt(self->sock_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            self->request_ = "GET " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
            asio::async_write(self->sock_, asio::buffer(self->request_), [self, done](beast::error_code e, std::size_t) {
                if (e) return done(false);
                asio::async_read_until(self->sock_, asio::dynamic_buffer(self->answer_), "\r\n\r\n",
                                       [self, done](beast::error_code e2, std::size_t n) {
                                           if (e2 || self->answer_.find(" 101 ") == std::string::npos) return done(false);
                                           const std::string_view early = std::string_view(self->answer_).substr(n);
                                           const double t = now_s();
                                           self->take({reinterpret_cast<const std::uint8_t*>(early.data()), early.size()}, t, t);
                                           self->read();
                                           done(true);
                                       });
            });
        });
    }

    // Puts the pilot on the map with flight metadata as long as a plug-in sends it.
    void send_meta() {
        corvane::meta::Landing landing;
        landing.vs = -531;
        landing.g = 1.25f;
        const std::string fields = corvane::json_pair("type", "C172") +
                                   corvane::json_pair("model", std::string(corvane::meta::max_model, 'm')) +
                                   corvane::json_pair("reg", "N172SP") + corvane::json_pair("from", "LSZH") +
                                   corvane::json_pair("to", "EDDF") +
                                   corvane::json_pair("img", std::string(32, 'a'));
        const std::string text = corvane::meta::meta_text("LOAD" + std::to_string(index_), fields, landing, true);
        write_frame(corvane::ws::opcode::text, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    bool moving = false;  // each State a little further north, so the map has news for every page

    void start_sending(double first, double period, double stop_at) {
        period_ = period;
        stop_at_ = stop_at;
        next_ = first;
        schedule();
    }

private:
    void schedule() {
        if (next_ >= stop_at_) return;
        timer_.expires_at(epoch + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(next_)));
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->send_state();
            self->next_ += self->period_;
            self->schedule();
        });
    }

    void send_state() {
        if (writing_) {
            ++stats_.skipped_sends;
            return;
        }
        corvane::State s;
        s.id = id_;
        s.seq = ++seq_;
        s.t = now_s();
        if (moving) lat_ += 1e-5;
        s.lat = lat_;
        s.lon = lon_;
        s.heading = static_cast<float>(index_ % 360);
        s.elev = 1000;
        s.gs = 60;
        s.vs = 0;
        if (s.t >= stats_.window_start && s.t < stats_.window_end) {
            ++stats_.sent_in_window;
            stats_.expected_in_window += receivers;
        }
        write_frame(corvane::ws::opcode::binary, corvane::Packet{s}.encode());
    }

    // A masked frame, as the plug-in sends it.
    void write_frame(std::uint8_t op, std::span<const std::uint8_t> payload) {
        const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
        std::uint8_t header[corvane::ws::max_frame_header];
        out_.assign(header, header + corvane::ws::frame_header(op, payload.size(), mask, header));
        for (std::size_t i = 0; i < payload.size(); ++i) out_.push_back(payload[i] ^ mask[i & 3]);
        writing_ = true;
        asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](beast::error_code, std::size_t) {
            self->writing_ = false;
        });
    }

    void read() {
        sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->read_ready()) {
                ++self->stats_.closed;
                return;
            }
            self->read();
        });
    }

    // Reads what has arrived, each read with the kernel's arrival time; false once the socket
    // ended or failed.
    bool read_ready() {
        for (;;) {
            iovec iov{rbuf_.data(), rbuf_.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            const double read_at = now_s();
            double arrived = read_at;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    arrived = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9 - realtime_at_epoch;
                }
            }
            take({rbuf_.data(), static_cast<std::size_t>(n)}, arrived, read_at);
            if (static_cast<std::size_t>(n) < rbuf_.size()) return true;
        }
    }

    // Hands received bytes to the frame reader and every whole binary message to on_packet.
    // A read's stamp is that of the newest data in it, so a State that waited in the socket
    // for a later one counts as arrived with it.
    void take(std::span<const std::uint8_t> bytes, double arrived, double read_at) {
        corvane::ws::FrameReader::Message m;
        do {
            bytes = bytes.subspan(reader_.append(bytes));
            for (;;) {
                const auto st = reader_.next(m);
                if (st == corvane::ws::FrameReader::Status::need_more) break;
                if (st == corvane::ws::FrameReader::Status::error) return;
                if (m.op == corvane::ws::opcode::binary) on_packet(m.payload, arrived, read_at);
            }
        } while (!bytes.empty());
    }

    void on_packet(std::span<const std::uint8_t> data, double arrived, double read_at) {
        auto p = corvane::Packet::decode(data);
        if (!p) return;
        const auto* s = std::get_if<corvane::State>(&p->body);
        if (!s) return;
        const std::uint32_t sender = s->id - 1;  // ids are index + 1
        if (sender >= last_seq.size()) return;
        if (!nearest[sender]) {
            // One of the farther targets: every few States by design.
            if (s->t >= stats_.window_start && s->t < stats_.window_end) ++stats_.farther_in_window;
            return;
        }
        if (s->t >= stats_.window_start && s->t < stats_.window_end) {
            stats_.latencies.push_back(arrived - s->t);
            stats_.read_latencies.push_back(read_at - s->t);
            if (last_seq[sender] != 0 && s->seq > last_seq[sender] + 1) stats_.lost += s->seq - last_seq[sender] - 1;
        }
        last_seq[sender] = std::max(last_seq[sender], s->seq);
    }

    tcp::socket sock_;
    asio::steady_timer timer_;
    std::string request_;
    std::string answer_;
    std::array<std::uint8_t, 65536> rbuf_{};
    corvane::ws::FrameReader reader_{corvane::ws::Sender::server, 1 << 20};
    Stats& stats_;
    int index_;
    std::uint32_t id_;
    double lat_, lon_;
    std::uint32_t seq_ = 0;
    std::vector<std::uint8_t> out_;
    bool writing_ = false;
    double period_ = 1, stop_at_ = 0, next_ = 0;
};

// One map page's live feed: counts what arrives and the updates in it while the window is open.
class MapPageClient : public std::enable_shared_from_this<MapPageClient> {
public:
    MapPageClient(asio::io_context& ioc, const Stats& window) : sock_(ioc), window_(window) {}

    std::uint64_t bytes = 0;    // received inside the window
    std::uint64_t updates = 0;  // events received inside the window
    bool refused = false;       // no feed: the connection failed or the answer was not 200
    bool closed = false;        // the feed ended before the run did

    // `opened` is called once the answer's head is in (or the attempt failed).
    void open(const tcp::endpoint& ep, std::function<void()> opened) {
        opened_ = std::move(opened);
        sock_.async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->fail();
            self->request_ = "GET /api/map/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            asio::async_write(self->sock_, asio::buffer(self->request_), [self](beast::error_code e, std::size_t) {
                if (e) return self->fail();
                self->read();
            });
        });
    }

private:
    void fail() {
        refused = true;
        if (auto f = std::exchange(opened_, nullptr)) f();
    }

    void read() {
        sock_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) {
                if (!self->head_done_) return self->fail();
                self->closed = true;
                return;
            }
            self->take(std::string_view(self->buf_.data(), n));
            self->read();
        });
    }

    void take(std::string_view data) {
        if (!head_done_) {
            head_ += data;
            const std::size_t end = head_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            if (head_.find(" 200 ") == std::string::npos) refused = true;
            head_done_ = true;
            if (auto f = std::exchange(opened_, nullptr)) f();
            data = std::string_view(head_).substr(end + 4);
            const std::string rest(data);
            return count(rest);
        }
        count(data);
    }

    // An event ends with an empty line: "\n\n", which one read may split.
    void count(std::string_view data) {
        const double t = now_s();
        for (std::size_t i = 0; i < data.size(); ++i) {
            const bool end = data[i] == '\n' && last_newline_;
            last_newline_ = data[i] == '\n' && !end;
            if (!end) continue;
            ++events_;  // the first is the "retry:" line that opens the stream
            if (events_ > 1 && t >= window_.window_start && t < window_.window_end) ++updates;
        }
        if (t >= window_.window_start && t < window_.window_end) bytes += data.size();
    }

    tcp::socket sock_;
    const Stats& window_;
    std::string request_;
    std::string head_;
    bool head_done_ = false;
    std::array<char, 65536> buf_{};
    std::uint64_t events_ = 0;
    bool last_newline_ = false;
    std::function<void()> opened_;
};

// A client without a key that asks for the map listing again as soon as it has the answer, on
// one kept-alive connection (a new one when the relay closes it), until `stop_at`.
class MapClient : public std::enable_shared_from_this<MapClient> {
public:
    struct Counts {
        std::uint64_t listings = 0;  // 200 answers
        std::uint64_t not_modified = 0;
        std::uint64_t refused = 0;  // 429
        std::uint64_t other = 0;
        std::size_t listing_bytes = 0;  // of the latest listing
    };

    MapClient(asio::io_context& ioc, tcp::endpoint ep, Counts& counts, double stop_at)
        : stream_(ioc), ep_(ep), counts_(counts), stop_at_(stop_at) {}

    void start() {
        stream_.async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->retry();
            self->ask();
        });
    }

private:
    void ask() {
        if (now_s() >= stop_at_) return;
        req_ = {boost::beast::http::verb::get, "/api/map", 11};
        req_.set(boost::beast::http::field::host, "127.0.0.1");
        boost::beast::http::async_write(stream_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->retry();
            self->parser_.emplace();
            self->parser_->body_limit(64 << 20);
            boost::beast::http::async_read(self->stream_, self->buf_, *self->parser_,
                                           [self](beast::error_code e, std::size_t) {
                                               if (e) return self->retry();
                                               self->count(self->parser_->get());
                                               if (!self->parser_->get().keep_alive()) return self->retry();
                                               self->ask();
                                           });
        });
    }

    void count(const boost::beast::http::response<boost::beast::http::string_body>& res) {
        switch (res.result_int()) {
        case 200: ++counts_.listings, counts_.listing_bytes = res.body().size(); break;
        case 304: ++counts_.not_modified; break;
        case 429: ++counts_.refused; break;
        default: ++counts_.other;
        }
    }

    void retry() {
        if (now_s() >= stop_at_) return;
        beast::error_code ignored;
        stream_.socket().close(ignored);
        buf_.clear();
        start();
    }

    beast::tcp_stream stream_;
    tcp::endpoint ep_;
    Counts& counts_;
    double stop_at_;
    beast::flat_buffer buf_;
    boost::beast::http::request<boost::beast::http::empty_body> req_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
};

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    // Fields after the command name: state is field 3; utime and stime are fields 14 and 15.
    std::string_view rest(text);
    rest.remove_prefix(paren + 2);
    unsigned long long values[13] = {};
    for (int field = 3; field <= 15; ++field) {
        const std::size_t sp = rest.find(' ');
        const std::string_view tok = rest.substr(0, sp);
        if (field >= 14) std::from_chars(tok.data(), tok.data() + tok.size(), values[field - 3]);
        rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
    }
    return static_cast<double>(values[11] + values[12]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto tv = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// A counter from the relay's /metrics ("corvane_relay_" and `name`); none when the relay does not
// report it or does not answer.
std::optional<double> relay_metric(const tcp::endpoint& ep, const std::string& name) {
    namespace http = boost::beast::http;
    try {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.expires_after(std::chrono::seconds(5));
        stream.connect(ep);
        http::request<http::empty_body> req{http::verb::get, "/metrics", 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(stream, req);
        beast::flat_buffer buf;
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        const std::string line = "\ncorvane_relay_" + name + " ";
        const std::size_t at = res.body().find(line);
        if (at == std::string::npos) return std::nullopt;
        return std::strtod(res.body().c_str() + at + line.size(), nullptr);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Redis' own figures from INFO: the CPU it used, s, and the bytes it read and wrote.
struct RedisInfo {
    double cpu_s = 0;
    double in_bytes = 0;
    double out_bytes = 0;
};
std::optional<RedisInfo> redis_info(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    try {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.expires_after(std::chrono::seconds(5));
        stream.connect(tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                                     static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))));
        const std::string request = "*1\r\n$4\r\nINFO\r\n";
        asio::write(stream, asio::buffer(request));
        std::string in;
        asio::read_until(stream, asio::dynamic_buffer(in), "\r\n");
        const std::size_t length = std::stoul(in.substr(1));
        const std::size_t body = in.find("\r\n") + 2;
        while (in.size() < body + length) asio::read(stream, asio::dynamic_buffer(in), asio::transfer_at_least(1));
        auto field = [&](const std::string& name) {
            const std::size_t at = in.find("\n" + name + ":");
            return at == std::string::npos ? 0.0 : std::strtod(in.c_str() + at + name.size() + 2, nullptr);
        };
        return RedisInfo{field("used_cpu_sys") + field("used_cpu_user"), field("total_net_input_bytes"),
                         field("total_net_output_bytes")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::uint16_t free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

bool parse_number(std::string_view text, double& out) {
    // Whole numbers or one decimal point: enough for the flags here, with no locale involved.
    double value = 0, scale = 0;
    if (text.empty()) return false;
    for (char c : text) {
        if (c == '.' && scale == 0) {
            scale = 1;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (scale != 0) scale *= 10;
        } else {
            return false;
        }
    }
    out = scale > 0 ? value / scale : value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.relay = (std::filesystem::path(argv[0]).parent_path() / "corvane-relay").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        double v = 0;
        if (flag == "--relay") {
            o.relay = argv[i + 1];
            continue;
        }
        if (flag == "--redis") {
            o.redis = argv[i + 1];
            continue;
        }
        if (!parse_number(argv[i + 1], v)) {
            std::fprintf(stderr, "bad value for %s\n", argv[i]);
            return 2;
        }
        if (flag == "--pilots") o.pilots = static_cast<int>(v);
        else if (flag == "--rate") o.rate = static_cast<int>(v);
        else if (flag == "--seconds") o.seconds = std::min(v, 120.0);
        else if (flag == "--warmup") o.warmup = std::min(v, 30.0);
        else if (flag == "--radius-nm") o.radius_nm = v;
        else if (flag == "--log") o.log = v != 0;
        else if (flag == "--threads") o.threads = static_cast<int>(v);
        else if (flag == "--relay-threads") o.relay_threads = static_cast<int>(v);
        else if (flag == "--write-delay-us") o.write_delay_us = static_cast<int>(std::min(v, 1e6));
        else if (flag == "--send-ring") o.send_ring = v != 0;
        else if (flag == "--map-pages") o.map_pages = static_cast<int>(std::min(v, 500.0));
        else if (flag == "--meta") o.meta = v != 0;
        else if (flag == "--map-clients") o.map_clients = static_cast<int>(v);
        else if (flag == "--nodes") o.nodes = static_cast<int>(v);
        else if (flag == "--targets") o.targets = std::clamp(static_cast<std::size_t>(v), corvane::relay_neighbours, corvane::relay_targets);
        else {
            std::fprintf(stderr, "unknown flag %s\n", argv[i]);
            return 2;
        }
    }
    if (o.pilots < 2 || o.pilots > 5000 || o.rate < 1 || o.rate > 100 || o.threads < 1 || o.threads > 64 ||
        o.relay_threads < 0 || o.relay_threads > 256 || o.map_clients < 0 || o.map_clients > 16 || o.nodes < 1 ||
        o.nodes > 8 || (o.nodes > 1 && o.redis.empty())) {
        std::fprintf(stderr, "--pilots 2..5000, --rate 1..100, --threads 1..64, --relay-threads 1..256, --map-clients 0..16, "
                             "--nodes 1..8 (with --redis beyond 1)\n");
        return 2;
    }
    if (o.map_pages > 0) o.meta = true;  // a page shows only pilots with flight metadata
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    // Pilots spread evenly over a disc, so that most have more than 19 others within 100 nm.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> uni(0, 1);
    const double lat0 = 47.0, lon0 = 8.0;
    std::vector<std::pair<double, double>> where;
    for (int i = 0; i < o.pilots; ++i) {
        const double r = o.radius_nm * std::sqrt(uni(rng)) * corvane::nautical_mile_m;
        const double b = 2 * std::numbers::pi * uni(rng);
        const double dlat = r * std::cos(b) / corvane::earth_radius_m * 180 / std::numbers::pi;
        const double dlon = r * std::sin(b) / (corvane::earth_radius_m * std::cos(lat0 * std::numbers::pi / 180)) *
                            180 / std::numbers::pi;
        where.push_back({lat0 + dlat, lon0 + dlon});
    }
    // Who should receive whom: the 19 nearest within 100 nm, worked out independently here.
    std::vector<std::size_t> receivers(where.size(), 0);
    std::vector<std::vector<bool>> nearest(where.size(), std::vector<bool>(where.size(), false));
    for (std::size_t r = 0; r < where.size(); ++r) {
        std::vector<std::pair<double, std::size_t>> near;
        for (std::size_t s = 0; s < where.size(); ++s) {
            if (s == r) continue;
            const double d = corvane::great_circle_m(where[r].first, where[r].second, where[s].first, where[s].second);
            if (d <= corvane::relay_range_nm * corvane::nautical_mile_m) near.push_back({d, s});
        }
        std::sort(near.begin(), near.end());
        for (std::size_t k = 0; k < std::min(corvane::relay_neighbours, near.size()); ++k) {
            ++receivers[near[k].second];
            nearest[r][near[k].second] = true;
        }
    }

    // The server, with one key per pilot.
    char tmpl[] = "/tmp/relay-load-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir = tmpl;
    {
        std::ofstream keys(dir / "keys.txt");
        for (int i = 0; i < o.pilots; ++i) keys << "ORB-LOAD-" << i << " Pilot" << i << "\n";
    }
    const std::string keys_path = (dir / "keys.txt").string();
    std::vector<pid_t> pids;
    std::vector<tcp::endpoint> eps;
    auto finish = [&](int code) {
        for (const pid_t pid : pids) kill(pid, SIGTERM);
        for (const pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        std::filesystem::remove_all(dir);
        return code;
    };
    std::string listen;  // the first node's
    for (int node = 0; node < o.nodes; ++node) {
        const std::uint16_t port = free_port();
        const std::string node_listen = "127.0.0.1:" + std::to_string(port);
        if (node == 0) listen = node_listen;
        const std::string data_path = (dir / ("data" + std::to_string(node))).string();
        std::vector<std::string> relay_args = {o.relay, "--listen", node_listen, "--keys", keys_path, "--data", data_path};
        if (!o.log) relay_args.push_back("--quiet");
        if (o.relay_threads > 0) {
            relay_args.push_back("--threads");
            relay_args.push_back(std::to_string(o.relay_threads));
        }
        if (o.write_delay_us >= 0) {
            relay_args.push_back("--write-delay-us");
            relay_args.push_back(std::to_string(o.write_delay_us));
        }
        if (!o.send_ring) relay_args.push_back("--no-send-ring");
        // More pilots than the relay takes by default: room for them all, and the pages.
        if (const std::size_t wanted = static_cast<std::size_t>(o.pilots) + 64; wanted > 2000) {
            relay_args.push_back("--max-connections");
            relay_args.push_back(std::to_string(wanted));
        }
        if (o.map_pages > 0) {
            // All from this one address, and room for a browser to look too.
            relay_args.push_back("--max-map-pages-per-address");
            relay_args.push_back(std::to_string(o.map_pages + 4));
        }
        if (!o.redis.empty()) {
            relay_args.push_back("--redis");
            relay_args.push_back(o.redis);
        }
        std::vector<char*> relay_argv;
        for (auto& a : relay_args) relay_argv.push_back(a.data());
        relay_argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            execv(o.relay.c_str(), relay_argv.data());
            _exit(127);
        }
        pids.push_back(pid);
        eps.emplace_back(asio::ip::make_address("127.0.0.1"), port);
    }
    const tcp::endpoint ep = eps.front();
    // Wait until the servers listen.
    for (const tcp::endpoint& node : eps) {
        bool listening = false;
        for (int i = 0; i < 100 && !listening; ++i) {
            asio::io_context probe_ioc;
            tcp::socket probe(probe_ioc);
            beast::error_code ec;
            probe.connect(node, ec);
            listening = !ec;
            if (!listening) std::this_thread::sleep_for(50ms);
        }
        if (!listening) {
            std::fprintf(stderr, "the relay did not start (%s)\n", o.relay.c_str());
            return finish(1);
        }
    }
    auto relays_cpu = [&] {
        double sum = 0;
        for (const pid_t pid : pids) sum += cpu_seconds(pid);
        return sum;
    };

    // Each client thread serves its own share of the pilots with its own statistics.
    struct Group {
        asio::io_context ioc{1};
        Stats stats;
        std::vector<std::shared_ptr<Pilot>> pilots;
    };
    std::vector<std::unique_ptr<Group>> groups;
    for (int g = 0; g < o.threads; ++g) groups.push_back(std::make_unique<Group>());
    for (int i = 0; i < o.pilots; ++i) {
        Group& g = *groups[static_cast<std::size_t>(i % o.threads)];
        auto p = std::make_shared<Pilot>(g.ioc, g.stats, i, static_cast<std::uint32_t>(i + 1), where[i].first,
                                         where[i].second);
        p->receivers = receivers[static_cast<std::size_t>(i)];
        p->last_seq.assign(static_cast<std::size_t>(o.pilots), 0);
        p->nearest = std::move(nearest[static_cast<std::size_t>(i)]);
        p->moving = o.map_pages > 0;
        g.pilots.push_back(p);
    }
    // A few upgrades at a time, as a crowd coming online would: every pilot comes from the one
    // loopback address, and the relay lets an address hold only 16 connections that are not yet
    // upgraded before its oldest gives way.
    constexpr int max_in_flight = 8;
    int connected = 0;
    const auto connect_deadline = Clock::now() + 30s;
    for (auto& group : groups) {
        Group& g = *group;
        std::size_t next = 0;
        int failed = 0, in_flight = 0;
        std::function<void()> launch = [&] {
            while (in_flight < max_in_flight && next < g.pilots.size()) {
                auto& p = g.pilots[next++];
                const std::string target = std::string(corvane::traffic_path) + "?" +
                                           corvane::traffic_query(corvane::relay_id(p->id()), true,
                                                                  "ORB-LOAD-" + std::to_string(p->index()),
                                                                  o.targets);
                ++in_flight;
                p->connect(eps[static_cast<std::size_t>(p->index()) % eps.size()], target, [&, p](bool ok) {
                    if (ok && o.meta) p->send_meta();
                    --in_flight;
                    ok ? ++g.stats.connected : ++failed;
                    launch();
                });
            }
        };
        launch();
        const int want = static_cast<int>(g.pilots.size());
        while (g.stats.connected + failed < want && Clock::now() < connect_deadline) g.ioc.run_for(10ms);
        connected += g.stats.connected;
    }
    if (connected < o.pilots) {
        std::fprintf(stderr, "only %d of %d pilots connected\n", connected, o.pilots);
        return finish(1);
    }

    if (o.map_pages > 0) {
        // For a browser to look at the same map meanwhile (server/bench/map_page_load.py does).
        std::printf("map page: http://%s/\n", listen.c_str());
        std::fflush(stdout);
    }

    const double start = now_s() + 0.1;
    const double period = 1.0 / o.rate;
    const double window_start = start + o.warmup;
    const double window_end = window_start + o.seconds;
    const double end_at = window_end + 2.0;
    for (auto& g : groups) {
        g->stats.window_start = window_start;
        g->stats.window_end = window_end;
        for (auto& p : g->pilots) p->start_sending(start + period * uni(rng), period, window_end);
    }
    auto at = [](double t) { return epoch + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t)); };
    std::vector<std::thread> threads;
    for (auto& g : groups) threads.emplace_back([&ioc = g->ioc, until = at(end_at)] { ioc.run_until(until); });
    // The map pages on a thread of their own, open from before the warm-up to the end.
    asio::io_context pages_ioc{1};
    Stats page_window;
    page_window.window_start = window_start;
    page_window.window_end = window_end;
    // A few at a time, like the pilots: the relay keeps only 16 connections of one address that
    // are not yet a page or a pilot.
    std::vector<std::shared_ptr<MapPageClient>> pages;
    for (int i = 0; i < o.map_pages; ++i) pages.push_back(std::make_shared<MapPageClient>(pages_ioc, page_window));
    std::size_t next_page = 0;
    std::function<void()> open_next = [&] {
        if (next_page < pages.size()) pages[next_page++]->open(ep, open_next);
    };
    for (int i = 0; i < std::min(o.map_pages, max_in_flight); ++i) open_next();
    if (o.map_pages > 0) threads.emplace_back([&pages_ioc, until = at(end_at)] { pages_ioc.run_until(until); });
    asio::io_context map_ioc{1};
    std::vector<MapClient::Counts> map_counts(static_cast<std::size_t>(o.map_clients));
    for (auto& c : map_counts) std::make_shared<MapClient>(map_ioc, ep, c, window_end)->start();
    if (o.map_clients > 0) threads.emplace_back([&map_ioc, until = at(end_at)] { map_ioc.run_until(until); });

    std::this_thread::sleep_until(at(window_start));
    const double cpu0 = relays_cpu(), own0 = own_cpu_seconds(), t0 = now_s();
    const auto redis0 = o.redis.empty() ? std::nullopt : redis_info(o.redis);
    const auto built0 = o.map_clients > 0 ? relay_metric(ep, "map_listings_built_total") : std::nullopt;
    std::this_thread::sleep_until(at(window_end));
    const auto built1 = built0 ? relay_metric(ep, "map_listings_built_total") : std::nullopt;
    // Shares of a core while the States flow; the CPU per delivery also counts the drain, which
    // delivers the window's last messages.
    const auto redis1 = redis0 ? redis_info(o.redis) : std::nullopt;
    const double cpu_sending = relays_cpu() - cpu0, own_sending = own_cpu_seconds() - own0, sending = now_s() - t0;
    std::this_thread::sleep_until(at(end_at));
    const double cpu1 = relays_cpu();
    for (auto& t : threads) t.join();

    Stats stats;
    for (auto& g : groups) {
        const Stats& s = g->stats;
        stats.latencies.insert(stats.latencies.end(), s.latencies.begin(), s.latencies.end());
        stats.read_latencies.insert(stats.read_latencies.end(), s.read_latencies.begin(), s.read_latencies.end());
        stats.sent_in_window += s.sent_in_window;
        stats.expected_in_window += s.expected_in_window;
        stats.lost += s.lost;
        stats.farther_in_window += s.farther_in_window;
        stats.skipped_sends += s.skipped_sends;
        stats.closed += s.closed;
    }
    auto& lat = stats.latencies;
    std::sort(lat.begin(), lat.end());
    std::sort(stats.read_latencies.begin(), stats.read_latencies.end());
    auto pct_of = [](const std::vector<double>& v, double q) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))] * 1e3;
    };
    auto pct = [&](double q) { return pct_of(lat, q); };
    double mean_fanout = 0;
    for (std::size_t r : receivers) mean_fanout += static_cast<double>(r);
    mean_fanout /= static_cast<double>(receivers.size());
    const double relay_cpu = cpu1 - cpu0;
    std::printf("pilots %d, %d states/s each, %.0f s measured after %.0f s warm-up, disc radius %.0f nm, %d client thread%s\n",
                o.pilots, o.rate, o.seconds, o.warmup, o.radius_nm, o.threads, o.threads == 1 ? "" : "s");
    std::printf("receivers per state: %.2f on average; states sent %llu; deliveries expected %llu, received %zu (%.0f/s)\n",
                mean_fanout, static_cast<unsigned long long>(stats.sent_in_window),
                static_cast<unsigned long long>(stats.expected_in_window), lat.size(),
                static_cast<double>(lat.size()) / o.seconds);
    std::printf("lost (sequence gaps) %llu, sends skipped by the client %llu, connections closed %d\n",
                static_cast<unsigned long long>(stats.lost), static_cast<unsigned long long>(stats.skipped_sends),
                stats.closed);
    std::printf("latency ms, send to arrival at the client's socket: median %.3f, p90 %.3f, p99 %.3f, max %.3f\n",
                pct(0.5), pct(0.9), pct(0.99), lat.empty() ? 0.0 : lat.back() * 1e3);
    const auto& rl = stats.read_latencies;
    std::printf("latency ms, send to read by the client:         median %.3f, p90 %.3f, p99 %.3f, max %.3f\n",
                pct_of(rl, 0.5), pct_of(rl, 0.9), pct_of(rl, 0.99), rl.empty() ? 0.0 : rl.back() * 1e3);
    // The relay's CPU per delivery is measured over the window and the drain, which together
    // carry the window's deliveries (and a few of the warm-up's last ones).
    std::printf("relay CPU %.1f%% of one core, %.2f us per delivery; load client CPU %.1f%% of one core\n",
                100 * cpu_sending / sending, lat.empty() ? 0.0 : relay_cpu / static_cast<double>(lat.size()) * 1e6,
                100 * own_sending / sending);
    std::printf("relay CPU per pilot while the States flow: %.1f us a second\n", cpu_sending / sending / o.pilots * 1e6);
    if (o.targets > corvane::relay_neighbours) {
        std::printf("farther targets (beyond the 19 nearest, up to %zu): %.1f States a second per pilot\n", o.targets,
                    static_cast<double>(stats.farther_in_window) / o.seconds / o.pilots);
    }
    if (o.nodes > 1) std::printf("%d relays through Redis at %s, CPU above of all of them\n", o.nodes, o.redis.c_str());
    if (redis0 && redis1) {
        std::printf("Redis CPU %.1f%% of one core, %.2f MB/s in, %.2f MB/s out\n", 100 * (redis1->cpu_s - redis0->cpu_s) / sending,
                    (redis1->in_bytes - redis0->in_bytes) / sending / 1e6, (redis1->out_bytes - redis0->out_bytes) / sending / 1e6);
    }
    if (o.map_pages > 0) {
        std::uint64_t bytes = 0, updates = 0;
        int refused = 0, closed = 0;
        std::vector<double> per_update;  // bytes per update of each page
        for (const auto& p : pages) {
            bytes += p->bytes;
            updates += p->updates;
            refused += p->refused ? 1 : 0;
            closed += p->closed ? 1 : 0;
            if (p->updates > 0) per_update.push_back(static_cast<double>(p->bytes) / static_cast<double>(p->updates));
        }
        std::sort(per_update.begin(), per_update.end());
        std::printf("map pages %d (%d refused, %d closed early): %.1f updates each in %.0f s, bytes per update per "
                    "page median %.0f, max %.0f; %.1f kB/s per page\n",
                    o.map_pages, refused, closed, static_cast<double>(updates) / o.map_pages, o.seconds,
                    per_update.empty() ? 0.0 : per_update[per_update.size() / 2],
                    per_update.empty() ? 0.0 : per_update.back(), static_cast<double>(bytes) / o.map_pages / o.seconds / 1e3);
    }
    if (o.map_clients > 0) {
        MapClient::Counts all;
        for (const auto& c : map_counts) {
            all.listings += c.listings;
            all.not_modified += c.not_modified;
            all.refused += c.refused;
            all.other += c.other;
            all.listing_bytes = std::max(all.listing_bytes, c.listing_bytes);
        }
        const double span = window_end - start;
        std::printf("%d map clients: %.1f listings/s (%zu bytes each), %.1f refused (429)/s, %.1f other/s\n",
                    o.map_clients, static_cast<double>(all.listings) / span, all.listing_bytes,
                    static_cast<double>(all.refused) / span, static_cast<double>(all.not_modified + all.other) / span);
        if (built0 && built1) {
            std::printf("map listings built by the relay: %.1f/s\n", (*built1 - *built0) / o.seconds);
        } else {
            std::printf("map listings built by the relay: not reported (a relay without the counter builds one for each answer)\n");
        }
    }
    // With 19 targets, a State from a sender beyond a receiver's 19 nearest is one delivered in
    // place of a nearer one; with more, those come by design and are counted above.
    const std::uint64_t misplaced = o.targets > corvane::relay_neighbours ? 0 : stats.farther_in_window;
    const double nearest_share = lat.empty() ? 0.0 : 100.0 * static_cast<double>(lat.size()) /
                                                         static_cast<double>(lat.size() + misplaced);
    std::printf("deliveries: %.2f%% of those expected, %.3f%% of them from the receivers' 19 nearest "
                "(%llu from farther senders)\n",
                stats.expected_in_window == 0 ? 0.0
                                              : 100.0 * static_cast<double>(lat.size()) /
                                                    static_cast<double>(stats.expected_in_window),
                nearest_share, static_cast<unsigned long long>(misplaced));
    const bool ok = stats.lost == 0 && lat.size() == stats.expected_in_window && misplaced == 0 && pct(0.5) < 5.0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return finish(ok ? 0 : 1);
}
