#include "map/map_feed.h"
#include "map/map_listing.h"
#include "map/map_pages.h"
#include "io/out_queue.h"
#include "relay_core.h"
#include "http/address_rates.h"
#include "routing/cells.h"
#include "stores/core_helpers.h"
#include "http/etag.h"
#include "cluster/foreign_pilots.h"
#include "stores/livery_ledger.h"
#include "io/log_line.h"
#include "map/map_cache.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "proto/packet.h"

namespace corvane::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const Packet& p) { return p.encode(); }

Bytes state_bytes(std::uint32_t id, double lat, double lon, std::uint32_t seq = 1) {
    State s;
    s.id = id;
    s.seq = seq;
    s.lat = lat;
    s.lon = lon;
    s.gs = 50;
    s.vs = 0;
    return Packet{s}.encode();
}

Bytes hello_bytes(std::uint32_t id, std::string cs) {
    Hello h;
    h.id = id;
    h.cs = std::move(cs);
    h.acf = "Aircraft/Laminar Research/Cessna 172SP/Cessna_172SP.acf";
    return Packet{h}.encode();
}

// A connection's side as the router sees it: every delivered packet, decoded.
struct Recorder : Sink {
    std::vector<Packet> got;
    std::vector<Bytes> raw;  // as delivered
    int replaced_count = 0;
    void deliver(const SharedBytes& packet) override {
        raw.push_back(*packet);
        auto p = Packet::decode(*packet);
        ASSERT_TRUE(p.has_value());
        got.push_back(*p);
    }
    void replaced() override { ++replaced_count; }

    // Sender ids of the States received.
    std::multiset<std::uint32_t> state_senders() const {
        std::multiset<std::uint32_t> out;
        for (const auto& p : got) {
            if (const auto* s = std::get_if<State>(&p.body)) out.insert(s->id);
        }
        return out;
    }
    template <class T>
    std::size_t count() const {
        return static_cast<std::size_t>(
            std::count_if(got.begin(), got.end(), [](const Packet& p) { return std::holds_alternative<T>(p.body); }));
    }
};

// The point reached from (lat, lon) after `nm` nautical miles on the initial bearing.
std::pair<double, double> offset(double lat, double lon, double nm, double bearing_deg) {
    constexpr double rad = std::numbers::pi / 180.0;
    const double d = nm * nautical_mile_m / earth_radius_m;
    const double b = bearing_deg * rad;
    const double la = lat * rad;
    const double lat2 = std::asin(std::sin(la) * std::cos(d) + std::cos(la) * std::sin(d) * std::cos(b));
    const double lon2 =
        lon * rad + std::atan2(std::sin(b) * std::sin(d) * std::cos(la), std::cos(d) - std::sin(la) * std::sin(lat2));
    return {lat2 / rad, lon2 / rad};
}

// --- keys, queries, text -----------------------------------------------------------------

TEST(KeyTable, ParsesLinesAndFindsKeys) {
    auto table = KeyTable::parse(
        "# accounts\n"
        "\n"
        "ORB-AAAA-BBBB-CCCC  Red Baron \r\n"
        "  ORB-1111-2222-3333\tJ \"Maverick\" M\n"
        "ORB-ZZZZ-ZZZZ-ZZZZ X");
    ASSERT_TRUE(table.ok()) << table.error();
    EXPECT_EQ(table->size(), 3u);
    const auto a = table->find("ORB-AAAA-BBBB-CCCC");
    ASSERT_TRUE(a);
    EXPECT_EQ(table->callsign(*a), "Red Baron");
    const auto b = table->find("ORB-1111-2222-3333");
    ASSERT_TRUE(b);
    EXPECT_EQ(table->callsign(*b), "J \"Maverick\" M");
    for (const char* unknown : {"", "ORB-AAAA-BBBB-CCC", "ORB-AAAA-BBBB-CCCC ", "orb-aaaa-bbbb-cccc", "#"}) {
        EXPECT_FALSE(table->find(unknown)) << unknown;
    }
    // An account's tag depends on its key only: the same after the file is reordered, and not
    // the key's digest.
    auto reordered = KeyTable::parse("ORB-ZZZZ-ZZZZ-ZZZZ Y\nORB-AAAA-BBBB-CCCC Red");
    ASSERT_TRUE(reordered.ok());
    EXPECT_EQ(reordered->tag(*reordered->find("ORB-AAAA-BBBB-CCCC")), table->tag(*a));
    EXPECT_NE(table->tag(*a), table->tag(*b));
    EXPECT_EQ(table->tag(*a).size(), 16u);
    EXPECT_NE(livery_hash({reinterpret_cast<const std::uint8_t*>("ORB-AAAA-BBBB-CCCC"), 18}).substr(0, 16),
              table->tag(*a));
}

TEST(IdBindings, AnIdBelongsToTheAccountThatFlewWithItAndOutlivesARestart) {
    char tmpl[] = "/tmp/relay-ids-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const double now = 1.7e9;
    const std::string victim = "00000000000000aa", squatter = "00000000000000bb";

    auto none = IdBindings::load(dir, now);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(none->size(), 0u);
    IdBindings ids = std::move(none.value());
    EXPECT_TRUE(ids.allows(squatter, 0x1234, now));  // unbound: the first comer takes it
    ids.use(victim, 0x1234, now);
    EXPECT_TRUE(ids.allows(victim, 0x1234, now + 60));
    EXPECT_FALSE(ids.allows(squatter, 0x1234, now + 60));
    ASSERT_TRUE(ids.save(dir).ok());

    // After a restart: the same answer; a week later without use the id is free again.
    auto again = IdBindings::load(dir, now + 3600);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_FALSE(again->allows(squatter, 0x1234, now + 3600));
    EXPECT_TRUE(again->allows(victim, 0x1234, now + 3600));
    EXPECT_TRUE(again->allows(squatter, 0x1234, now + 8 * 24 * 3600));
    EXPECT_EQ(IdBindings::load(dir, now + 8 * 24 * 3600)->size(), 0u);
    std::filesystem::remove_all(dir);
}

TEST(IdBindings, StaysSmallAndSkipsDamagedLines) {
    IdBindings ids(IdBindingLimits{3600, 3});
    for (std::uint32_t id = 1; id <= 10; ++id) ids.use("00000000000000aa", id, 1000.0 + id);
    ids.use("00000000000000bb", 99, 1000);
    EXPECT_EQ(ids.size(), 4u);  // three of a's newest, and b's
    EXPECT_TRUE(ids.allows("00000000000000bb", 1, 1100));  // a's oldest went first
    EXPECT_FALSE(ids.allows("00000000000000bb", 10, 1100));

    const std::string text = ids.text() +
                             "xpc0000000g 00000000000000cc 1000\n"   // bad hex
                             "xpc00000000 00000000000000cc 1000\n"   // id 0
                             "xpc00000077 0000000000000CC 1000\n"    // bad tag
                             "xpc00000078 00000000000000cc -5\n"     // bad time
                             "xpc00000079 00000000000000cc 1000";   // fine, no line end
    const IdBindings back = IdBindings::parse(text, 1100, IdBindingLimits{3600, 3});
    EXPECT_EQ(back.size(), 5u);
    EXPECT_FALSE(back.allows("00000000000000aa", 0x79, 1100));
    EXPECT_FALSE(back.allows("00000000000000bb", 8, 1100));
}

TEST(HttpRoom, ANewcomerAlwaysFindsRoom) {
    HttpRoom room(4, 2);
    const auto a1 = room.admit("10.0.0.1"), a2 = room.admit("10.0.0.1");
    EXPECT_TRUE(a1.evicted.empty() && a2.evicted.empty());
    // A third from the same address: its oldest gives way, nobody else's.
    const auto a3 = room.admit("10.0.0.1");
    EXPECT_EQ(a3.evicted, std::vector<HttpRoom::Ticket>{a1.ticket});
    const auto b1 = room.admit("10.0.0.2");
    const auto c1 = room.admit("10.0.0.3");
    EXPECT_EQ(room.size(), 4u);
    EXPECT_TRUE(c1.evicted.empty());  // exactly full, nobody has to go yet
    // An upgrade under way keeps its place; an evicted ticket leaving again changes nothing.
    room.pin(a3.ticket);
    room.leave(a1.ticket);
    const auto d1 = room.admit("10.0.0.4");  // full: the oldest of all that may gives way
    EXPECT_EQ(d1.evicted, std::vector<HttpRoom::Ticket>{a2.ticket});
    room.pin(c1.ticket);
    room.pin(d1.ticket);
    const auto e1 = room.admit("10.0.0.5");
    EXPECT_EQ(e1.evicted, std::vector<HttpRoom::Ticket>{b1.ticket});
    room.pin(e1.ticket);
    // Every place held by an upgrade: the newcomer is refused.
    const auto f1 = room.admit("10.0.0.6");
    EXPECT_EQ(f1.ticket, 0u);
    EXPECT_EQ(room.size(), 4u);
    room.leave(c1.ticket);
    EXPECT_NE(room.admit("10.0.0.6").ticket, 0u);
}

TEST(KeyTable, RefusesBadFiles) {
    const std::pair<const char*, const char*> cases[] = {
        {"ORB-AAAA-BBBB-CCCC\n", "line 1: no callsign after the key"},
        {"# x\nORB-A one\nORB-A two\n", "line 3: the key is listed twice"},
        {"ORB-A Red\x1b[2JBaron\n", "line 1: the callsign holds a control character"},
        {"ORB-A ok\nORB-B Fake\tline\r\n", "line 2: the callsign holds a control character"},
        {"ORB-A Del\x7f\n", "line 1: the callsign holds a control character"},
    };
    for (const auto& [text, error] : cases) {
        auto table = KeyTable::parse(text);
        ASSERT_FALSE(table.ok()) << text;
        EXPECT_EQ(table.error(), error);
    }
    EXPECT_FALSE(KeyTable::load("/nonexistent/keys.txt").ok());
}

// A reload takes the file only when it is whole: what a writer caught halfway leaves, and a file
// being written at that moment, keep the accounts loaded before.
TEST(KeyTable, AReadAgainTakesOnlyAWholeFile) {
    const auto file = std::filesystem::temp_directory_path() / ("corvane-keys-" + std::to_string(getpid()) + ".txt");
    using namespace std::chrono_literals;
    const auto write = [&](const std::string& text, std::chrono::seconds ago) {
        std::ofstream(file, std::ios::binary) << text;
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - ago);
    };
    struct Case {
        const char* text;
        std::size_t accounts_now;
        std::size_t taken;  // accounts of a file taken; 0 with an error
        const char* error;
    };
    const Case cases[] = {
        {"ORB-A Red\nORB-B Blue\n", 2, 2, ""},
        {"ORB-A Red\nORB-B Blu", 2, 0, " ends in a cut line (no line feed after its last line)"},
        {"ORB-A Red\nORB-B", 2, 0, " ends in a cut line (no line feed after its last line)"},
        {"", 2, 0, " is empty (to remove every account, leave a comment line in it)"},
        {" \n\n", 1, 0, " is empty (to remove every account, leave a comment line in it)"},
        {"", 0, 0, ""},                    // nothing to lose
        {"# nobody for now\n", 2, 0, ""},  // every account removed on purpose
        {"ORB-A\n", 2, 0, " line 1: no callsign after the key"},
    };
    for (const Case& c : cases) {
        write(c.text, 10s);
        auto table = KeyTable::reread(file, c.accounts_now, 1000ms);
        if (*c.error == '\0') {
            ASSERT_TRUE(table.ok()) << c.text << ": " << table.error();
            EXPECT_EQ(table->size(), c.taken) << c.text;
        } else {
            ASSERT_FALSE(table.ok()) << c.text;
            EXPECT_EQ(table.error(), file.string() + c.error);
            EXPECT_EQ(table.kind(), ErrorKind::other);
        }
    }
    // Just written, even whole: it may be a writer's pause at a line's end.
    write("ORB-A Red\n", 0s);
    auto fresh = KeyTable::reread(file, 2, 1000ms);
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(fresh.kind(), ErrorKind::not_yet);
    EXPECT_TRUE(KeyTable::reread(file, 2, 0ms).ok());
    std::filesystem::remove(file);
    EXPECT_EQ(KeyTable::reread(file, 2, 0ms).kind(), ErrorKind::other);
}

TEST(Options, ParsesFlagsAndRefusesBadOnes) {
    const std::vector<std::string_view> args = {
        "--listen", "[::1]:8443", "--keys", "k.txt", "--data", "d", "--tls-cert", "c.pem", "--tls-key", "k.pem",
        "--max-rate", "50", "--max-connections", "10", "--queue-messages", "8", "--refresh-ms", "100", "--quiet",
        "--max-http-per-address", "4", "--request-ms", "2500", "--keepalive-ms", "750"};
    auto o = parse_args(args);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->host, "::1");
    EXPECT_EQ(o->port, 8443);
    EXPECT_EQ(o->keys_file, "k.txt");
    EXPECT_EQ(o->limits.max_rate, 50u);
    EXPECT_EQ(o->limits.max_connections, 10u);
    EXPECT_EQ(o->limits.queue_messages, 8u);
    EXPECT_DOUBLE_EQ(o->limits.refresh_s, 0.1);
    EXPECT_EQ(o->limits.max_http_per_address, 4u);
    EXPECT_DOUBLE_EQ(o->limits.http_request_s, 2.5);
    EXPECT_DOUBLE_EQ(o->limits.http_keepalive_s, 0.75);
    EXPECT_TRUE(o->quiet);

    const std::vector<std::vector<std::string_view>> bad = {
        {"--data", "d"},
        {"--keys", "k"},
        {"--keys", "k", "--data", "d", "--listen", "127.0.0.1"},
        {"--keys", "k", "--data", "d", "--listen", "127.0.0.1:70000"},
        {"--keys", "k", "--data", "d", "--max-rate", "0"},
        {"--keys", "k", "--data", "d", "--max-rate", "-5"},
        {"--keys", "k", "--data", "d", "--tls-cert", "c.pem"},
        {"--keys", "k", "--data", "d", "--bogus", "1"},
        {"--keys"},
    };
    for (const auto& a : bad) EXPECT_FALSE(parse_args(a).ok()) << a.size() << " " << a.back();
}

TEST(Options, HelpAndVersionNeedNothingElse) {
    for (const auto& [flag, action] : {std::pair{"--help", ServerOptions::Action::help},
                                       std::pair{"-h", ServerOptions::Action::help},
                                       std::pair{"--version", ServerOptions::Action::version}}) {
        const std::vector<std::string_view> args = {flag};
        auto o = parse_args(args);
        ASSERT_TRUE(o.ok()) << flag << ": " << o.error();
        EXPECT_EQ(o->action, action) << flag;
    }
    // The help names every option the parser takes.
    for (const char* flag : {"--config", "--keys", "--data", "--listen", "--tls-cert", "--tls-key", "--max-message",
                             "--max-rate", "--max-connections", "--max-http", "--max-http-per-address",
                             "--request-ms", "--keepalive-ms", "--queue-messages", "--queue-bytes", "--refresh-ms",
                             "--write-delay-us", "--threads", "--no-send-ring", "--redis", "--drain-ms", "--quiet",
                             "--version"}) {
        EXPECT_NE(usage().find(std::string("\n  ") + flag + " "), std::string::npos) << flag;
    }
}

TEST(Options, AConfigurationFileComesBeforeTheCommandLine) {
    // A "#" after white space starts a comment; one inside a value stays.
    auto lines = config_file_lines("# relay\n  listen = [::]:8443 \r\nkeys=/etc/k#1.txt  # the accounts\n\n"
                                   "data = /var/d\t# data\nquiet # no log\n");
    ASSERT_TRUE(lines.ok()) << lines.error();
    EXPECT_EQ(*lines, (std::vector<ConfigLine>{{2, "--listen", "[::]:8443"},
                                               {3, "--keys", "/etc/k#1.txt"},
                                               {5, "--data", "/var/d"},
                                               {6, "--quiet", ""}}));
    const std::pair<std::string_view, std::string_view> bad[] = {
        {"keys = k\nbogus = 1\n", "line 2: no option named 'bogus'"},
        {"config = other.conf\n", "line 1: no option named 'config'"},
        {"quiet = yes\n", "line 1: quiet takes no value"},
        {"keys =\n", "line 1: keys needs a value"},
        {"keys\n", "line 1: keys needs a value"},
        {"= 5\n", "line 1: no option named ''"},
    };
    for (const auto& [text, error] : bad) {
        auto r = config_file_lines(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), error);
    }

    const auto file = std::filesystem::temp_directory_path() / "corvane-relay-options-test.conf";
    std::ofstream(file) << "keys = from-file.txt\ndata = d\nmax-rate = 50\n";
    const std::string path = file.string();
    const std::vector<std::string_view> command = {"--max-rate", "70", "--config", path};
    auto o = parse_command_line(command);
    std::filesystem::remove(file);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->keys_file, "from-file.txt");
    EXPECT_EQ(o->limits.max_rate, 70u);  // the command line wins, wherever --config stands
    const std::vector<std::string_view> missing = {"--config", "/nonexistent/relay.conf"};
    EXPECT_EQ(parse_command_line(missing).error(), "cannot read the configuration file /nonexistent/relay.conf");
}

// Every error in a configuration file names its line and the value it could not take; the Redis
// password is never shown.
TEST(Options, AConfigurationFilesBadValueIsToldWithItsLine) {
    const auto file = std::filesystem::temp_directory_path() / "corvane-relay-bad-value-test.conf";
    const std::string path = file.string();
    const std::pair<std::string, std::string> cases[] = {
        {"keys = k\nlisten = 127.0.0.1  # loopback\n", " line 2: --listen needs HOST:PORT, not '127.0.0.1'"},
        {"keys = k\n\nmax-rate = fast\n", " line 3: --max-rate needs a positive number, not 'fast'"},
        {"drain-ms = 700000\n", " line 1: --drain-ms needs a number from 0 to 600000, not '700000'"},
    };
    for (const auto& [text, error] : cases) {
        std::ofstream(file) << text;
        const std::vector<std::string_view> command = {"--config", path};
        auto o = parse_command_line(command);
        ASSERT_FALSE(o.ok()) << text;
        EXPECT_EQ(o.error(), path + error);
    }
    // A comment after a value is no part of it.
    std::ofstream(file) << "keys = k  # accounts\ndata = d\nlisten = 127.0.0.1:0  # loopback\n";
    const std::vector<std::string_view> command = {"--config", path};
    auto o = parse_command_line(command);
    std::filesystem::remove(file);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->host, "127.0.0.1");
    EXPECT_EQ(o->keys_file, "k");
}

TEST(Options, CheckConfigShowsTheSettingsInEffect) {
    const std::vector<std::string_view> args = {"--check-config", "--keys", "k.txt", "--data", "/var/d", "--listen",
                                                "[::]:8443", "--max-rate", "50", "--no-send-ring"};
    auto o = parse_args(args);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->action, ServerOptions::Action::check);
    o->redis = "127.0.0.1:6379";
    o->redis_password = "s3cret";
    const std::string shown = effective_settings(*o, 4);
    for (const char* line : {"listen = [::]:8443\n", "keys = k.txt\n", "data = /var/d\n", "# tls-cert: none\n",
                             "max-rate = 50\n", "request-ms = 30000\n", "# one a usable core: threads = 4\n",
                             "no-send-ring\n", "redis = 127.0.0.1:6379\n", "# redis-password: (set)\n",
                             "drain-ms = 0\n"}) {
        EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
    }
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
    // What it shows reads back as the same settings.
    auto lines = config_file_lines(shown);
    ASSERT_TRUE(lines.ok()) << lines.error();
    std::vector<std::string_view> again;
    for (const ConfigLine& l : *lines) {
        again.push_back(l.flag);
        if (!l.value.empty()) again.push_back(l.value);
    }
    auto back = parse_args(again);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->port, 8443);
    EXPECT_EQ(back->limits.max_rate, 50u);
    EXPECT_FALSE(back->send_ring);
    // Without the required files it is refused like serving is.
    const std::vector<std::string_view> bare = {"--check-config"};
    EXPECT_FALSE(parse_args(bare).ok());
}

TEST(Options, PlainListeningBeyondLoopbackIsToldAndThreadsFollowTheUsableCores) {
    for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(loopback_host(host)) << host;
    for (const char* host : {"0.0.0.0", "::", "192.168.1.2", "127.example.org", "relay.example.org"}) {
        EXPECT_FALSE(loopback_host(host)) << host;
    }
    ServerOptions o;
    o.host = "0.0.0.0";
    EXPECT_TRUE(plain_beyond_loopback(o));
    o.tls_cert = "cert.pem";
    EXPECT_FALSE(plain_beyond_loopback(o));

    o.threads = 3;
    EXPECT_EQ(threads_to_use(o), 3u);
    o.threads = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(threads_to_use(o), std::min<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&allowed)), max_threads));
}

TEST(LogLine, SeverityAlwaysTimestampOnlyWithoutTheJournal) {
    const std::time_t at = 1'800'000'000;  // 2027-01-15T08:00:00Z
    EXPECT_EQ(log_line(Severity::info, "listening", false, at), "2027-01-15T08:00:00Z info: listening");
    EXPECT_EQ(log_line(Severity::warning, "reload: x", false, at), "2027-01-15T08:00:00Z warning: reload: x");
    EXPECT_EQ(log_line(Severity::error, "accept: y", false, at), "2027-01-15T08:00:00Z error: accept: y");
    EXPECT_EQ(log_line(Severity::info, "listening", true, at), "<6>listening");
    EXPECT_EQ(log_line(Severity::warning, "w", true, at), "<4>w");
    EXPECT_EQ(log_line(Severity::error, "e", true, at), "<3>e");
}

// --- WebSocket handshake ----------------------------------------------------------------------

TEST(Options, WriteDelayIsMicrosecondsWithinItsBound) {
    struct Case {
        std::string_view value;
        bool ok;
        double seconds;
    };
    for (const Case c : {Case{"0", true, 0}, Case{"1500", true, 0.0015}, Case{"100000", true, 0.1},
                         Case{"100001", false, 0}, Case{"-1", false, 0}, Case{"1ms", false, 0}}) {
        const std::vector<std::string_view> args = {"--keys", "k", "--data", "d", "--write-delay-us", c.value};
        auto o = parse_args(args);
        ASSERT_EQ(o.ok(), c.ok) << c.value;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(o->limits.write_delay_s, c.seconds) << c.value;
        }
    }
}

TEST(Handshake, AcceptAnswerAndKeyForm) {
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(valid_websocket_key("dGhlIHNhbXBsZSBub25jZQ=="));
    for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ!=", "dGhlIHNhbXBsZSBub25jZQ?="}) {
        EXPECT_FALSE(valid_websocket_key(bad)) << bad;
    }
}

// --- livery rules ----------------------------------------------------------------------------

Bytes png_of_size(std::size_t n) {
    Bytes b(n, 0x42);
    const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::copy(sig, sig + std::min<std::size_t>(8, n), b.begin());
    return b;
}

TEST(Livery, HashIsTheFirstHalfOfSha256) {
    const std::string abc = "abc";
    EXPECT_EQ(livery_hash({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
              "ba7816bf8f01cfea414140de5dae2223");
}

TEST(Livery, UploadRules) {
    const Bytes good = png_of_size(2047);
    const Bytes largest = png_of_size(max_livery_bytes);
    const Bytes too_large = png_of_size(max_livery_bytes + 1);
    Bytes jpeg = png_of_size(100);
    jpeg[0] = 0xff;
    jpeg[1] = 0xd8;
    const Bytes stub = png_of_size(4);  // the signature's first four bytes only
    struct Case {
        const Bytes* picture;
        std::string hash;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {&good, livery_hash(good), nullptr},
        {&largest, livery_hash(largest), nullptr},
        {&too_large, livery_hash(too_large), "picture larger than 1500000 bytes"},
        {&jpeg, livery_hash(jpeg), "not a PNG"},
        {&stub, livery_hash(stub), "not a PNG"},
        {&good, livery_hash(largest), "hash does not match the picture"},
        {&good, "", "bad hash"},
        {&good, "../../../../etc/passwd0000000000", "bad hash"},
        {&good, livery_hash(good).substr(1), "bad hash"},
    };
    std::string upper = livery_hash(good);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    const Case upper_case{&good, upper, "bad hash"};
    for (const Case& c : {cases[0], cases[1], cases[2], cases[3], cases[4], cases[5], cases[6], cases[7], cases[8],
                          upper_case}) {
        const Status st = check_livery(c.hash, *c.picture);
        if (c.error == nullptr) {
            EXPECT_TRUE(st.ok()) << c.hash << ": " << st.error();
        } else {
            ASSERT_FALSE(st.ok()) << c.hash;
            EXPECT_EQ(st.error(), c.error) << c.hash;
        }
    }
}

TEST(Livery, StoresUnderItsHash) {
    char tmpl[] = "/tmp/relay-livery-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const Bytes picture = png_of_size(3000);
    const std::string hash = livery_hash(picture);
    ASSERT_TRUE(store_livery(dir, hash, picture).ok());
    std::ifstream in(dir / "liveries" / (hash + ".png"), std::ios::binary);
    const Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, picture);
    EXPECT_FALSE(store_livery(dir, "../x", picture).ok());
    // Nothing but the picture is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "liveries"), {}), 1);
    std::filesystem::remove_all(dir);
}

// --- the livery store's limits -------------------------------------------------------------

// A hash for tests: 32 hex digits from a short name.
std::string hash_named(const std::string& name) { return livery_hash(as_bytes(name)); }

struct Shelf {
    LiveryLedger ledger;
    // Stores a picture the way the server does: what goes, or why not.
    Result<std::vector<std::string>> store(const std::string& account, const std::string& hash, std::uint64_t bytes,
                                           double when = 0, std::uint64_t free_bytes = 1ull << 40) {
        auto admission = ledger.admit(account, hash, bytes, when, free_bytes);
        if (!admission.ok()) return admission.failure();
        return ledger.commit(*admission);
    }
};

TEST(LiveryLedger, AnAccountsOldestPicturesMakeRoomAndTheStoreStaysBounded) {
    Shelf s{LiveryLedger(LiveryLimits{3, 10'000, 6, 1'000'000, 1'000, 100})};
    const std::string a = "aaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbb", c = "cccccccccccccccc", d = "dddddddddddddddd";
    auto h = [](int i) { return hash_named("picture " + std::to_string(i)); };
    using Gone = std::vector<std::string>;
    // The account's bytes, then its count, make its oldest go.
    EXPECT_EQ(*s.store(a, h(1), 4000), Gone{});
    EXPECT_EQ(*s.store(a, h(2), 4000), Gone{});
    EXPECT_EQ(*s.store(a, h(3), 4000), Gone{h(1)});
    EXPECT_EQ(*s.store(a, h(4), 1000), Gone{});
    EXPECT_EQ(*s.store(a, h(5), 1000), Gone{h(2)});
    EXPECT_EQ(s.ledger.held_by(a), (Gone{h(3), h(4), h(5)}));
    // Storing its own again renews it; a picture another account holds stays while it does.
    EXPECT_EQ(*s.store(a, h(3), 4000), Gone{});
    EXPECT_EQ(s.ledger.held_by(a), (Gone{h(4), h(5), h(3)}));
    EXPECT_EQ(*s.store(b, h(4), 1000), Gone{});
    EXPECT_EQ(*s.store(a, h(6), 1000), Gone{}) << "h4 is B's as well";
    EXPECT_EQ(s.ledger.held_by(a), (Gone{h(5), h(3), h(6)}));
    EXPECT_EQ(s.ledger.pictures(), 4u);
    EXPECT_EQ(s.ledger.bytes(), 7000u);

    // The disk's free space: an account with nothing of its own is told why not; one with
    // pictures of its own replaces them (B alone holds h4 now).
    const auto disk = s.store(d, h(10), 1000, 0, 1500);
    ASSERT_FALSE(disk.ok());
    EXPECT_EQ(disk.kind(), ErrorKind::no_room);
    EXPECT_EQ(disk.error(), "too little free disk space on the relay for more pictures");
    EXPECT_EQ(*s.store(b, h(10), 1000, 0, 1500), Gone{h(4)});

    // The store's count: the same.
    EXPECT_TRUE(s.store(c, h(7), 1000).ok());
    EXPECT_TRUE(s.store(c, h(8), 1000).ok());
    const auto full = s.store(d, h(9), 1000);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "the livery store is full (6 pictures)");
    EXPECT_EQ(*s.store(c, h(9), 1000), Gone{h(7)});

    // The store's bytes.
    Shelf bytes{LiveryLedger(LiveryLimits{10, 10'000'000, 100, 5 << 20, 0, 100})};
    EXPECT_TRUE(bytes.store(a, h(1), 3'000'000).ok());
    const auto heavy = bytes.store(b, h(2), 3'000'000);
    ASSERT_FALSE(heavy.ok());
    EXPECT_EQ(heavy.error(), "the livery store is full (5 MB)");
}

TEST(LiveryLedger, NewPicturesComeAtTheirHourlyRate) {
    Shelf s{LiveryLedger(LiveryLimits{10, 1'000'000, 100, 1'000'000, 0, 2})};
    const std::string a = "aaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbb";
    EXPECT_TRUE(s.store(a, hash_named("1"), 100, 1000).ok());
    EXPECT_TRUE(s.store(a, hash_named("2"), 100, 1000).ok());
    const auto third = s.store(a, hash_named("3"), 100, 1000);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.kind(), ErrorKind::too_often);
    EXPECT_EQ(third.error(), "too many new pictures from this account: at most 2 an hour; the next one in 30 min");
    EXPECT_TRUE(s.store(a, hash_named("2"), 100, 1000).ok()) << "its own again is no new picture";
    EXPECT_TRUE(s.store(b, hash_named("1"), 100, 1000).ok());
    EXPECT_TRUE(s.store(b, hash_named("2"), 100, 1000).ok());
    EXPECT_TRUE(s.store(b, hash_named("3"), 100, 1000).ok()) << "pictures already stored take nothing from B's hour";
    EXPECT_FALSE(s.store(a, hash_named("4"), 100, 2799).ok());
    EXPECT_TRUE(s.store(a, hash_named("4"), 100, 2800).ok());
}

TEST(LiveryLedger, OutlivesARestartAndSkipsWhatItCannotRead) {
    char tmpl[] = "/tmp/relay-ledger-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const LiveryLimits limits{2, 1'000'000, 100, 1'000'000, 0, 100};
    const std::string a = "aaaaaaaaaaaaaaaa";
    const std::string h1 = hash_named("1"), h2 = hash_named("2"), old = hash_named("old");
    {
        Shelf s{LiveryLedger(limits)};
        for (const auto& [hash, when] : {std::pair{h1, 10.0}, std::pair{h2, 20.0}}) {
            ASSERT_TRUE(s.store(a, hash, 3, when).ok());
            ASSERT_TRUE(store_livery(dir, hash, as_bytes("png")).ok());
        }
        std::ofstream(dir / livery_ledger_file) << s.ledger.text() << "garbage\n"
                                                << hash_named("gone") << " " << a << " 30\n";
    }
    ASSERT_TRUE(store_livery(dir, old, as_bytes("older")).ok());  // stored before the ledger
    std::ofstream(dir / "liveries" / (h1 + ".png.tmp7")) << "half";
    std::ofstream(dir / "liveries" / "notes.txt") << "not a picture";

    auto loaded = LiveryLedger::load(dir, limits);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "liveries" / (h1 + ".png.tmp7")));
    EXPECT_EQ(loaded->pictures(), 3u);
    EXPECT_EQ(loaded->bytes(), 3u + 3u + 5u);
    EXPECT_EQ(loaded->held_by(a), (std::vector<std::string>{h1, h2}));
    Shelf s{std::move(loaded.value())};
    EXPECT_EQ(*s.store(a, hash_named("3"), 3, 40), std::vector<std::string>{h1});
    std::filesystem::remove_all(dir);
}

TEST(AddressRates, BeyondItsRateAnAddressWaitsItsTurnOrIsRefused) {
    AddressRates rates(2, 1.0, 3);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rates.turn("10.0.0.1", 0), 0.0) << i;  // two seconds' worth at once
    EXPECT_EQ(rates.turn("10.0.0.1", 0), 0.5);
    EXPECT_EQ(rates.turn("10.0.0.1", 0), 1.0);
    EXPECT_EQ(rates.turn("10.0.0.1", 0), std::nullopt) << "more than a second ahead";
    EXPECT_EQ(rates.turn("10.0.0.2", 0), 0.0) << "another address has its own";
    EXPECT_EQ(rates.turn("10.0.0.1", 1), 0.5) << "the turns given ahead are paid back first";
    EXPECT_EQ(rates.turn("10.0.0.3", 1), 0.0);
    EXPECT_EQ(rates.turn("10.0.0.4", 1), 0.0);
    EXPECT_EQ(rates.size(), 3u) << "10.0.0.2, whose bucket was full again, is forgotten";
    EXPECT_EQ(rates.turn("10.0.0.1", 1), 1.0) << "the busy address is still known";
}

TEST(MapCache, BuildsAtMostOnceInItsAgeAndServesTheCopyMeanwhile) {
    MapCache cache(1.0);
    int builds = 0;
    auto build = [&] { return "listing " + std::to_string(++builds); };
    const MapCache::Listing first = cache.get(10.0, build);
    EXPECT_EQ(*first.body, "listing 1");
    EXPECT_EQ(first.etag, entity_tag("listing 1"));
    EXPECT_EQ(*cache.get(10.9, build).body, "listing 1");
    EXPECT_EQ(builds, 1);
    // A request while the next copy is built gets the one there is.
    std::string meanwhile;
    const MapCache::Listing second = cache.get(11.0, [&] {
        meanwhile = *cache.get(11.0, build).body;
        return std::string("listing 2");
    });
    EXPECT_EQ(meanwhile, "listing 1");
    EXPECT_EQ(*second.body, "listing 2");
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(cache.get(11.5, build).etag, entity_tag("listing 2"));
    EXPECT_NE(entity_tag("listing 1"), entity_tag("listing 2"));
    // A build that fails leaves the next caller to build again.
    EXPECT_THROW(cache.get(12.0, []() -> std::string { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(*cache.get(12.0, build).body, "listing 2");
    EXPECT_EQ(builds, 2);
}

TEST(ETag, IfNoneMatchNamesTheTagOrNothing) {
    const std::string tag = entity_tag("x");
    const std::pair<std::string, bool> cases[] = {
        {tag, true},
        {"*", true},
        {" * ", true},
        {"W/" + tag, true},
        {"\"a\", " + tag, true},
        {",," + tag + " ,", true},
        {"\"a\",\"b\"", false},
        {"", false},
        {tag.substr(1), false},
        {tag + " junk", false},
        {"\"a\" " + tag, false},
        {"\"a b\", " + tag, false},
        {"\"" + tag.substr(1, tag.size() - 2), false},
    };
    for (const auto& [field, listed] : cases) EXPECT_EQ(etag_listed(field, tag), listed) << field;
}

TEST(Options, LiveryAndMapLimits) {
    const std::vector<std::string_view> args = {
        "--keys", "k", "--data", "d", "--map-rate", "3", "--livery-account-pictures", "8",
        "--livery-account-bytes", "4000000", "--livery-total-pictures", "500", "--livery-total-bytes", "100000000",
        "--livery-min-free-bytes", "0", "--livery-new-per-hour", "6"};
    auto o = parse_args(args);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->limits.map_rate, 3u);
    EXPECT_EQ(o->limits.livery.account_pictures, 8u);
    EXPECT_EQ(o->limits.livery.account_bytes, 4'000'000u);
    EXPECT_EQ(o->limits.livery.total_pictures, 500u);
    EXPECT_EQ(o->limits.livery.total_bytes, 100'000'000u);
    EXPECT_EQ(o->limits.livery.min_free_bytes, 0u);
    EXPECT_EQ(o->limits.livery.new_per_hour, 6u);
    for (const auto& [flag, value] : {std::pair{"--livery-account-bytes", "1499999"}, std::pair{"--livery-total-bytes", "10"},
                                      std::pair{"--livery-account-pictures", "0"}, std::pair{"--map-rate", "0"},
                                      std::pair{"--livery-min-free-bytes", "-1"}}) {
        const std::vector<std::string_view> bad = {"--keys", "k", "--data", "d", flag, value};
        EXPECT_FALSE(parse_args(bad).ok()) << flag << " " << value;
    }
}

TEST(Files, OnlyPlainNamesReachTheFolder) {
    for (const char* ok : {"latest.txt", "xp-corvane-0.6.8.xpl", "mac_0.6.8.zip"}) EXPECT_TRUE(valid_file_name(ok)) << ok;
    for (const char* bad : {"", ".", "..", "../keys.txt", "a/b", "..%2fkeys", ".hidden", "a\\b", "a b", "x\n"}) {
        EXPECT_FALSE(valid_file_name(bad)) << bad;
    }
}

// --- limits ----------------------------------------------------------------------------------

TEST(OutQueue, KeepsOrderWithinItsLimitsAndStopsAtAClose) {
    auto packet = [](std::uint8_t n) { return std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(3, n)); };
    // Frames in the order pushed, across the ring's growth and its wrapping round.
    OutQueue q(40, 1 << 20);
    std::vector<std::uint8_t> expected, got, buf;
    std::uint8_t next = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 30; ++i, ++next) {
            ASSERT_TRUE(q.push({ws::opcode::binary, packet(next), {}}));
            expected.insert(expected.end(), {0x82, 3, next, next, next});
        }
        while (!q.empty()) {
            EXPECT_FALSE(q.take_frames(buf, 20));  // about 20 bytes a write: whole frames each time
            EXPECT_EQ(buf.size() % 5, 0u);
            got.insert(got.end(), buf.begin(), buf.end());
        }
    }
    EXPECT_EQ(got, expected);

    // Each limit refuses the message that would go past it, and taking frames makes room again.
    struct Case {
        std::size_t max_messages, max_bytes;
        int fits;
    };
    for (const Case c : {Case{3, 1 << 20, 3}, Case{100, 2 * (3 + ws::max_server_frame_header), 2}}) {
        OutQueue limited(c.max_messages, c.max_bytes);
        for (int i = 0; i < c.fits; ++i) EXPECT_TRUE(limited.push({ws::opcode::binary, packet(1), {}}));
        EXPECT_FALSE(limited.push({ws::opcode::binary, packet(1), {}}));
        limited.take_frames(buf, 1);
        EXPECT_TRUE(limited.push({ws::opcode::binary, packet(1), {}}));
    }

    // Nothing follows a close frame.
    OutQueue closing(10, 1 << 20);
    closing.push({ws::opcode::text, nullptr, "bye"});
    closing.push({ws::opcode::close, nullptr, ws::close_payload(1000, "")});
    closing.push({ws::opcode::binary, packet(7), {}});
    EXPECT_TRUE(closing.take_frames(buf, 1 << 20));
    EXPECT_EQ(buf, (std::vector<std::uint8_t>{0x81, 3, 'b', 'y', 'e', 0x88, 2, 0x03, 0xe8}));
    EXPECT_TRUE(closing.empty());
}

TEST(RateLimiter, DropsBeyondTheRateAndClosesOnAFlood) {
    RateLimiter limiter(100, 10);
    std::map<RateLimiter::Verdict, int> first_second;
    for (int i = 0; i < 1001; ++i) ++first_second[limiter.admit(5.0 + i * 1e-4)];
    EXPECT_EQ(first_second[RateLimiter::Verdict::pass], 100);
    EXPECT_EQ(first_second[RateLimiter::Verdict::drop], 900);
    EXPECT_EQ(first_second[RateLimiter::Verdict::close], 1);
    // A new second starts a new allowance.
    EXPECT_EQ(limiter.admit(6.0), RateLimiter::Verdict::pass);
}

// --- routing ---------------------------------------------------------------------------------

TEST(Distance, HaversineOnTheEarthSphere) {
    EXPECT_NEAR(great_circle_m(0, 0, 0, 1), 111'194.9, 0.5);
    const auto [lat, lon] = offset(47.0, 8.0, 100.0, 73.0);
    EXPECT_NEAR(great_circle_m(47.0, 8.0, lat, lon), 185'200.0, 0.01);
    EXPECT_NEAR(great_circle_m(0, 179.9, 0, -179.9), 2 * 11'119.5, 1.0);
}

struct Fleet {
    Router router;
    std::map<ConnId, Recorder> sinks;
    double now = 0;  // s on the server's clock
    ConnId join(std::uint32_t sender_id, bool sim = true, std::size_t account = 0,
                std::size_t targets = relay_neighbours) {
        const ConnId id = sinks.size() + 1;
        EXPECT_TRUE(router.add(id, sinks[id], account ? account : id, sender_id, sim, targets).ok());
        return id;
    }
    void send(ConnId from, const Bytes& b) { router.on_binary(from, b, now); }
    void clear() {
        for (auto& [id, s] : sinks) s.got.clear();
    }
};

TEST(Router, ForwardsToReceiversThatHaveTheSenderAmongTheirNineteenNearestWithin100nm) {
    // Thirty senders around one receiver: 22 within 100 nm at distinct distances, 8 beyond it,
    // in all directions and straddling the antimeridian.
    Fleet f;
    const double lat0 = 52.0, lon0 = 179.5;
    const ConnId receiver = f.join(1000);
    f.send(receiver, state_bytes(1000, lat0, lon0));
    std::map<std::uint32_t, double> dist_nm;  // sender id -> distance from the receiver
    std::map<std::uint32_t, ConnId> conn_of;
    std::map<std::uint32_t, std::pair<double, double>> where;
    for (std::uint32_t i = 0; i < 30; ++i) {
        const std::uint32_t sid = 2000 + i;
        const double nm = i < 22 ? 3.0 + 4.5 * i : 100.5 + 20.0 * (i - 22);  // 3 .. 97.5, then 100.5 ..
        const auto [lat, lon] = offset(lat0, lon0, nm, 37.0 * i);
        const double wrapped = lon > 180 ? lon - 360 : lon;
        dist_nm[sid] = great_circle_m(lat0, lon0, lat, wrapped) / nautical_mile_m;
        conn_of[sid] = f.join(sid);
        where[sid] = {lat, wrapped};
        f.send(conn_of[sid], state_bytes(sid, lat, wrapped));
    }
    // A map-only pilot and one without a position, both right next to the receiver.
    const ConnId map_only = f.join(3000, false);
    f.send(map_only, state_bytes(3000, lat0, lon0));
    const ConnId no_position = f.join(3001);

    // Nothing goes anywhere before the first selection.
    EXPECT_TRUE(f.sinks[receiver].got.empty());
    f.router.refresh();
    f.clear();

    std::set<std::uint32_t> expected;
    {
        std::vector<std::pair<double, std::uint32_t>> by_distance;
        for (const auto& [sid, nm] : dist_nm) {
            if (nm <= 100.0) by_distance.push_back({nm, sid});
        }
        std::sort(by_distance.begin(), by_distance.end());
        ASSERT_EQ(by_distance.size(), 22u);
        for (std::size_t i = 0; i < 19; ++i) expected.insert(by_distance[i].second);
    }
    for (const auto& [sid, conn] : conn_of) f.send(conn, state_bytes(sid, where[sid].first, where[sid].second, 2));
    f.send(map_only, state_bytes(3000, lat0, lon0, 2));
    f.send(no_position, hello_bytes(3001, "nowhere"));
    const auto got = f.sinks[receiver].state_senders();
    EXPECT_EQ(std::set<std::uint32_t>(got.begin(), got.end()), expected);
    EXPECT_EQ(got.size(), expected.size());  // once each
    EXPECT_TRUE(f.sinks[receiver].count<Hello>() == 0);
    // The map-only pilot receives nothing even though everyone is near.
    EXPECT_TRUE(f.sinks[map_only].got.empty());
}

TEST(Router, SelectionFollowsMovementAtTheNextRefresh) {
    Fleet f;
    const ConnId a = f.join(1), b = f.join(2);
    f.send(a, state_bytes(1, 10.0, 10.0));
    f.send(b, state_bytes(2, 10.0, 13.0));  // about 177 nm away
    f.router.refresh();
    f.send(b, state_bytes(2, 10.0, 11.0, 2));  // now 59 nm: still unknown to a until the refresh
    EXPECT_TRUE(f.sinks[a].got.empty());
    f.router.refresh();
    f.send(b, state_bytes(2, 10.0, 11.0, 3));
    EXPECT_EQ(f.sinks[a].state_senders(), std::multiset<std::uint32_t>{2});
    EXPECT_EQ(f.sinks[b].state_senders(), std::multiset<std::uint32_t>{});
}

TEST(Router, HelloWaitsForAPositionAndIsDeliveredOnce) {
    Fleet f;
    const ConnId r = f.join(1), s = f.join(2);
    f.send(r, state_bytes(1, 40.0, -3.0));
    f.send(s, hello_bytes(2, "Newcomer"));
    f.router.refresh();
    EXPECT_TRUE(f.sinks[r].got.empty()) << "a sender without a position goes to nobody";
    f.send(s, state_bytes(2, 40.1, -3.0));
    f.router.refresh();
    ASSERT_EQ(f.sinks[r].got.size(), 1u);
    EXPECT_EQ(std::get<Hello>(f.sinks[r].got[0].body).cs, "Newcomer");
    f.router.refresh();  // still seen: not introduced again
    EXPECT_EQ(f.sinks[r].got.size(), 1u);
    f.send(s, hello_bytes(2, "Renamed"));
    ASSERT_EQ(f.sinks[r].count<Hello>(), 2u);
    // The receiver's own Hello reached the sender the same way.
    EXPECT_EQ(f.sinks[s].count<Hello>(), 0u);
}

TEST(Router, HitGoesOnlyToItsTarget) {
    Fleet f;
    const ConnId shooter = f.join(10), target = f.join(20), bystander = f.join(30);
    // The target is far away from everyone; a hit reaches it anyway.
    f.send(shooter, state_bytes(10, 0, 0));
    f.send(target, state_bytes(20, 60, 60));
    f.send(bystander, state_bytes(30, 0, 0.1));
    f.router.refresh();
    f.clear();
    auto hit = [](std::uint32_t shooter_id, std::uint32_t target_id) {
        return bytes_of(Packet{Hit{7, shooter_id, target_id, 0, 12.5f}});
    };
    f.send(shooter, hit(10, 20));
    f.send(shooter, hit(10, 99));  // nobody
    f.send(shooter, hit(30, 20));  // not the shooter's own id
    f.send(shooter, hit(10, 10));  // itself
    ASSERT_EQ(f.sinks[target].got.size(), 1u);
    EXPECT_EQ(std::get<Hit>(f.sinks[target].got[0].body), (Hit{7, 10, 20, 0, 12.5f}));
    EXPECT_TRUE(f.sinks[bystander].got.empty());
    EXPECT_TRUE(f.sinks[shooter].got.empty());
}

TEST(Router, DropsPacketsThatAreInvalidOrClaimAnotherSender) {
    Fleet f;
    const ConnId a = f.join(1), b = f.join(2);
    f.send(a, state_bytes(1, 5, 5));
    f.send(b, state_bytes(2, 5, 5.1));
    f.router.refresh();
    f.clear();
    f.send(b, state_bytes(3, 5, 5.1));           // someone else's id
    f.send(b, bytes_of(Packet{Bye{1}}));         // a Bye on a's behalf
    f.send(b, hello_bytes(1, "impostor"));
    Bytes broken = state_bytes(2, 5, 5.1);
    broken[4] = 2;                               // unknown version
    f.send(b, broken);
    f.send(b, Bytes{1, 2, 3});
    EXPECT_TRUE(f.sinks[a].got.empty());
    // A spoofed position does not move the real sender either.
    EXPECT_DOUBLE_EQ(f.router.connection(b)->lon, 5.1);
}

TEST(Router, ForwardsOnlyThePacketNotWhatFollowsIt) {
    Fleet f;
    const ConnId a = f.join(1), b = f.join(2);
    f.send(a, state_bytes(1, 5, 5));
    f.send(b, state_bytes(2, 5, 5.1));
    f.router.refresh();
    f.clear();
    State with_missile;
    with_missile.id = 2;
    with_missile.lat = 5;
    with_missile.lon = 5.1;
    with_missile.missiles.push_back(MissileEntry{5, 5.1, 1000, 1, 2, 3, 1, 0, 0});
    // With its optional speeds, so that what follows is junk by any reading of the format.
    with_missile.gs = 60.0f;
    with_missile.vs = -1.5f;
    Hello hello;
    hello.id = 2;
    hello.cs = "Blue";
    for (const Packet& p : {Packet{with_missile}, Packet{hello}, Packet{Bye{2}}}) {
        const Bytes exact = p.encode();
        Bytes padded = exact;
        padded.insert(padded.end(), 60'000, 0xee);
        f.send(b, padded);
        ASSERT_FALSE(f.sinks[a].raw.empty());
        EXPECT_EQ(f.sinks[a].raw.back(), exact);
    }
}

TEST(Router, ByeAndDisconnectTellTheReceivers) {
    Fleet f;
    const ConnId a = f.join(1), b = f.join(2), c = f.join(3);
    for (auto [conn, sid] : {std::pair{a, 1u}, {b, 2u}, {c, 3u}}) f.send(conn, state_bytes(sid, 1, 1 + sid * 0.01));
    f.router.refresh();
    f.clear();
    f.send(b, bytes_of(Packet{Bye{2}}));
    EXPECT_EQ(f.sinks[a].count<Bye>(), 1u);
    EXPECT_EQ(f.sinks[c].count<Bye>(), 1u);
    f.router.remove(b);  // after its own Bye: nothing more to say
    EXPECT_EQ(f.sinks[a].count<Bye>(), 1u);
    f.router.remove(c);  // went away without a word: the relay says it
    ASSERT_EQ(f.sinks[a].count<Bye>(), 2u);
    EXPECT_EQ(std::get<Bye>(f.sinks[a].got.back().body).id, 3u);
    EXPECT_EQ(f.router.size(), 1u);
    f.router.refresh();
    EXPECT_TRUE(f.router.connection(a)->nearest.empty());
}

// A receiver that asked for 63 targets gets its 19 nearest at every State and the 20th to 63rd
// within range about twice a second, each introduced by its Hello and told of its Bye; one that
// did not ask gets its 19 nearest only.
TEST(Router, FartherTargetsComeAtTheLowerRateToWhoAskedForThem) {
    Fleet f;
    const double lat0 = 47.0, lon0 = 8.0;
    const ConnId asked = f.join(1, true, 0, relay_targets);
    const ConnId plain = f.join(2);
    f.send(asked, state_bytes(1, lat0, lon0));
    f.send(plain, state_bytes(2, lat0, lon0 + 1e-4));
    // 70 senders at distinct distances within 100 nm, 5 beyond it.
    std::vector<std::pair<ConnId, std::uint32_t>> senders;  // nearest first
    std::map<std::uint32_t, std::pair<double, double>> where;
    for (std::uint32_t i = 0; i < 75; ++i) {
        const std::uint32_t sid = 100 + i;
        const double nm = i < 70 ? 1.0 + 1.4 * i : 101.0 + i;
        where[sid] = offset(lat0, lon0, nm, 11.0 * i);
        senders.push_back({f.join(sid), sid});
        f.send(senders.back().first, hello_bytes(sid, "P" + std::to_string(sid)));
        f.send(senders.back().first, state_bytes(sid, where[sid].first, where[sid].second));
    }
    f.router.refresh();
    // Everyone it will hear from is introduced once, the farther ones too.
    std::multiset<std::uint32_t> introduced;
    for (const auto& p : f.sinks[asked].got) introduced.insert(std::get<Hello>(p.body).id);
    // The plain receiver, the nearest of all, said no Hello: the senders after it are introduced.
    std::multiset<std::uint32_t> others_of_63;
    for (std::size_t i = 0; i < relay_targets - 1; ++i) others_of_63.insert(senders[i].second);
    EXPECT_EQ(introduced, others_of_63);
    f.clear();

    // Two seconds at 15 States a second.
    for (int tick = 0; tick < 30; ++tick) {
        f.now = tick / 15.0;
        for (const auto& [conn, sid] : senders) {
            f.send(conn, state_bytes(sid, where[sid].first, where[sid].second, 2 + static_cast<std::uint32_t>(tick)));
        }
    }
    const auto got = f.sinks[asked].state_senders();
    const auto plain_got = f.sinks[plain].state_senders();
    for (std::size_t i = 0; i < senders.size(); ++i) {
        const std::uint32_t sid = senders[i].second;
        // The asking receiver's nearest are the plain receiver and senders[0, 18).
        if (i < relay_neighbours - 1) {
            EXPECT_EQ(got.count(sid), 30u) << i;
        } else if (i < relay_targets - 1) {
            EXPECT_EQ(got.count(sid), 4u) << i;  // at 0, 0.53, 1.0 and 1.53 s
        } else {
            EXPECT_EQ(got.count(sid), 0u) << i;
        }
        EXPECT_EQ(plain_got.count(sid), i < relay_neighbours - 1 ? 30u : 0u) << i;
    }

    // A Bye goes to the farther receivers at once.
    f.clear();
    const auto& [farther_conn, farther_sid] = senders[40];
    f.send(farther_conn, bytes_of(Packet{Bye{farther_sid}}));
    ASSERT_EQ(f.sinks[asked].count<Bye>(), 1u);
    EXPECT_TRUE(f.sinks[plain].got.empty());
    // A receiver that leaves is no sender's farther receiver from then on.
    ASSERT_EQ(f.router.connection(senders[20].first)->farther_receivers.size(), 1u);
    f.router.remove(asked);
    EXPECT_TRUE(f.router.connection(senders[20].first)->farther_receivers.empty());
}

TEST(Router, SameAccountReplacesTheOlderConnection) {
    Fleet f;
    const ConnId watcher = f.join(1);
    const ConnId first = f.join(2, true, 77);
    f.send(watcher, state_bytes(1, 1, 1));
    f.send(first, state_bytes(2, 1, 1.01));
    f.router.refresh();
    f.clear();

    // The same aircraft reconnecting keeps its id: the watcher keeps showing it.
    Recorder again;
    ASSERT_TRUE(f.router.add(100, again, 77, 2, true).ok());
    EXPECT_EQ(f.sinks[first].replaced_count, 1);
    EXPECT_EQ(f.router.connection(first), nullptr);
    EXPECT_EQ(f.sinks[watcher].count<Bye>(), 0u);

    // Another aircraft of the account: the one it replaced leaves the watchers' screens.
    f.router.on_binary(100, state_bytes(2, 1, 1.01), f.now);
    f.router.refresh();
    Recorder other;
    ASSERT_TRUE(f.router.add(101, other, 77, 5, true).ok());
    EXPECT_EQ(again.replaced_count, 1);
    EXPECT_EQ(f.sinks[watcher].count<Bye>(), 1u);

    // Another account cannot take a sender id that is in use.
    Recorder thief;
    EXPECT_FALSE(f.router.id_available(55, 5));
    EXPECT_FALSE(f.router.add(102, thief, 55, 5, true).ok());
    EXPECT_EQ(other.replaced_count, 0);
}

// Every positioned sim pilot's nearest set against a brute-force reference: all others sorted by
// great-circle distance, the first 19 within 100 nm. Crowds in a dense cluster, over the north
// pole, across the antimeridian, and scattered over the globe, all in one router.
// Every other pilot asks for 63 targets: its farther set is the 20th to 63rd of the same order.
TEST(Router, NearestSetsMatchABruteForceSearchEverywhere) {
    struct Crowd {
        int count;
        double lat, lon;    // centre
        double radius_nm;  // pilots spread uniformly over the disc
    };
    const Crowd crowds[] = {
        {300, 47.0, 8.0, 20}, {120, 89.8, 0.0, 90}, {120, -64.0, 180.0, 120}, {80, 0.0, -179.9, 60}, {200, 0.0, 0.0, 5400},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uni(0, 1);
    Fleet f;
    std::map<ConnId, std::pair<double, double>> where;
    std::map<ConnId, std::uint32_t> sender_of;
    std::uint32_t sid = 1;
    for (const Crowd& c : crowds) {
        for (int i = 0; i < c.count; ++i, ++sid) {
            auto [lat, lon] = offset(c.lat, c.lon, c.radius_nm * std::sqrt(uni(rng)), 360 * uni(rng));
            if (lon > 180) lon -= 360;
            if (lon < -180) lon += 360;
            const ConnId id = f.join(sid, true, 0, sid % 2 ? relay_targets : relay_neighbours);
            f.send(id, state_bytes(sid, lat, lon));
            where[id] = {lat, lon};
            sender_of[id] = sid;
        }
    }
    f.router.refresh();
    std::size_t full_sets = 0, full_farther_sets = 0;
    for (const auto& [id, at] : where) {
        std::vector<std::pair<double, std::uint32_t>> others;
        for (const auto& [other, pos] : where) {
            const double d = great_circle_m(at.first, at.second, pos.first, pos.second);
            if (other != id && d <= relay_range_nm * nautical_mile_m) others.push_back({d, sender_of[other]});
        }
        std::sort(others.begin(), others.end());
        std::set<std::uint32_t> expected;
        for (std::size_t i = 0; i < std::min(relay_neighbours, others.size()); ++i) expected.insert(others[i].second);
        std::set<std::uint32_t> got;
        for (ConnId s : f.router.connection(id)->nearest) got.insert(sender_of[s]);
        ASSERT_EQ(got, expected) << "pilot " << sender_of[id] << " at " << at.first << ", " << at.second;
        if (got.size() == relay_neighbours) ++full_sets;
        std::set<std::uint32_t> farther_expected, farther_got;
        const std::size_t targets = sender_of[id] % 2 ? relay_targets : relay_neighbours;
        for (std::size_t i = relay_neighbours; i < std::min(targets, others.size()); ++i) {
            farther_expected.insert(others[i].second);
        }
        for (ConnId s : f.router.connection(id)->farther) farther_got.insert(sender_of[s]);
        ASSERT_EQ(farther_got, farther_expected) << "pilot " << sender_of[id] << " at " << at.first << ", " << at.second;
        if (farther_got.size() == relay_targets - relay_neighbours) ++full_farther_sets;
    }
    EXPECT_GT(full_sets, 400u);  // most pilots had more than 19 within range to choose from
    EXPECT_GT(full_farther_sets, 100u);
}

// Equal distances are common on a lattice: ties go to the smaller sender id, as sorting would.
TEST(NearestSets, TiesGoToTheSmallerSenderId) {
    std::vector<NearestSets::Point> points;
    for (int i = 0; i < 9; ++i) {
        for (int j = 0; j < 9; ++j) {
            const auto sid = static_cast<std::uint32_t>(1000 - 9 * i - j);  // ids fall as the lattice goes on
            points.push_back({0.5 * i, 0.5 * j, 0, sid, static_cast<ConnId>(i * 9 + j + 1)});
        }
    }
    for (const std::size_t k : {std::size_t{0}, std::size_t{3}, std::size_t{7}, std::size_t{19}, std::size_t{200}}) {
        for (const double limit2 : {0.25, 1.0, 2.25, 100.0}) {
            NearestSets sets;
            sets.compute(points, k, limit2);
            for (const auto& p : points) {
                std::vector<std::tuple<double, std::uint32_t, ConnId>> all;
                for (const auto& q : points) {
                    const double d2 = (q.x - p.x) * (q.x - p.x) + (q.y - p.y) * (q.y - p.y);
                    if (q.id != p.id && d2 <= limit2) all.push_back({d2, q.sender_id, q.id});
                }
                std::sort(all.begin(), all.end());
                std::vector<ConnId> expected;
                for (std::size_t i = 0; i < std::min(k, all.size()); ++i) expected.push_back(std::get<2>(all[i]));
                std::sort(expected.begin(), expected.end());
                const auto got = sets.of(p.id);
                ASSERT_TRUE(got.has_value());
                ASSERT_EQ(std::vector<ConnId>(got->begin(), got->end()), expected) << "k " << k << " limit2 " << limit2;
            }
            EXPECT_FALSE(sets.of(10'000).has_value());
        }
    }
}

// The server computes the sets without its lock: whatever changed meanwhile is taken as it is
// when the sets are applied.
TEST(Router, SetsAppliedLateSkipWhoLeftOrLandedMeanwhile) {
    Fleet f;
    const ConnId a = f.join(1), b = f.join(2), c = f.join(3);
    for (const auto& [id, sid] : {std::pair{a, 1u}, std::pair{b, 2u}, std::pair{c, 3u}}) {
        f.send(id, hello_bytes(sid, "P" + std::to_string(sid)));
        f.send(id, state_bytes(sid, 10.0, 10.0 + 0.1 * sid));
    }
    std::vector<NearestSets::Point> points;
    f.router.snapshot(points);
    ASSERT_EQ(points.size(), 3u);
    NearestSets sets;
    sets.compute(points, f.router.nearest_options().k, f.router.nearest_options().limit2);
    f.router.remove(b);
    f.send(c, bytes_of(Packet{Bye{3}}));
    const ConnId d = f.join(4);
    f.send(d, state_bytes(4, 10.0, 10.0));
    f.clear();
    f.router.apply(sets);
    EXPECT_TRUE(f.router.connection(a)->nearest.empty());  // b left, c landed: nobody to see yet
    EXPECT_TRUE(f.router.connection(c)->nearest.empty());
    EXPECT_TRUE(f.router.connection(d)->nearest.empty());  // positioned after the snapshot
    EXPECT_TRUE(f.sinks[a].got.empty());
    f.router.refresh();
    EXPECT_EQ(f.router.connection(a)->nearest, std::vector<ConnId>{d});
    EXPECT_EQ(f.router.connection(d)->nearest, std::vector<ConnId>{a});
}

TEST(Router, KeepsMapTexts) {
    Fleet f;
    const ConnId a = f.join(1);
    const ConnId b = f.join(2);
    f.router.on_text(a, "ping");
    EXPECT_FALSE(f.router.connection(a)->meta);
    EXPECT_EQ(map_listing(f.router), R"({"pilots":[]})");
    f.router.on_text(a, R"({"t":"meta","cs":"X\"1","type":"C172","ldg":{"vs":-152,"g":1.25,"b":1},"train":1})");
    f.router.on_text(b, R"({"t":"meta","cs":"B2","img":"0123456789abcdef0123456789abcdef"})");
    EXPECT_TRUE(f.router.connection(a)->on_map);
    EXPECT_EQ(f.router.connection(a)->meta->type, "C172");
    // The landing part goes when the pilot stops sending it; the latest report stays.
    f.router.on_text(a, R"({"t":"meta","cs":"X\"1","type":"C172"})");
    f.router.on_text(a, R"({"t":"meta","cs":"broken)");  // unreadable: nothing changes
    EXPECT_EQ(map_listing(f.router),
              R"({"pilots":[{"cs":"X\"1","type":"C172","last_ldg":{"vs":-152,"g":1.25,"b":1},"updates":2},)"
              R"({"cs":"B2","img":"0123456789abcdef0123456789abcdef","updates":1}]})");
    f.router.on_text(a, R"({"t":"off"})");
    EXPECT_FALSE(f.router.connection(a)->on_map);
    EXPECT_EQ(map_listing(f.router),
              R"({"pilots":[{"cs":"B2","img":"0123456789abcdef0123456789abcdef","updates":1}]})");
}

// The map pages' feed: a page that holds update N-1 and applies change N has what the whole N says.
TEST(MapFeed, ChangesCarryWhatTheWholeMapSays) {
    Fleet f;
    const ConnId a = f.join(0x11);
    const ConnId b = f.join(0x22);
    const ConnId hidden = f.join(0x33);
    f.router.on_text(a, R"({"t":"meta","cs":"A1","type":"C172","from":"LSZH","to":"EDDF"})");
    f.send(a, state_bytes(0x11, 47.123456, 8.5));
    f.send(b, state_bytes(0x22, 46.0, 7.0));  // no metadata: not on the map
    f.router.on_text(hidden, R"({"t":"meta","cs":"H"})");
    f.router.on_text(hidden, R"({"t":"off"})");
    f.send(hidden, state_bytes(0x33, 45.0, 6.0));

    MapFeedBuilder builder;
    std::vector<MapSample> samples;
    auto next = [&](std::uint64_t ms) {
        builder.sample(f.router, samples);
        return builder.build(samples, ms);
    };
    const MapUpdate first = next(1'000);
    EXPECT_EQ(*first.whole,
              "id: 1\ndata: {\"seq\":1,\"whole\":1,\"pilots\":[{\"k\":17,\"cs\":\"A1\",\"type\":\"C172\",\"from\":\"LSZH\","
              "\"to\":\"EDDF\",\"p\":[47.12346,8.50000,0,0,97]}],\"landings\":[]}\n\n");
    EXPECT_EQ(*first.change,
              "id: 1\ndata: {\"seq\":1,\"add\":[{\"k\":17,\"cs\":\"A1\",\"type\":\"C172\",\"from\":\"LSZH\","
              "\"to\":\"EDDF\",\"p\":[47.12346,8.50000,0,0,97]}]}\n\n");

    // Nothing changed: an empty change. Then a move, and a landing report (counted once).
    EXPECT_EQ(*next(2'000).change, "id: 2\ndata: {\"seq\":2}\n\n");
    f.send(a, state_bytes(0x11, 47.2, 8.5, 2));
    EXPECT_EQ(*next(3'000).change, "id: 3\ndata: {\"seq\":3,\"pos\":[[17,47.20000,8.50000,0,0,97]]}\n\n");
    const std::string landed = R"({"t":"meta","cs":"A1","type":"C172","to":"EDDF","ldg":{"vs":-152,"g":1.25,"b":0}})";
    f.router.on_text(a, landed);
    // Only what changed: the departure no longer sent, and the report.
    EXPECT_EQ(*next(4'000).change,
              "id: 4\ndata: {\"seq\":4,\"meta\":[{\"k\":17,\"from\":\"\","
              "\"ldg\":{\"vs\":-152,\"g\":1.25,\"b\":0}}],\"landings\":[{\"k\":17,\"cs\":\"A1\",\"apt\":\"EDDF\","
              "\"vs\":-152,\"g\":1.25,\"b\":0,\"t\":4000}]}\n\n");
    f.router.on_text(a, landed);  // the same text again within its minute: no change, no new landing
    f.send(a, state_bytes(0x11, 47.2, 8.5, 3));  // in the same place, still sending
    EXPECT_EQ(*next(5'000).change, "id: 5\ndata: {\"seq\":5}\n\n");

    // Withdrawn and back: gone, then added whole; the landing kept in the whole map's list.
    f.router.on_text(a, R"({"t":"off"})");
    EXPECT_EQ(*next(6'000).change, "id: 6\ndata: {\"seq\":6,\"gone\":[17]}\n\n");
    f.router.on_text(b, R"({"t":"meta","cs":"B2"})");
    const MapUpdate back = next(7'000);
    EXPECT_EQ(*back.change,
              "id: 7\ndata: {\"seq\":7,\"add\":[{\"k\":34,\"cs\":\"B2\",\"p\":[46.00000,7.00000,0,0,97]}]}\n\n");
    EXPECT_NE(back.whole->find("\"landings\":[{\"k\":17,"), std::string::npos);
    f.router.remove(b);
    EXPECT_EQ(*next(8'000).change, "id: 8\ndata: {\"seq\":8,\"gone\":[34]}\n\n");
}

// A pilot whose States stop: its age once it is quiet, gone from the map after a while, back
// whole with its next State. Ages come from the feed's own updates, a second apart here.
TEST(MapFeed, APilotWhoseStatesStopTurnsQuietThenGoneThenBack) {
    Fleet f;
    const ConnId a = f.join(0x11);
    const ConnId b = f.join(0x22);
    f.router.on_text(a, R"({"t":"meta","cs":"A1"})");
    f.router.on_text(b, R"({"t":"meta","cs":"B2"})");
    MapFeedBuilder builder;
    std::vector<MapSample> samples;
    std::uint64_t ms = 10'000;
    std::string change, whole;
    std::uint32_t moves = 0;
    auto second = [&](bool a_sends) {  // b flies on; a sends only when told
        ms += 1'000;
        ++moves;
        if (a_sends) f.send(a, state_bytes(0x11, 47.0, 8.0, moves));
        f.send(b, state_bytes(0x22, 46.0, 7.0 + moves * 0.001, moves));
        builder.sample(f.router, samples);
        const MapUpdate u = builder.build(samples, ms);
        change = *u.change;
        whole = *u.whole;
    };
    second(true);
    second(true);  // a sends the same position: not quiet
    EXPECT_EQ(change.find("\"age\""), std::string::npos) << change;
    second(false);
    EXPECT_EQ(change.find("\"age\""), std::string::npos) << change;
    second(false);
    EXPECT_NE(change.find(",\"age\":[[17,2]]"), std::string::npos) << change;
    EXPECT_NE(whole.find("{\"k\":17,\"cs\":\"A1\",\"age\":2,\"p\":"), std::string::npos) << whole;
    second(false);
    EXPECT_EQ(change.find("\"age\""), std::string::npos) << "told once: " << change;
    EXPECT_NE(whole.find("\"age\":3,"), std::string::npos) << whole;
    while (ms < 10'000 + 2'000 + map_gone_quiet_s * 1'000 - 1'000) {
        second(false);
        EXPECT_EQ(change.find("gone"), std::string::npos) << ms << change;
    }
    second(false);
    EXPECT_NE(change.find(",\"gone\":[17]"), std::string::npos) << change;
    EXPECT_EQ(whole.find("\"k\":17"), std::string::npos) << whole;
    second(false);
    EXPECT_EQ(change.find("17"), std::string::npos) << "gone once: " << change;
    second(true);
    EXPECT_NE(change.find(",\"add\":[{\"k\":17,\"cs\":\"A1\",\"p\":"), std::string::npos) << change;
    // Quiet, then sending again before it is gone: its age back to 0.
    second(false);
    second(false);
    EXPECT_NE(change.find("\"age\":[[17,2]]"), std::string::npos) << change;
    second(true);
    EXPECT_NE(change.find("\"age\":[[17,0]]"), std::string::npos) << change;
    EXPECT_EQ(whole.find("\"age\""), std::string::npos) << whole;
    // A pilot removed while off the map is not gone twice.
    for (std::uint64_t i = 0; i <= map_gone_quiet_s; ++i) second(false);
    f.router.remove(a);
    second(false);
    EXPECT_EQ(change.find("gone"), std::string::npos) << change;
}

// A page woken by the feed; counts the wake-ups.
struct CountingPage final : MapPage {
    std::atomic<int> woken{0};
    std::atomic<int> evicted{0};
    void wake() override { ++woken; }
    void evict() override { ++evicted; }
};

// Addresses that fill every place cannot keep a newcomer out: the address that holds the most
// gives way, its oldest page first, down to an even share and never below the newcomer's.
TEST(MapPages, WhenFullTheAddressHoldingTheMostGivesWay) {
    MapPages pages(6, 4, 1.0);
    struct Open {
        std::string address;
        MapPages::Place place;
        std::shared_ptr<CountingPage> page;
    };
    std::vector<Open> open;
    const auto admit = [&](const std::string& address) {
        Open o{address, pages.admit(address), std::make_shared<CountingPage>()};
        if (o.place.admission == MapPages::Admission::taken) pages.attach(o.place.ticket, o.page);
        open.push_back(o);
        return o.place.admission;
    };
    for (const char* a : {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2"}) {
        ASSERT_EQ(admit(a), MapPages::Admission::taken);
    }
    const auto evicted = [&] {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (open[i].page->evicted) out.push_back(i);
        }
        return out;
    };
    EXPECT_EQ(admit("10.0.0.3"), MapPages::Admission::taken);  // .1 holds 4
    EXPECT_EQ(evicted(), (std::vector<std::size_t>{0}));
    EXPECT_EQ(admit("10.0.0.3"), MapPages::Admission::taken);  // .1 holds 3
    EXPECT_EQ(evicted(), (std::vector<std::size_t>{0, 1}));
    // Now .1, .2 and .3 hold 2 each: nobody holds more than a third newcomer of .3 would.
    EXPECT_EQ(admit("10.0.0.3"), MapPages::Admission::full);
    EXPECT_EQ(admit("10.0.0.4"), MapPages::Admission::taken);
    EXPECT_EQ(evicted().size(), 3u);
    EXPECT_EQ(pages.open(), 6u);
    // The evicted pages' leave() when they end changes nothing more.
    for (const std::size_t i : evicted()) pages.leave(open[i].place.ticket);
    EXPECT_EQ(pages.open(), 6u);
}

TEST(MapPages, BoundedInAllAndPerAddressAndWokenWithTheNewest) {
    MapPages pages(3, 2, 1.0);
    const auto one = pages.admit("10.0.0.1");
    const auto two = pages.admit("10.0.0.1");
    EXPECT_EQ(one.admission, MapPages::Admission::taken);
    EXPECT_EQ(two.admission, MapPages::Admission::taken);
    EXPECT_EQ(pages.admit("10.0.0.1").admission, MapPages::Admission::address_full);
    const auto three = pages.admit("10.0.0.2");
    EXPECT_EQ(three.admission, MapPages::Admission::taken);
    EXPECT_EQ(pages.admit("10.0.0.3").admission, MapPages::Admission::full);
    pages.leave(one.ticket);
    EXPECT_EQ(pages.open(), 2u);
    EXPECT_EQ(pages.admit("10.0.0.1").admission, MapPages::Admission::taken);

    auto page = std::make_shared<CountingPage>();
    pages.attach(two.ticket, page);
    EXPECT_EQ(pages.latest().seq, 0u);
    Fleet f;
    const MapPages::ReadRouter read = [&](const std::function<void(const Router&)>& use) { use(f.router); };
    pages.update(read);
    pages.update(read);
    EXPECT_EQ(page->woken, 2);
    EXPECT_EQ(pages.latest().seq, 2u);  // only the newest is kept
    pages.leave(two.ticket);
    pages.update(read);
    EXPECT_EQ(page->woken, 2);
}

// --- several nodes ------------------------------------------------------------------------

TEST(Cells, EveryPointInRangeLiesInACellOfTheCircle) {
    // Middle latitudes, the equator, both sides of the antimeridian, and near both poles.
    const std::pair<double, double> centres[] = {{47, 8}, {0, 0}, {-64, 179.9}, {10, -179.95}, {88.9, 30}, {-89.5, -120}};
    const double range_m = relay_range_nm * nautical_mile_m;
    for (const auto& [lat, lon] : centres) {
        const std::set<Cell> cells = cells_within(lat, lon, range_m);
        for (double nm : {0.0, 50.0, 99.9}) {
            for (int bearing = 0; bearing < 360; bearing += 10) {
                const auto [plat, plon] = offset(lat, lon, nm, bearing);
                EXPECT_TRUE(cells.contains(cell_of(plat, plon)))
                    << lat << "," << lon << ": " << nm << " nm on " << bearing << " -> " << plat << "," << plon;
            }
        }
    }
    // A node listens to few cells for a pilot away from the poles, and to every longitude at one.
    EXPECT_LE(cells_within(47, 8, range_m).size(), 16u);
    EXPECT_EQ(cells_within(89.5, 0, range_m).size() % cell_cols, 0u);
}

TEST(ForeignPilots, APilotOfAnotherNodeIsSeenHereUntilItsByeOrItsSilence) {
    Fleet f;
    std::atomic<ConnId> next_id = 100;
    ForeignPilots foreign(next_id);
    const ConnId here = f.join(1);
    f.send(here, state_bytes(1, 47.0, 8.0));
    foreign.take(f.router, hello_bytes(9, "Elsewhere"), 0);
    foreign.take(f.router, state_bytes(9, 47.2, 8.0), 0);
    f.router.refresh();
    foreign.take(f.router, state_bytes(9, 47.2, 8.1, 2), 1);
    Recorder& seen = f.sinks[here];
    ASSERT_EQ(seen.count<Hello>(), 1u);
    EXPECT_EQ(seen.state_senders(), std::multiset<std::uint32_t>{9});
    // The foreign pilot has no account here: it never counts as one of ours.
    std::vector<std::uint32_t> ours;
    f.router.each_sender([&](std::size_t, std::uint32_t id) { ours.push_back(id); });
    EXPECT_EQ(ours, std::vector<std::uint32_t>{1});

    foreign.expire(f.router, 1 + ForeignPilots::silence_s - 0.1);
    EXPECT_EQ(seen.count<Bye>(), 0u);
    foreign.expire(f.router, 1 + ForeignPilots::silence_s);
    EXPECT_EQ(seen.count<Bye>(), 1u) << "silence ends it, with a Bye";
    EXPECT_EQ(foreign.size(), 0u);

    foreign.take(f.router, state_bytes(9, 47.2, 8.0, 3), 10);
    f.router.refresh();
    foreign.take(f.router, Packet{Bye{9}}.encode(), 10);
    EXPECT_EQ(seen.count<Bye>(), 2u) << "its own Bye ends it";
    EXPECT_EQ(foreign.size(), 0u);

    // A pilot of our own with the same id goes first.
    foreign.take(f.router, state_bytes(9, 47.2, 8.0, 4), 11);
    ASSERT_EQ(foreign.size(), 1u);
    const ConnId mine = f.join(9);
    f.send(mine, state_bytes(9, 47.3, 8.0));
    foreign.take(f.router, state_bytes(9, 47.2, 8.0, 5), 11);
    EXPECT_EQ(foreign.size(), 0u);
    EXPECT_EQ(f.router.connection(mine)->lat, 47.3);
}

// Floods from other nodes are cut at what the table keeps: one node's pilots at max_per_node,
// one cell's at max_per_cell, so that the rest of the world keeps its places. A pilot that
// flies into a full cell is forgotten, and those who showed it get its Bye.
TEST(ForeignPilots, FloodsAreCutAtTheBoundsOfEachNodeAndEachCell) {
    Fleet f;
    std::atomic<ConnId> next_id = 1'000'000;
    ForeignPilots foreign(next_id);
    const ConnId receiver = f.join(1);
    f.send(receiver, state_bytes(1, 30.0, 8.0));
    // A pilot of a quiet node, far from the flood, that our receiver shows.
    foreign.take(f.router, state_bytes(0x99, 30.0, 8.1), 0, 0x3);
    f.router.refresh();
    ASSERT_EQ(f.router.connection(receiver)->nearest.size(), 1u);
    // Four nodes flood one cell with 10,000 pilots each.
    for (std::uint64_t node = 0xf1; node <= 0xf4; ++node) {
        for (std::uint32_t i = 0; i < 10'000; ++i) {
            const auto id = static_cast<std::uint32_t>(node << 16) + i;
            foreign.take(f.router, state_bytes(id, 47.0 + 0.0001 * (i % 100), 8.0 + 0.0001 * (i / 100)), 1, node);
        }
    }
    EXPECT_EQ(foreign.size(), ForeignPilots::max_per_cell + 1);
    // The first node is cut at its own bound, the cell at its own.
    std::size_t first = 0;
    f.router.for_each_connection([&](ConnId, const RelayConnection& c) { first += c.foreign && c.origin == 0xf1; });
    EXPECT_EQ(first, ForeignPilots::max_per_node);
    // Elsewhere the table still takes newcomers.
    foreign.take(f.router, state_bytes(0x98, 30.0, 8.2), 1, 0x3);
    EXPECT_EQ(foreign.size(), ForeignPilots::max_per_cell + 2);

    f.clear();
    foreign.take(f.router, state_bytes(0x99, 47.0, 8.0, 2), 2, 0x3);
    EXPECT_EQ(f.sinks[receiver].count<Bye>(), 1u) << "into the full cell: forgotten, with its Bye";
    EXPECT_EQ(foreign.size(), ForeignPilots::max_per_cell + 1);
}

// Another node's pilots take places by nearness alone, from their first State: nearer ones push
// the farthest of a full set out at the next refresh, whichever node serves them, and a node
// that starts (or a Redis that comes back) shows its pilots at once.
TEST(ForeignPilots, AnotherNodesNearerPilotsTakeTheirPlacesAtOnce) {
    Fleet f;
    std::atomic<ConnId> next_id = 1'000'000;
    ForeignPilots foreign(next_id);
    // A receiver whose 19 places are held by pilots of ours 20 to 38 nm away.
    const ConnId receiver = f.join(1);
    f.send(receiver, state_bytes(1, 47.0, 8.0));
    std::vector<ConnId> ours;
    for (std::uint32_t i = 0; i < relay_neighbours; ++i) {
        const auto [lat, lon] = offset(47.0, 8.0, 20.0 + i, 10.0 * i);
        ours.push_back(f.join(100 + i));
        f.send(ours.back(), state_bytes(100 + i, lat, lon));
    }
    f.router.refresh();
    ASSERT_EQ(f.router.connection(receiver)->nearest, ours);

    // Twelve pilots of one node and two of another, all within 2 nm.
    for (std::uint32_t i = 0; i < 14; ++i) {
        foreign.take(f.router, state_bytes(0x500 + i, 47.0, 8.01 + 0.001 * i), 0, i < 12 ? 0xabc : 0xdef);
    }
    f.router.refresh();
    const std::vector<ConnId>& set = f.router.connection(receiver)->nearest;
    ASSERT_EQ(set.size(), relay_neighbours);
    std::size_t foreigners = 0;
    for (const ConnId id : set) foreigners += f.router.connection(id)->foreign;
    EXPECT_EQ(foreigners, 14u);
    for (std::uint32_t i = 0; i < relay_neighbours; ++i) {
        EXPECT_EQ(std::binary_search(set.begin(), set.end(), ours[i]), i < relay_neighbours - 14) << "pilot of ours " << i;
    }
    f.clear();
    foreign.take(f.router, state_bytes(0x500, 47.0, 8.01, 2), 0.2, 0xabc);
    EXPECT_EQ(f.sinks[receiver].state_senders(), std::multiset<std::uint32_t>{0x500});
}

}  // namespace
}  // namespace corvane::relay
