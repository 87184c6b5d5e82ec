/*
 * Exercises the client side of the WebSocket code: base64, frame sending, frame reading and the
 * HTTP upgrade. The first tests run on ScriptStream, which needs no network and keeps the written
 * bytes for inspection. Later ones connect through Client to a LoopbackServer with a scripted
 * peer, and, except on Windows, to a Python server. The order is the same throughout: the
 * handshake comes first, the bytes it read past the HTTP answer go into the FrameReader, and
 * read_frames then turns the buffer into packets, texts or an error, answering pings on the same
 * stream.
 */
#include <gtest/gtest.h>

#include <deque>
#include <tuple>

#include "loopback_server.h"
#include "online/tls_test_roots.h"
#include "online/url.h"
#include "online/ws.h"
#include "proto/relay_wire.h"

namespace corvane::online {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::LoopbackServer;
using testing::server_frame;
using testing::ServerConn;

// A stream that hands out scripted pieces and records what is written.
class ScriptStream : public Stream {
public:
    // Each entry is what one read can give at most, so a test decides where the data is split.
    std::deque<Bytes> pieces;
    Bytes written;
    bool fail_writes = false;

    // Gives bytes from the front piece alone, never joining two. If the caller asks for 4 bytes of
    // a 10-byte piece, the other 6 stay in front for the next read. With no pieces left the result
    // keeps its defaults, which ws_handshake reports as "connection closed" in the WsHandshake
    // table.
    ReadResult read(std::uint8_t* buf, std::size_t len) override {
        ReadResult r;
        if (pieces.empty()) return r;
        Bytes& p = pieces.front();
        r.n = std::min(len, p.size());
        std::copy(p.begin(), p.begin() + static_cast<long>(r.n), buf);
        p.erase(p.begin(), p.begin() + static_cast<long>(r.n));
        if (p.empty()) pieces.pop_front();
        return r;
    }
    Status write(const std::uint8_t* data, std::size_t len) override {
        // Nothing is recorded on failure, so `written` holds just the bytes of successful writes.
        if (fail_writes) return fail("broken pipe");
        written.insert(written.end(), data, data + len);
        return {};
    }
    using Stream::write;
    Status flush() override { return {}; }
    void set_read_timeout(double) override {}
};

// Decodes one client frame from the front of `bytes`.
struct Decoded {
    std::uint8_t first = 0;
    std::size_t header = 0;
    Bytes payload;
};
// Needs a whole frame at the front of `bytes`; bytes after it are ignored. The low 7 bits of the
// second byte are the length itself, or 126 or 127 to announce a 2-byte or 8-byte length. The
// 4-byte key follows, then the payload. For 82 FE 00 7E the length is 126, the key starts at 4 and
// `header` becomes 8.
Decoded decode_client_frame(const Bytes& bytes) {
    Decoded d;
    d.first = bytes.at(0);
    EXPECT_TRUE(bytes.at(1) & 0x80) << "client frames are masked";
    std::uint64_t len = bytes[1] & 0x7F;
    std::size_t at = 2;
    if (len == 126) {
        len = std::uint64_t(bytes[2]) << 8 | bytes[3];
        at = 4;
    } else if (len == 127) {
        len = 0;
        // The length is big-endian, so each byte moves the earlier ones up by 8 bits: 0, 0, 0, 0,
        // 0, 1, 0, 0 ends as 65536.
        for (int i = 0; i < 8; ++i) len = len << 8 | bytes[2 + static_cast<std::size_t>(i)];
        at = 10;
    }
    const std::uint8_t* key = &bytes[at];
    d.header = at + 4;
    // XOR with the same key byte undoes the mask. The key index follows the payload position,
    // starting at 0 for each frame.
    for (std::size_t i = 0; i < len; ++i) d.payload.push_back(bytes.at(d.header + i) ^ key[i % 4]);
    return d;
}

TEST(Base64, StandardAlphabetAndPadding) {
    // The inputs cover two, one and no padding characters. The last one, FB FF BF, splits into the
    // 6-bit values 62, 63, 62, 63 and so reaches both "+" and "/".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(base64_encode(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()), out);
}

TEST(SendFrame, LengthFormsAndFreshMasks) {
    struct Case {
        std::size_t len;
        Bytes header;
    };
    // The lengths sit on both sides of each change of form: 125 is the last to fit in the second
    // byte, and 65535 the last to fit in two. The second byte also carries the mask bit 0x80, so
    // 125 appears as FD, 126 as FE and 127 as FF.
    const Case cases[] = {
        {0, {0x82, 0x80}},
        {125, {0x82, 0xFD}},
        {126, {0x82, 0xFE, 0x00, 0x7E}},
        {65535, {0x82, 0xFE, 0xFF, 0xFF}},
        {65536, {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        Bytes payload(c.len);
        // Neighbouring bytes differ, so a lost, doubled or shifted byte shows up in the
        // comparison.
        for (std::size_t i = 0; i < c.len; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        ScriptStream s;
        ASSERT_TRUE(send_frame(s, opcode::binary, payload.data(), payload.size()).ok());
        // The extra 4 bytes are the masking key between the length and the payload.
        ASSERT_EQ(s.written.size(), c.header.size() + 4 + c.len);
        EXPECT_EQ(Bytes(s.written.begin(), s.written.begin() + static_cast<long>(c.header.size())), c.header);
        EXPECT_EQ(decode_client_frame(s.written).payload, payload);
    }
    // Two frames of the same payload carry different keys and so different bytes.
    Bytes payload(64, 0);
    // The payload is all zeros, so its masked bytes are just the key repeated; the two outputs can
    // differ only through their keys.
    ScriptStream a, b;
    send_frame(a, opcode::binary, payload.data(), payload.size());
    send_frame(b, opcode::binary, payload.data(), payload.size());
    EXPECT_NE(a.written, b.written);
}

// The reader must take all of `more`: append returns how many bytes it accepted, and a short count
// would leave the stream out of step. Pongs caused by these bytes end up in `s.written`.
FrameBatch feed(ScriptStream& s, ws::FrameReader& reader, const Bytes& more) {
    EXPECT_EQ(reader.append(more), more.size());
    return read_frames(s, reader);
}

// Having no error stays distinct from an empty error text, so tables can expect std::nullopt for
// frames that must not end the connection.
std::optional<std::string> error_text(const FrameBatch& b) {
    if (!b.error) return std::nullopt;
    return b.error->text;
}

TEST(ReadFrames, CollectsMessagesAndKeepsPartialFrames) {
    ScriptStream s;
    ws::FrameReader buffer = relay_frame_reader();
    // 300 bytes need the 16-bit length form, which gives the test a length field to split.
    Bytes big(300, 0xAB);
    Bytes frames = server_frame(opcode::binary, big);
    // FF is not valid UTF-8, so the text must come out with U+FFFD in its place.
    Bytes text = server_frame(opcode::text, std::string("hi \xff"));
    const std::uint8_t mask[4] = {1, 2, 3, 4};
    // A masked frame from the server is accepted and unmasked like any other.
    Bytes masked = server_frame(opcode::binary, Bytes{9, 8, 7, 6, 5}, mask);
    // The pong and the stray continuation frame must vanish without a packet, a text or an error,
    // and without upsetting the frames behind them.
    Bytes ignored = server_frame(opcode::pong, "x");
    Bytes cont = server_frame(opcode::continuation, "y");
    frames.insert(frames.end(), text.begin(), text.end());
    frames.insert(frames.end(), ignored.begin(), ignored.end());
    frames.insert(frames.end(), cont.begin(), cont.end());
    frames.insert(frames.end(), masked.begin(), masked.end());

    // The extended length arrives in two pieces: nothing yet, the buffer is kept.
    FrameBatch b = feed(s, buffer, Bytes(frames.begin(), frames.begin() + 3));
    EXPECT_TRUE(b.packets.empty());
    EXPECT_FALSE(b.error);
    EXPECT_EQ(buffer.buffered(), 3u);
    // All but the last two bytes: the large packet and the text are complete, while the masked
    // frame still lacks two of its five payload bytes and has to wait.
    b = feed(s, buffer, Bytes(frames.begin() + 3, frames.end() - 2));
    ASSERT_FALSE(b.error);
    ASSERT_EQ(b.packets.size(), 1u);
    EXPECT_EQ(b.packets[0], big);
    ASSERT_EQ(b.texts.size(), 1u);
    EXPECT_EQ(b.texts[0], "hi \xef\xbf\xbd");
    b = feed(s, buffer, Bytes(frames.end() - 2, frames.end()));
    ASSERT_EQ(b.packets.size(), 1u);
    EXPECT_EQ(b.packets[0], (Bytes{9, 8, 7, 6, 5}));
    EXPECT_EQ(buffer.buffered(), 0u);
    // Of these frames none calls for an answer, so anything written here would be a stray reply.
    EXPECT_TRUE(s.written.empty());
}

TEST(ReadFrames, AnswersPingWithMaskedPong) {
    ScriptStream s;
    ws::FrameReader buffer = relay_frame_reader();
    FrameBatch b = feed(s, buffer, server_frame(opcode::ping, Bytes{1, 2, 3}));
    EXPECT_FALSE(b.error);
    // 2 header bytes, 4 key bytes and the 3 payload bytes echoed from the ping.
    ASSERT_EQ(s.written.size(), 2u + 4 + 3);
    Decoded pong = decode_client_frame(s.written);
    // 0x80 marks a final frame and 0x0A is the pong opcode.
    EXPECT_EQ(pong.first, 0x8A);
    EXPECT_EQ(pong.payload, (Bytes{1, 2, 3}));

    // A pong that cannot be written ends the batch with the stream's own error text.
    s.fail_writes = true;
    b = feed(s, buffer, server_frame(opcode::ping, Bytes{}));
    EXPECT_EQ(error_text(b), "broken pipe");
}

TEST(ReadFrames, EndingFrames) {
    // This exact text counts as the replaced message. The row with a space after the comma gives
    // no error, so a relay that formats it differently is not recognised.
    const std::string replaced = "{\"t\":\"err\",\"code\":\"replaced\"}";
    // Only the relay's own word that a newer connection took over is told apart from the rest.
    constexpr auto other = ErrorKind::other, replaced_kind = ErrorKind::replaced;
    // A close body starts with a big-endian code: 03 E8 is 1000, 03 F0 is 1008 and 0F A1 is 4001,
    // the one that means replaced. A body of one byte has no full code and is handled like an
    // empty one. The reason is trimmed, so two spaces add nothing to the message. The size limit
    // is 0x100000 bytes: 0x100001 is refused from the header alone, once any masking key is
    // complete. Control frames may carry at most 125 bytes, so a ping of 126 fails.
    const std::tuple<Bytes, std::optional<std::string>, ErrorKind> cases[] = {
        {server_frame(opcode::close, Bytes{0x03, 0xE8}), "relay closed the connection", other},
        {server_frame(opcode::close, Bytes{0x0F, 0xA1, 'b', 'y'}), "another aircraft of your account is flying now",
         replaced_kind},
        {server_frame(opcode::close, Bytes{}), "relay closed the connection", other},
        {server_frame(opcode::close, Bytes{0x0F}), "relay closed the connection", other},
        // The relay's reason reaches the pilot, as printable text.
        {server_frame(opcode::close, "\x03\xF0" + std::string(removed_reason)),
         "relay closed the connection: your account was removed from this relay", other},
        {server_frame(opcode::close, std::string("\x03\xF0 too\x1b[2J many \xFF")),
         "relay closed the connection: too\xEF\xBF\xBD[2J many \xEF\xBF\xBD", other},
        {server_frame(opcode::close, std::string("\x03\xE8  ")), "relay closed the connection", other},
        {server_frame(opcode::text, replaced), "another aircraft of your account is flying now", replaced_kind},
        {server_frame(opcode::text, "{\"t\":\"err\", \"code\":\"replaced\"}"), std::nullopt, other},
        {Bytes{0x82, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 1}, "frame too large", other},
        {Bytes{0x82, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 1, 0, 0}, std::nullopt, other},  // key not there yet
        {Bytes{0x82, 0x7F, 0, 0, 0, 0, 0, 0x10, 0, 0}, std::nullopt, other},  // exactly 1 MiB: waits for it
        {server_frame(opcode::ping, std::string(126, 'p')), "bad control frame", other},
    };
    for (const auto& [frame, error, kind] : cases) {
        SCOPED_TRACE(::testing::PrintToString(frame));
        ScriptStream s;
        ws::FrameReader buffer = relay_frame_reader();
        // A packet before the ending frame is still delivered.
        Bytes data = server_frame(opcode::binary, Bytes{42});
        data.insert(data.end(), frame.begin(), frame.end());
        FrameBatch b = feed(s, buffer, data);
        EXPECT_EQ(error_text(b), error);
        // Rows without an error have no kind to compare; their third column is a filler.
        if (b.error) {
            EXPECT_EQ(b.error->kind, kind);
        }
        ASSERT_EQ(b.packets.size(), 1u);
        EXPECT_TRUE(s.written.empty()) << "no close frame is sent back";
    }
}

TEST(WsHandshake, RequestAndAnswers) {
    struct Case {
        std::vector<std::string> pieces;
        std::optional<std::string> error;
    };
    // This has no blank line to end the headers. The expected "bad response" instead of
    // "connection closed" shows that the handshake gives up on length before the script runs out.
    const std::string filler(17000, 'x');
    // The second row splits the answer inside the status code and inside the closing blank line,
    // so the search for the end must work across reads. A bare "101" with nothing after it is
    // refused, and spaces around the status line are trimmed from the message.
    const Case cases[] = {
        {{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi"}, std::nullopt},
        {{"HTTP/1.1 10", "1 Switching Protocols\r", "\n\r", "\n\x81\x02hi"}, std::nullopt},
        {{"HTTP/1.1 101\r\n\r\n"}, "relay answered 'HTTP/1.1 101'"},
        {{"  HTTP/1.1 401 Unauthorized  \r\nX: y\r\n\r\n"}, "relay answered 'HTTP/1.1 401 Unauthorized'"},
        {{"HTTP/1.1 101 Switching"}, "connection closed"},
        {{filler}, "bad response"},
        // The relay's web page rather than its traffic endpoint: the pilot is told the path.
        {{"HTTP/1.1 404 Not Found\r\n\r\n"},
         "relay answered 'HTTP/1.1 404 Not Found' - no relay at /api/traffic: a relay's address ends in /api/traffic "
         "(relay = wss://HOST/api/traffic)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pieces[0].substr(0, 40));
        ScriptStream s;
        for (const auto& p : c.pieces) s.pieces.push_back(bytes_of(p));
        auto r = ws_handshake(s, "relay.example", "/api/traffic", "xpc0badf00d", false, "ORB-AAAA-BBBB-CCCC");
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            // The frame 81 02 "hi" came in the same bytes as the HTTP answer. It must be handed
            // back, because the stream will not deliver it again.
            EXPECT_EQ(r.value(), bytes_of("\x81\x02hi"));
        }
        const std::string req(s.written.begin(), s.written.end());
        const std::string before =
            "GET /api/traffic?id=xpc0badf00d&view=0&sim=0&key=ORB-AAAA-BBBB-CCCC HTTP/1.1\r\nHost: relay.example\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
        const std::string after = "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: XP-Corvane/0.6.7\r\n\r\n";
        // The handshake key changes with each request, so only its shape is checked: 16 bytes
        // become 24 base64 characters, and one byte left over after five groups of three forces
        // the final "==".
        ASSERT_EQ(req.size(), before.size() + 24 + after.size());
        EXPECT_EQ(req.substr(0, before.size()), before);
        EXPECT_EQ(req.substr(before.size() + 22, 2), "==");
        EXPECT_EQ(req.substr(before.size() + 24), after);
    }
    ScriptStream s;
    // A line break in the key would end the request line and start a header of its own, so the
    // call must fail before a single byte is written.
    auto injected = ws_handshake(s, "h", "/api/traffic", "xpc1", true, "ORB\r\nX-Evil: 1");
    ASSERT_FALSE(injected.ok());
    EXPECT_TRUE(s.written.empty());
}

// Client side of a scripted server: open, handshake, then read until frames give something.
struct Client {
    std::unique_ptr<Conn> conn;
    ws::FrameReader buffer = relay_frame_reader();

    // The address must be one that parse_url accepts, since the result is used unchecked. If
    // opening fails, `conn` stays null, which is why tests assert on it before calling next().
    explicit Client(const std::string& url) {
        auto u = parse_url(url);
        StreamOptions o;
        o.host = u->host;
        o.port = u->port;
        o.tls = u->tls;
        o.read_timeout = 3;
        auto opened = open_stream(o);
        EXPECT_TRUE(opened.ok()) << opened.error();
        if (!opened) return;
        conn = std::move(opened.value());
        auto rest = ws_handshake(*conn, u->host, u->path, "xpc00000001", true, "ORB-KEY");
        EXPECT_TRUE(rest.ok()) << rest.error();
        // These bytes precede anything read later, so they go into the buffer first to keep the
        // frames in order.
        if (rest) buffer.append(rest.value());
    }
    // Reads and decodes until something arrives or the stream ends.
    FrameBatch next() {
        // Decoding comes before reading because the buffer may already hold a whole frame, and a
        // read could then wait for data that never comes. A batch with nothing in it, such as
        // after a ping that read_frames answered, goes round again.
        for (;;) {
            FrameBatch b = read_frames(*conn, buffer);
            if (b.error || !b.packets.empty() || !b.texts.empty()) return b;
            std::uint8_t piece[8192];
            // Reading no more than the reader has room for lets the append below take every byte;
            // its return value is not checked.
            ReadResult r = conn->read(piece, std::min(sizeof piece, buffer.room()));
            // A data result of zero bytes is the end of the stream and has no error text of its
            // own, so it gets one here.
            if (r.kind != ReadResult::Kind::data || r.n == 0) {
                b.error = fail(r.n == 0 && r.kind == ReadResult::Kind::data ? "connection closed" : r.error);
                return b;
            }
            buffer.append({piece, r.n});
        }
    }
};

TEST(WsScriptedServer, SplitFramesPingsAndCloses) {
    const std::uint8_t mask[4] = {0xA5, 0x5A, 0xFF, 0x00};
    LoopbackServer server([&](ServerConn& c) {
        if (!ws_accept(c)) return;
        Bytes f = server_frame(opcode::binary, Bytes(300, 7));
        c.write(Bytes(f.begin(), f.begin() + 3));  // half the 16-bit length
        // The pause makes it likely that the client sees the two halves in separate reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.write(Bytes(f.begin() + 3, f.end()));
        c.write(server_frame(opcode::text, bytes_of("masked"), mask));
        c.write(server_frame(opcode::ping, "abc"));
        auto pong = c.read_frame();
        // The second text is sent only if the pong came back masked, so a wrong pong leaves the
        // client without "pong:abc".
        if (pong && pong->masked && pong->op == opcode::pong) c.write(server_frame(opcode::text, "pong:" + pong->text()));
        c.write(server_frame(opcode::close, Bytes{0x0F, 0xA1}));
        c.read_to_end();
    });
    Client client(server.url());
    ASSERT_TRUE(client.conn);
    FrameBatch b = client.next();
    ASSERT_EQ(b.packets.size(), 1u);
    EXPECT_EQ(b.packets[0], Bytes(300, 7));
    std::vector<std::string> texts = b.texts;
    // How frames fall into batches depends on timing: "masked" may come with the packet or later,
    // so texts are gathered until both are there.
    while (texts.size() < 2) {
        b = client.next();
        ASSERT_FALSE(b.error) << b.error->text;
        texts.insert(texts.end(), b.texts.begin(), b.texts.end());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"masked", "pong:abc"}));
    b = client.next();
    EXPECT_EQ(error_text(b), "another aircraft of your account is flying now");
}

TEST(WsScriptedServer, HandshakeStatusLines) {
    // A refused key is told apart from the rest, whatever the text.
    const std::tuple<const char*, std::optional<std::string>, ErrorKind> cases[] = {
        {"HTTP/1.1 101 Switching Protocols", std::nullopt, ErrorKind::other},
        {"HTTP/1.1 101", "relay answered 'HTTP/1.1 101'", ErrorKind::other},
        {"HTTP/1.1 401 Unauthorized", "relay answered 'HTTP/1.1 401 Unauthorized'", ErrorKind::unauthorized},
        {"HTTP/1.1 401", "relay answered 'HTTP/1.1 401'", ErrorKind::unauthorized},
        {"HTTP/1.1 403 Forbidden 401 times", "relay answered 'HTTP/1.1 403 Forbidden 401 times'", ErrorKind::other},
    };
    for (const auto& [line, error, kind] : cases) {
        SCOPED_TRACE(line);
        // The lambda owns a copy of the line under a new name; before C++20 a structured binding
        // cannot be captured directly.
        LoopbackServer server([line = std::string(line)](ServerConn& c) { ws_accept(c, line); });
        StreamOptions o;
        o.host = "127.0.0.1";
        o.port = server.port();
        o.read_timeout = 3;
        auto conn = open_stream(o);
        ASSERT_TRUE(conn.ok()) << conn.error();
        auto r = ws_handshake(*conn.value(), "127.0.0.1", "/api/traffic", "xpc1", true, "k");
        EXPECT_EQ(r.ok(), !error);
        if (error && !r.ok()) {
            EXPECT_EQ(r.error(), *error);
            EXPECT_EQ(r.kind(), kind);
        }
    }
}

#if !defined(_WIN32)  // the Python server is a program of this machine, which a Windows test cannot start
// Against the websockets library, as an independent implementation of the protocol.
class WsRealServer : public ::testing::TestWithParam<bool> {
protected:
    // The parameter selects TLS. A skip or a failed assertion here keeps the test body from
    // running, but TearDown still runs.
    void SetUp() override {
        if (testing::python3().empty()) GTEST_SKIP() << "/usr/bin/python3 with the websockets module is missing";
        const bool tls = GetParam();
        std::vector<std::string> argv = {testing::python3(), CORVANE_TEST_DIR "/ws_server.py"};
        if (tls) {
            if (!testing::test_pki().ok) GTEST_SKIP() << testing::test_pki().error;
            argv.insert(argv.end(), {"--cert", testing::test_pki().ip_server.cert, "--key",
                                     testing::test_pki().ip_server.key});
            // The test authority has to be registered before a Client connects, or the server's
            // certificate has no known root.
            set_extra_roots_for_tests(testing::test_pki().ca_pem);
        }
        child = std::make_unique<testing::ChildProcess>(argv);
        // The child prints its port as its first line, so the address can be built only after that
        // line arrives.
        auto port = child->first_line(10);
        ASSERT_TRUE(port.has_value()) << "the websockets server did not start";
        url = std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + *port + "/api/traffic";
    }
    void TearDown() override { set_extra_roots_for_tests(""); }

    // Held by the fixture so that the server process outlives the test body.
    std::unique_ptr<testing::ChildProcess> child;
    std::string url;
};

TEST_P(WsRealServer, EchoesAllLengthsAndSurvivesPings) {
    Client client(url);
    ASSERT_TRUE(client.conn);
    client.conn->set_read_timeout(3);
    std::vector<std::string> texts;
    while (texts.size() < 2) {
        FrameBatch b = client.next();
        ASSERT_FALSE(b.error) << b.error->text;
        texts.insert(texts.end(), b.texts.begin(), b.texts.end());
    }
    // Client passes true where WsHandshake passes false, giving sim=1 instead of sim=0. This
    // request also ends in targets=63, which the sim=0 request lacks.
    EXPECT_EQ(texts[0], "path:/api/traffic?id=xpc00000001&view=0&sim=1&key=ORB-KEY&targets=63");

    // The server pings every 0.1 s and closes a client that does not answer within 0.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // One length for each form of the length field: 7-bit, 16-bit and 64-bit.
    for (std::size_t len : {5u, 126u, 70000u}) {
        SCOPED_TRACE(len);
        Bytes payload(len);
        // A period of 251 does not line up with the 4-byte key or with powers of two, so misplaced
        // blocks are noticed.
        for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
        ASSERT_TRUE(send_frame(*client.conn, opcode::binary, payload.data(), payload.size()).ok());
        auto start = std::chrono::steady_clock::now();
        FrameBatch b;
        // next() may return with texts alone, so this goes on until a packet comes or 3 seconds
        // have passed.
        do {
            b = client.next();
            ASSERT_FALSE(b.error) << b.error->text;
        } while (b.packets.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(3));
        ASSERT_EQ(b.packets.size(), 1u);
        EXPECT_EQ(b.packets[0], payload);
        // Longer than the ping interval, so pings fall between the echoes as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ASSERT_TRUE(send_frame(*client.conn, opcode::text, "text back").ok());
    FrameBatch b = client.next();
    ASSERT_FALSE(b.error) << b.error->text;
    EXPECT_EQ(b.texts, std::vector<std::string>{"text back"});

    // A normal close is answered by the library's close frame.
    const std::uint8_t normal[] = {0x03, 0xE8};
    ASSERT_TRUE(send_frame(*client.conn, opcode::close, normal, 2).ok());
    b = client.next();
    EXPECT_EQ(error_text(b), "relay closed the connection");
}

// Runs each WsRealServer test twice, with false for ws and true for wss; the lambda turns the flag
// into a readable suffix of the test name.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsRealServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });
#endif

}  // namespace
}  // namespace corvane::online
