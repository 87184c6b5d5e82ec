#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <winerror.h>
#endif

#include "base/file_name.h"
#include "loopback_server.h"
#include "online/http.h"
#include "online/tls.h"
#include "online/tls_test_roots.h"
#include "pipe_file.h"
#include "temp_folder.h"

namespace corvane::online {
namespace {

using testing::LoopbackServer;
using testing::ServerConn;

std::string body_text(const HttpResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(ParseResponse, DecodesBodies) {
    struct Case {
        const char* name;
        std::string data;
        std::uint16_t status;
        std::string body;
    };
    const Case cases[] = {
        {"mixed-case chunked header", "HTTP/1.1 200 OK\r\nTransfer-ENCODING: Chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         200, "abcde"},
        {"chunk extension", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1A;name=value\r\n" +
                                std::string(26, 'x') + "\r\n0\r\n\r\n",
         200, std::string(26, 'x')},
        {"trailers and junk after the last chunk ignored",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2 \r\nhi\r\n0\r\nX-Trailer: 1\r\n\r\ngarbage", 200, "hi"},
        {"chunk end bytes not checked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiXY0\r\n\r\n", 200,
         "hi"},
        {"shorter content-length cuts", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 200, "abc"},
        {"unparsable content-length ignored", "HTTP/1.1 200 OK\r\nContent-Length: lots\r\n\r\nabcdef", 200, "abcdef"},
        {"no length at all", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nall of it", 200, "all of it"},
        {"404 is a status, not an error", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "nope"},
        {"status with plus", "HTTP/1.1 +201 Created\r\n\r\n", 201, ""},
        {"head not valid UTF-8", "HTTP/1.1 200 \xff\xfe\r\nX-\xc3: \x80\r\ncontent-length: 2\r\n\r\nokay", 200, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_response(c.data);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(body_text(r.value()), c.body);
    }
}

TEST(ParseResponse, ReportsBrokenAnswers) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "no answer"},
        {"\r\n\r", "no answer"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "no answer"},
        {"HTTP/1.1\r\n\r\n", "no status"},
        {"HTTP/1.1 99999 Big\r\n\r\n", "no status"},
        {"HTTP/1.1 OK 200\r\n\r\n", "no status"},
        {"HTTP/1.1 -200 OK\r\n\r\n", "no status"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "bad chunk"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5", "bad chunk"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", "cut off"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "cut off"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab\r\n", "cut off"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\nab\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nab\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\nab\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1g\r\nab\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "cut off"},
    };
    for (const auto& [data, error] : cases) {
        SCOPED_TRACE(data);
        auto r = parse_response(data);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), error);
    }
}

TEST(ResponseReader, TheLimitCountsTheBodyNotItsFramingNorItsHead) {
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 1000; ++i) chunked += "1;x\r\n" + std::string(1, static_cast<char>('a' + i % 26)) + "\r\n";
    chunked += "0\r\n\r\n";
    const std::string counted = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'c');
    const std::string long_head = "HTTP/1.1 200 OK\r\n" + std::string(ResponseReader::max_head, 'h') + "\r\n\r\n";
    const std::string long_size_line = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                                       std::string(ResponseReader::max_chunk_line, 'e') + "\r\nx\r\n0\r\n\r\n";
    const struct {
        const char* name;
        const std::string& answer;
        std::size_t limit;
        const char* error;  // none: the whole body
    } cases[] = {
        {"1,000 chunks of one byte", chunked, 1000, nullptr},
        {"one byte too many", chunked, 999, "too large"},
        {"a counted body", counted, 1000, nullptr},
        {"a counted body over the limit", counted, 999, "too large"},
        {"a head over 64 KiB", long_head, 1000, "too large"},
        {"a chunk size line over 4 KiB", long_size_line, 1000, "bad chunk size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.answer.size()}) {
            ResponseReader reader(c.limit);
            for (std::size_t at = 0; at < c.answer.size() && reader.feed(std::string_view(c.answer).substr(at, piece));)
                at += piece;
            auto r = reader.finish();
            if (c.error) {
                ASSERT_FALSE(r.ok()) << piece;
                EXPECT_EQ(r.error(), c.error) << piece;
                EXPECT_EQ(r.kind(), std::string_view(c.error) == "too large" ? ErrorKind::too_large : ErrorKind::other);
            } else {
                ASSERT_TRUE(r.ok()) << piece << ": " << r.error();
                EXPECT_EQ(r->body.size(), c.limit) << piece;
                EXPECT_TRUE(reader.complete());
            }
        }
    }
}

TEST(HeaderValue, FirstMatchingLineAfterColons) {
    const std::string head = "http/1.1 200 ok\r\nx-a:: spaced value \r\ncontent-length:5\ncontent-length: 7\r\nempty:";
    EXPECT_EQ(header_value(head, "x-a"), "spaced value");
    EXPECT_EQ(header_value(head, "content-length"), "5");
    EXPECT_EQ(header_value(head, "empty"), "");
    EXPECT_EQ(header_value(head, "missing"), std::nullopt);
}

// A server that records the request and answers with fixed bytes, then closes.
struct RecordingServer {
    explicit RecordingServer(std::string answer, std::optional<testing::TlsFiles> tls = std::nullopt,
                             bool close_alert = true)
        : server(
              [this, answer, close_alert](ServerConn& c) {
                  auto head = c.read_head();
                  if (!head) return;
                  std::string req = *head;
                  auto n = req.find("Content-Length: ");
                  if (n != std::string::npos) {
                      auto body = c.read_exact(std::stoul(req.substr(n + 16)));
                      if (body) req.append(body->begin(), body->end());
                  }
                  {
                      std::lock_guard lock(m);
                      request = req;
                  }
                  c.write(answer);
                  if (!close_alert) c.close_now();
              },
              std::move(tls)) {}
    std::string recorded() {
        std::lock_guard lock(m);
        return request;
    }
    std::mutex m;
    std::string request;
    LoopbackServer server;
};

TEST(HttpGet, SendsTheRequestAndDecodesChunkedAnswers) {
    RecordingServer s("HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n");
    auto r = http_get("127.0.0.1", s.server.port(), false, "/plugin/latest.txt?x=1", 65536);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_text(r.value()), "hello");
    EXPECT_EQ(s.recorded(),
              "GET /plugin/latest.txt?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: XP-Corvane/0.6.7\r\n"
              "Accept-Encoding: identity\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
}

TEST(HttpGet, AnswersOverRealConnections) {
    struct Case {
        const char* name;
        std::string answer;
        std::size_t limit;
        std::optional<std::uint16_t> status;
        std::string body_or_error;
    };
    const std::string big(200000, 'b');
    const Case cases[] = {
        {"length longer than data", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", 100, std::nullopt, "cut off"},
        {"length shorter than data", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nshort", 100, 200, "sh"},
        {"no length, ends with close", "HTTP/1.1 200 OK\r\n\r\n" + big, big.size(), 200, big},
        {"404 returned", "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", 100, 404, "missing"},
        {"over the limit", "HTTP/1.1 200 OK\r\n\r\n" + big, 1000, std::nullopt, "too large"},
        {"empty answer", "", 100, std::nullopt, "no answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer s(c.answer);
        auto r = http_get("127.0.0.1", s.server.port(), false, "/x", c.limit);
        if (c.status) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->status, *c.status);
            EXPECT_EQ(body_text(r.value()), c.body_or_error);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.body_or_error);
        }
    }
}

TEST(HttpGet, AWholeBodyEndsTheAnswerWhileTheServerKeepsTheConnection) {
    for (const std::string answer : {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
                                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}) {
        LoopbackServer s([&](ServerConn& c) {
            if (!c.read_head()) return;
            c.write(answer);
            for (int i = 0; i < 100 && !c.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = http_get("127.0.0.1", s.port(), false, "/", 100);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(body_text(r.value()), "hello");
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.5);
    }
}

TEST(HttpGet, ConnectionFailures) {
    auto unresolved = http_get("nonexistent.invalid", 80, false, "/", 100);
    ASSERT_FALSE(unresolved.ok());
    EXPECT_EQ(unresolved.error(), "cannot resolve the site");

    const testing::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::uint16_t closed_port = closed.port();
    auto refused = http_get("127.0.0.1", closed_port, false, "/", 100);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();

    auto injected = http_get("127.0.0.1", closed_port, false, "/x HTTP/1.1\r\nEvil: 1", 100);
    ASSERT_FALSE(injected.ok());
    EXPECT_EQ(injected.error(), "invalid request");
}

TEST(HttpSend, SendsHeadKeyAndBody) {
    RecordingServer s("HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nok \xff");
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0, 1};
    auto r = http_send("127.0.0.1", s.server.port(), false, "POST", "/api/livery?h=ab", "ORB-AAAA-BBBB-CCCC", png);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "ok \xef\xbf\xbd");  // Content-Length is not used; invalid UTF-8 replaced
    const std::string head =
        "POST /api/livery?h=ab HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: XP-Corvane/0.6.7\r\n"
        "Content-Type: image/png\r\nX-ORB-Key: ORB-AAAA-BBBB-CCCC\r\nContent-Length: 6\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(s.recorded(), head + std::string(png.begin(), png.end()));
}

TEST(HttpSend, EmptyKeyAndBodyAndBrokenAnswers) {
    RecordingServer s("HTTP/1.1 404 Not Found\r\n");
    auto r = http_send("127.0.0.1", s.server.port(), false, "GET", "/api/livery?h=ab&has=1", "", {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(s.recorded().find("X-ORB-Key"), std::string::npos);
    EXPECT_NE(s.recorded().find("\r\nContent-Length: 0\r\n"), std::string::npos);

    RecordingServer garbage("nonsense");
    auto bad = http_send("127.0.0.1", garbage.server.port(), false, "GET", "/", "", {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "no answer");
}

class HttpTls : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::test_pki().ok) GTEST_SKIP() << testing::test_pki().error;
    }
    void TearDown() override { set_extra_roots_for_tests(""); }
};

TEST_F(HttpTls, TrustsOnlyKnownAuthoritiesAndMatchingNames) {
    const auto& pki = testing::test_pki();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
    {
        // Not a built-in authority: refused with the TLS library's reason.
        RecordingServer s(answer, pki.ip_server);
        auto r = http_get("127.0.0.1", s.server.port(), true, "/", 100);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("local issuer"), std::string::npos) << r.error();
    }
    set_extra_roots_for_tests(pki.ca_pem);
    {
        RecordingServer s(answer, pki.ip_server);
        auto r = http_get("127.0.0.1", s.server.port(), true, "/", 100);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(body_text(r.value()), "secret");
    }
    {
        RecordingServer s(answer, pki.wrong_name_server);
        auto r = http_get("127.0.0.1", s.server.port(), true, "/", 100);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("mismatch"), std::string::npos) << r.error();
    }
    {
        // A server that closes without a close alert still ends the answer.
        RecordingServer s("HTTP/1.1 200 OK\r\n\r\nno alert", pki.ip_server, false);
        auto r = http_get("127.0.0.1", s.server.port(), true, "/", 100);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(body_text(r.value()), "no alert");
    }
    {
        RecordingServer s("HTTP/1.1 200 OK\r\n\r\nposted", pki.ip_server);
        auto r = http_send("127.0.0.1", s.server.port(), true, "POST", "/api/livery?h=1", "", {1, 2, 3});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->body, "posted");
    }
}

// A group's own authority, named by the relay_ca setting, for the relay's host and port only.
class RelayAuthorities : public HttpTls {
protected:
    void SetUp() override {
        HttpTls::SetUp();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { (void)trust_relay_authorities("", {}); }
    std::filesystem::path file(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    static std::string relay_url(const RecordingServer& s) {
        return "wss://127.0.0.1:" + std::to_string(s.server.port()) + "/api/traffic";
    }
    const testing::TempFolder folder_{"corvane-relay-ca"};
    const std::filesystem::path dir_ = folder_.path();
};

TEST_F(RelayAuthorities, TrustedForTheRelaysAddressOnly) {
    const auto& pki = testing::test_pki();
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    RecordingServer relay(answer, pki.ip_server), other(answer, pki.ip_server);
    ASSERT_TRUE(trust_relay_authorities(relay_url(relay), file("ca.pem", pki.ca_pem)).ok());
    auto r = http_get("127.0.0.1", relay.server.port(), true, "/plugin/latest.txt", 100);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(body_text(r.value()), "ok");
    // Another port of the same host, and the relay's port without TLS, get no such trust.
    auto elsewhere = http_get("127.0.0.1", other.server.port(), true, "/", 100);
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_NE(elsewhere.error().find("certificate verify failed"), std::string::npos) << elsewhere.error();
    // Named no more: the built-in roots alone again.
    ASSERT_TRUE(trust_relay_authorities(relay_url(relay), {}).ok());
    EXPECT_FALSE(http_get("127.0.0.1", relay.server.port(), true, "/", 100).ok());
}

TEST_F(RelayAuthorities, AFileThatDoesNotReadMeansNoConnection) {
    const auto& pki = testing::test_pki();
    RecordingServer relay("HTTP/1.1 200 OK\r\n\r\n", pki.ip_server);
    const std::string cut = pki.ca_pem.substr(0, pki.ca_pem.size() / 2) + "\n-----END CERTIFICATE-----\n";
    const testing::PipeFile pipe(dir_, "pipe.pem");  // read in the flight loop: a wait would hang it
    // The system's own words for a missing file.
#if defined(_WIN32)
    const std::string not_found = std::system_category().message(ERROR_FILE_NOT_FOUND);
#else
    const std::string not_found = std::system_category().message(ENOENT);
#endif
    const struct {
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {dir_ / "missing.pem", "missing.pem: " + not_found},
        {file("empty.pem", ""), "empty.pem: holds no PEM certificate"},
        {file("key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), "holds no PEM certificate"},
        {file("cut.pem", cut), "cut.pem: certificate 1 does not read"},
        {file("big.pem", std::string((1 << 20) + 1, 'x')), "larger than 1048576 bytes"},
        {dir_, "Is a directory"},
        {pipe.path(), "not a regular file"},
    };
    for (const auto& c : cases) {
        const Status trusted = trust_relay_authorities(relay_url(relay), c.path);
        ASSERT_FALSE(trusted.ok()) << c.path;
        EXPECT_TRUE(trusted.error().starts_with("relay_ca: " + utf8_name(c.path))) << trusted.error();
        EXPECT_NE(trusted.error().find(c.error), std::string::npos) << trusted.error();
        EXPECT_TRUE(trusted.error().ends_with(" - no connection to 127.0.0.1")) << trusted.error();
        // Every connection to the relay fails with the same reason, before any request is sent.
        auto r = http_get("127.0.0.1", relay.server.port(), true, "/", 100);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(trusted.error().starts_with(r.error())) << r.error();
        EXPECT_EQ(relay.recorded(), "");
    }
}

}  // namespace
}  // namespace corvane::online
