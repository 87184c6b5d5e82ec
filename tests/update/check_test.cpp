/*
 * Runs the updater's check end to end against a loopback server and compares both the returned
 * result and the files left on disk. A test describes a service as a table of raw HTTP answers,
 * hands its URL to the check along with a plug-in path in a fresh folder and the running version
 * 0.6.7, then looks at the plug-in and its ".old" and ".new" neighbours. The check fetches the
 * manifest first and the plug-in file second, so a test picks the stage it disturbs by changing
 * one of those two answers. Encrypted servers use a certificate from the test PKI, which the
 * fixture must register as an extra root before a check runs.
 */
#include "update/update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "loopback_server.h"
#include "online/tls_test_roots.h"
#include "temp_folder.h"
#include "update/install.h"
#include "update/manifest.h"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using testing::ServerConn;
using Kind = UpdateResult::Kind;
using Held = UpdateResult::Held;

// A file that is missing or cannot be opened reads as an empty string, so comparing with the
// expected text also catches a plug-in that has vanished.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so the file is flushed and closed by the end of the statement and the
// code under test sees the whole text. An existing file is truncated first.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A service that answers GETs from a table of path -> raw answer, then closes.
struct FileServer {
    // The handler captures `this` and reads the member table, because the parameter of the same
    // name has been moved from and is gone once the constructor returns.
    explicit FileServer(std::map<std::string, std::string> answers, bool tls = true)
        : answers(std::move(answers)),
          server(
              [this](ServerConn& c) {
                  auto head = c.read_head();
                  if (!head) return;
                  // The path lies between the first two spaces of the request line. For "GET
                  // /plugin/latest.txt HTTP/1.1" the second space is at index 22, so 22 - 4 = 18
                  // characters are taken from index 4.
                  const std::string path = head->substr(4, head->find(' ', 4) - 4);
                  auto found = this->answers.find(path);
                  if (found == this->answers.end()) {
                      c.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                      return;
                  }
                  c.write(found->second);
              },
              tls ? std::optional(testing::test_pki().ip_server) : std::nullopt) {}
    // The address carries the path of the traffic service, yet the table is keyed by
    // "/plugin/...". The tests thus also show that the check keeps only the server part and asks
    // from its root.
    std::string url() const { return server.url("/api/traffic"); }
    // Must stay declared before `server`: members are destroyed in reverse order, so the table
    // outlives the server whose handler reads it.
    std::map<std::string, std::string> answers;
    LoopbackServer server;
};

std::string ok_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class UpdateCheck : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so no test runs without the
    // extra root or with an empty folder path.
    void SetUp() override {
        ASSERT_TRUE(testing::test_pki().ok) << testing::test_pki().error;
        online::set_extra_roots_for_tests(testing::test_pki().ca_pem);
        ASSERT_FALSE(folder.path().empty());
        dir = folder.path();
        plugin = dir / "lin.xpl";
        write_file(plugin, "old plug-in");
    }
    void TearDown() override { online::set_extra_roots_for_tests(""); }

    // Builds a manifest whose only file line is for the platform running the test, so the same
    // cases work everywhere. Size and digest come from `body` unless a digest is passed in, which
    // is how a test lists a wrong one. For `next` the size written is 31.
    std::string manifest(const std::string& version, const std::string& body, const std::string& digest = "") const {
        return "version " + version + "\n" + std::string(platform_word()) + " /plugin/next.xpl " +
               std::to_string(body.size()) + " " + (digest.empty() ? sha256_hex(body) : digest) + "\n";
    }

    UpdateResult run(FileServer& s, bool install = true) {
        return run_check({s.url(), plugin, "0.6.7", install});
    }

    const testing::TempFolder folder{"corvane-update"};
    fs::path dir, plugin;
    const std::string next = "the next plug-in, version 0.6.8";
};

TEST_F(UpdateCheck, InstallsAVerifiedNewerFile) {
    FileServer s({{"/plugin/latest.txt", ok_answer(manifest("0.6.8", next))}, {"/plugin/next.xpl", ok_answer(next)}});
    const UpdateResult r = run(s);
    EXPECT_EQ(r.kind, Kind::Installed) << r.error;
    EXPECT_EQ(r.version, "0.6.8");
    EXPECT_EQ(read_file(plugin), next);
    EXPECT_EQ(read_file(dir / "lin.xpl.old"), "old plug-in");  // kept until the next start's clean-up
    EXPECT_FALSE(fs::exists(dir / "lin.xpl.new"));
    cleanup(plugin);
    EXPECT_FALSE(fs::exists(dir / "lin.xpl.old"));
    EXPECT_EQ(read_file(plugin), next);
}

TEST_F(UpdateCheck, ReportsWithoutInstalling) {
    const std::string listed = manifest("0.6.8", next);
    // Names "lin" on a Mac and "mac" on the others, so the line is well formed but never for the
    // platform running the test.
    const std::string other_platform_only = "version 0.6.8\n" +
                                            std::string(platform_word() == "mac" ? "lin" : "mac") +
                                            " /plugin/next.xpl " + std::to_string(next.size()) + " " +
                                            sha256_hex(next) + "\n";
    // The rows also settle which reason is reported when several apply: a missing file for this
    // platform comes before a plain connection, and a plain connection before an install that was
    // not asked for.
    struct Case {
        const char* name;
        std::string manifest;
        bool install;
        bool tls;
        Kind kind;
        Held held;  // when Available
    } cases[] = {
        {"same version", manifest("0.6.7", next), true, true, Kind::UpToDate, Held::NotAsked},
        {"older version", manifest("0.6.6", next), true, true, Kind::UpToDate, Held::NotAsked},
        {"notify only", listed, false, true, Kind::Available, Held::NotAsked},
        {"plain connection", listed, true, false, Kind::Available, Held::PlainRelay},
        {"plain connection, notify only", listed, false, false, Kind::Available, Held::PlainRelay},
        {"only another platform's file", other_platform_only, true, true, Kind::Available, Held::NoOwnFile},
        {"only another platform's file, plain", other_platform_only, true, false, Kind::Available,
         Held::NoOwnFile},
    };
    for (const Case& c : cases) {
        // The new file is served in every row, so an untouched plug-in comes from the check's
        // decision and not from a failed download.
        FileServer s({{"/plugin/latest.txt", ok_answer(c.manifest)}, {"/plugin/next.xpl", ok_answer(next)}}, c.tls);
        const UpdateResult r = run(s, c.install);
        EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.error;
        if (c.kind == Kind::Available) {
            EXPECT_EQ(r.held, c.held) << c.name;
        }
        EXPECT_EQ(read_file(plugin), "old plug-in") << c.name;
        EXPECT_FALSE(fs::exists(dir / "lin.xpl.new")) << c.name;
    }
}

TEST_F(UpdateCheck, FailuresLeaveThePlugInAlone) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    const std::string upper = [&] {
        std::string d = sha256_hex(next);
        for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return d;
    }();
    // Each failing row breaks one stage. The short file is a complete HTTP answer of 10 bytes, so
    // only the manifest's 31 exposes it, whereas the stalled one promises 31 and closes after 5.
    // The overlong one has no Content-Length, so its size shows only as it arrives. The long
    // version makes its line refused, which leaves a manifest without a version and hence the
    // "nothing for" message.
    struct Case {
        const char* name;
        std::map<std::string, std::string> answers;
        std::string error;  // empty: installs
    } cases[] = {
        // A group's relay (any address but the service's own) that has published nothing.
        {"no manifest", {}, "the relay 127.0.0.1 publishes no updates (/plugin/latest.txt: HTTP 404)"},
        {"manifest refused", {{"/plugin/latest.txt", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}},
         "/plugin/latest.txt: HTTP 403"},
        {"no file line", {{"/plugin/latest.txt", ok_answer("version 0.6.8\n")}},
         "/plugin/latest.txt: nothing for " + std::string(platform_word())},
        {"file not served", {{"/plugin/latest.txt", ok_answer(manifest("0.6.8", next))}}, "/plugin/next.xpl: HTTP 404"},
        {"wrong digest",
         {{"/plugin/latest.txt", ok_answer(manifest("0.6.8", next, std::string(64, '0')))},
          {"/plugin/next.xpl", ok_answer(next)}},
         "/plugin/next.xpl: SHA-256 does not match"},
        {"short file",
         {{"/plugin/latest.txt", ok_answer(manifest("0.6.8", next))},
          {"/plugin/next.xpl", ok_answer(next.substr(0, 10))}},
         "/plugin/next.xpl: 10 bytes, not " + std::to_string(next.size())},
        {"too long a file",
         {{"/plugin/latest.txt", ok_answer(manifest("0.6.8", next))},
          {"/plugin/next.xpl", "HTTP/1.1 200 OK\r\n\r\n" + next + std::string(100000, 'x')}},
         "/plugin/next.xpl: too large"},
        {"stalls mid-download, then goes away",
         {{"/plugin/latest.txt", ok_answer(manifest("0.6.8", next))},
          {"/plugin/next.xpl", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(next.size()) + "\r\n\r\n" +
                                   next.substr(0, 5)}},
         "/plugin/next.xpl: cut off"},
        {"a version of 28,003 characters",
         {{"/plugin/latest.txt", ok_answer(manifest("99." + std::string(28000, '9'), next))},
          {"/plugin/next.xpl", ok_answer(next)}},
         "/plugin/latest.txt: nothing for " + std::string(platform_word())},
        {"digest in upper case",
         {{"/plugin/latest.txt", ok_answer(manifest("0.6.8", next, upper))}, {"/plugin/next.xpl", ok_answer(next)}},
         ""},
    };
    for (const Case& c : cases) {
        // The folder is shared by all rows, so the plug-in is reset in case an earlier row
        // installed over it.
        write_file(plugin, "old plug-in");
        FileServer s(c.answers);
        const UpdateResult r = run(s);
        if (c.error.empty()) {
            EXPECT_EQ(r.kind, Kind::Installed) << c.name << ": " << r.error;
            continue;
        }
        EXPECT_EQ(r.kind, Kind::Failed) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_EQ(read_file(plugin), "old plug-in") << c.name;
        EXPECT_FALSE(fs::exists(dir / "lin.xpl.new")) << c.name;
    }
}

TEST_F(UpdateCheck, ADownloadInSmallChunksCountsItsBodyNotItsFraming) {
    // 10 MiB in chunks of 1 KiB: 70 KiB of chunk framing around the body.
    std::string big(10 << 20, '\0');
    // Varies the bytes so that lost or swapped chunks change the digest: the first three are 0x00,
    // 0x9E and 0x3C, and the second chunk starts with 0xDD where the first has 0x00.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 24);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk sizes are hexadecimal, and 0x400 is 1024. Each chunk adds 5 bytes before and 2 after
    // its data, so 10,240 chunks add 71,680 bytes that must not count towards the size in the
    // manifest. The body has to be a multiple of 1024, or the last chunk would be shorter than it
    // declares.
    for (std::size_t at = 0; at < big.size(); at += 1024) chunked += "400\r\n" + big.substr(at, 1024) + "\r\n";
    chunked += "0\r\n\r\n";
    FileServer s({{"/plugin/latest.txt", ok_answer(manifest("0.6.8", big))}, {"/plugin/next.xpl", chunked}});
    const UpdateResult r = run(s);
    EXPECT_EQ(r.kind, Kind::Installed) << r.error;
    EXPECT_TRUE(read_file(plugin) == big);  // not printed: 10 MiB
}

// Answers `path` with a status line and then one byte every 50 ms, for ten seconds at most.
struct DrippingServer {
    DrippingServer(std::string manifest_text, std::string dripping_path)
        : manifest(std::move(manifest_text)),
          path(std::move(dripping_path)),
          server(
              [this](ServerConn& c) {
                  auto head = c.read_head();
                  if (!head) return;
                  // Any other path gets the manifest at once, so with the plug-in file as the
                  // dripping path the check gets through its first stage and meets the drip in the
                  // second.
                  if (head->substr(4, head->find(' ', 4) - 4) != path) {
                      c.write(ok_answer(manifest));
                      return;
                  }
                  if (!c.write("HTTP/1.1 200 OK\r\n")) return;
                  // Sends "X", newline, "X", newline and so on. Two newlines never follow each
                  // other, so the header block never ends, and steady traffic keeps a mere idle
                  // timeout from firing. Testing stopping() lets the server shut down without
                  // waiting out all 200 steps.
                  for (int i = 0; i < 200 && !c.stopping(); ++i) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                      if (!c.write(i % 2 ? "\n" : "X")) return;
                  }
              },
              testing::test_pki().ip_server) {}
    std::string manifest, path;
    LoopbackServer server;
};

TEST_F(UpdateCheck, AServerThatDripsCannotHoldTheCheckPastItsDeadlines) {
    // Short limits keep the test quick. The rate is so high that the 31 bytes of the file add
    // nothing visible to the base, and both stages report 0.5 s.
    CheckTimes times;
    times.manifest = 0.5;
    times.download_base = 0.5;
    times.download_rate = 1e12;
    const struct {
        const char* dripping;
        std::string error;
    } cases[] = {
        {"/plugin/latest.txt", "no whole answer within 0.5 s"},
        {"/plugin/next.xpl", "/plugin/next.xpl: no whole answer within 0.5 s"},
    };
    for (const auto& c : cases) {
        DrippingServer s(manifest("0.6.8", next), c.dripping);
        const auto start = std::chrono::steady_clock::now();
        const UpdateResult r = run_check({s.server.url("/api/traffic"), plugin, "0.6.7", true, times});
        // Measured before the server is torn down, so only the check is timed, and on a clock that
        // wall-clock changes do not affect.
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.kind, Kind::Failed) << c.dripping;
        EXPECT_EQ(r.error, c.error) << c.dripping;
        EXPECT_LT(took, 5.0) << c.dripping;  // the server would have gone on for ten seconds
        EXPECT_EQ(read_file(plugin), "old plug-in");
    }
}

// No server is started: the check has to fail on the address itself, with a message that names
// neither a host nor a path.
TEST_F(UpdateCheck, BadRelayAddress) {
    const UpdateResult r = run_check({"http://example.org/", plugin, "0.6.7", true});
    EXPECT_EQ(r.kind, Kind::Failed);
    EXPECT_EQ(r.error, "no server address");
}

// The listed version equals the running one, so the manifest alone is enough to finish the check.
// The result arrives from a worker, hence the polling for up to 10 seconds. Taking it empties the
// slot, so a second take finds nothing.
TEST_F(UpdateCheck, WorkerFillsTheSlotOnce) {
    FileServer s({{"/plugin/latest.txt", ok_answer(manifest("0.6.7", next))}});
    auto slot = check({s.url(), plugin, "0.6.7", true});
    std::optional<UpdateResult> r;
    ASSERT_TRUE(testing::eventually([&] { return (r = slot->take()).has_value(); }, 10.0));
    EXPECT_EQ(r->kind, Kind::UpToDate);
    EXPECT_FALSE(slot->take());
}

}  // namespace
}  // namespace corvane::update
