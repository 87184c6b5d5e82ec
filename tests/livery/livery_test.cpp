/*
 * Tests the way of a livery picture from the disk to the livery store: finding the file, reading
 * it with a limit, judging and hashing its bytes, and uploading it. The uploads run on the calling
 * thread against a scripted loopback server, which records what it was sent. Each outcome shows in
 * two places, the hash published in the LiveryJob and the lines in the pending log. That log is
 * shared by the whole process, so it has to be emptied before an upload whose lines are checked.
 */
#include "livery/livery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "livery/picture.h"
#include "loopback_server.h"
#include "pipe_file.h"
#include "temp_folder.h"
#include "base/log_queue.h"

namespace corvane::livery {
namespace {

namespace fs = std::filesystem;
using corvane::testing::LoopbackServer;
using corvane::testing::ServerConn;

// Only the four signature bytes are real, the rest is filler, so these bytes pass as a PNG by
// their start and size alone. The min keeps the copy inside the vector when n is below 4.
std::vector<std::uint8_t> png_of_size(std::size_t n) {
    std::vector<std::uint8_t> bytes(n, 0x42);
    const std::uint8_t start[] = {0x89, 0x50, 0x4E, 0x47};
    std::copy(start, start + std::min<std::size_t>(4, n), bytes.begin());
    return bytes;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

TEST(LiveryPicture, FoundInTheLiveryFolderThenBesideTheAircraft) {
    const testing::TempFolder dir("corvane-livery");
    const fs::path acf = dir.path() / "Cessna 172" / "Cessna_172SP.acf";
    const fs::path red = dir.path() / "Cessna 172" / "liveries" / "Red";
    write_bytes(acf, {});
    fs::create_directories(red);
    EXPECT_FALSE(find_livery_picture(acf, red));
    write_bytes(acf.parent_path() / "Cessna_172SP_icon11.png", png_of_size(8));
    EXPECT_EQ(find_livery_picture(acf, ""), acf.parent_path() / "Cessna_172SP_icon11.png");
    // The livery folder exists but holds no picture yet, so the one beside the aircraft stands in.
    // Once Red has its own, that one wins.
    EXPECT_EQ(find_livery_picture(acf, red), acf.parent_path() / "Cessna_172SP_icon11.png");
    write_bytes(red / "Cessna_172SP_icon11.png", png_of_size(8));
    EXPECT_EQ(find_livery_picture(acf, red), red / "Cessna_172SP_icon11.png");
    fs::create_directories(dir.path() / "Other" / "X_icon11.png");  // a folder is no picture
    EXPECT_FALSE(find_livery_picture(dir.path() / "Other" / "X.acf", ""));
    EXPECT_FALSE(find_livery_picture("", red));
}

TEST(LiveryPicture, LimitsAndHash) {
    EXPECT_TRUE(acceptable_picture(png_of_size(4)));
    EXPECT_TRUE(acceptable_picture(png_of_size(max_picture_bytes)));
    EXPECT_FALSE(acceptable_picture(png_of_size(max_picture_bytes + 1)));
    EXPECT_FALSE(acceptable_picture(png_of_size(3)));
    const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0};
    // Six bytes are enough in length, so it is the JPEG signature that gets this refused.
    EXPECT_FALSE(acceptable_picture(jpeg));
    const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
    EXPECT_EQ(picture_hash(abc), "ba7816bf8f01cfea414140de5dae2223");  // SHA-256 of "abc", first 16 bytes
    EXPECT_TRUE(valid_picture_hash(picture_hash(abc)));
    // The same digits in upper case are no valid hash; the form is lower case only.
    EXPECT_FALSE(valid_picture_hash("BA7816BF8F01CFEA414140DE5DAE2223"));
}

TEST(LiveryPicture, ReadAsAPlainFileAndNeverMoreThanTheLimit) {
    const testing::TempFolder dir("corvane-livery");
    const testing::PipeFile fifo(dir.path(), "fifo_icon11.png");
    auto r = read_picture(fifo.path());  // must not wait for a writer
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not a regular file");
    EXPECT_FALSE(read_picture(dir.path() / "missing.png"));
    const fs::path big = dir.path() / "big.png";
    write_bytes(big, png_of_size(3'000'000));
    auto b = read_picture(big);
    ASSERT_TRUE(b);
    // One byte past the limit is enough to tell a file that is too big from one of exactly
    // max_picture_bytes. The read itself succeeds; refusing such a size is left to
    // acceptable_picture.
    EXPECT_EQ(b->size(), max_picture_bytes + 1);
}

// The livery store as a script: answers to the check and the upload, with what it was sent.
struct FakeStore {
    int check_status = 404;
    std::string upload_answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstored";
    std::mutex mutex;
    std::vector<std::string> heads;
    std::vector<std::size_t> bodies;
    // Declared last, so the server is built after the members its handler uses and destroyed
    // before them.
    LoopbackServer server{[this](ServerConn& c) {
        auto head = c.read_head();
        if (!head) return;
        const auto at = head->find("Content-Length: ");
        // "Content-Length: " has 16 characters, so at + 16 is the first digit, and stoul stops at
        // the line end. A request without the header counts as having no body.
        const std::size_t n = at == std::string::npos ? 0 : std::stoul(head->substr(at + 16));
        auto body = c.read_exact(n);
        {
            // The request is recorded before the answer is written, so a client that has its
            // answer can rely on finding the entry in heads and bodies.
            std::lock_guard lock(mutex);
            heads.push_back(*head);
            bodies.push_back(body ? body->size() : 0);
        }
        if (head->starts_with("GET"))
            c.write("HTTP/1.1 " + std::to_string(check_status) + " X\r\nContent-Length: 0\r\n\r\n");
        else
            c.write(upload_answer);
    }};
};

std::vector<std::string> run_upload(FakeStore& store, const fs::path& picture,
                                    std::shared_ptr<LiveryJob>* out_job = nullptr) {
    // Drops whatever earlier tests left in the log, so that the returned lines belong to this
    // upload alone.
    take_pending_log();
    auto job = std::make_shared<LiveryJob>();
    upload_livery(UploadTarget{"127.0.0.1", store.server.port(), false, "ORB-AAAA-BBBB-CCCC", picture}, job);
    if (out_job) *out_job = job;
    return take_pending_log();
}

TEST(LiveryUpload, CheckedFirstUploadedOnlyWhenMissingThenPublished) {
    const testing::TempFolder dir("corvane-livery");
    const fs::path picture = dir.path() / "a_icon11.png";
    write_bytes(picture, png_of_size(2047));
    const std::string hash = picture_hash(png_of_size(2047));

    FakeStore missing;
    std::shared_ptr<LiveryJob> job;
    // 2047 bytes are one short of 2 * 1024, so "1 KB" shows that the size is rounded down.
    EXPECT_EQ(run_upload(missing, picture, &job), std::vector<std::string>{"livery picture uploaded (1 KB)"});
    EXPECT_EQ(job->hash(), hash);
    ASSERT_EQ(missing.heads.size(), 2u);
    EXPECT_TRUE(missing.heads[0].starts_with("GET /api/livery?h=" + hash + "&has=1 HTTP/1.1\r\n"));
    // The check goes out without the pilot's key; only the upload carries it.
    EXPECT_EQ(missing.heads[0].find("X-ORB-Key"), std::string::npos);
    EXPECT_TRUE(missing.heads[1].starts_with("POST /api/livery?h=" + hash + " HTTP/1.1\r\n"));
    EXPECT_NE(missing.heads[1].find("X-ORB-Key: ORB-AAAA-BBBB-CCCC\r\n"), std::string::npos);
    EXPECT_EQ(missing.bodies[1], 2047u);

    FakeStore present;
    present.check_status = 200;
    // A 200 to the check means the store has the picture already: no second request and no log
    // line, but the hash is published all the same.
    EXPECT_TRUE(run_upload(present, picture, &job).empty());
    EXPECT_EQ(job->hash(), hash);
    EXPECT_EQ(present.heads.size(), 1u);
}

TEST(LiveryUpload, FailuresAreLoggedAndPublishNothing) {
    const testing::TempFolder dir("corvane-livery");
    const fs::path good = dir.path() / "good.png", jpeg = dir.path() / "jpeg.png", big = dir.path() / "big.png";
    write_bytes(good, png_of_size(100));
    write_bytes(jpeg, {0xFF, 0xD8, 0xFF, 0xE0, 1, 2});
    write_bytes(big, png_of_size(max_picture_bytes + 1));

    FakeStore refusing;
    // The answer's text is cleaned before it is logged: the outer blanks go and the control
    // character becomes a space, which together with the space after it makes the two in "too
    // large".
    refusing.upload_answer = "HTTP/1.1 413 Too Large\r\n\r\n  too\x01 large \r\n";
    std::shared_ptr<LiveryJob> job;
    EXPECT_EQ(run_upload(refusing, good, &job),
              std::vector<std::string>{"livery picture for the map: upload refused: 413 too  large (" + good.string() + ")"});
    EXPECT_FALSE(job->hash());
    for (const auto& bad : {jpeg, big}) {
        FakeStore store;
        EXPECT_EQ(run_upload(store, bad, &job),
                  std::vector<std::string>{"livery picture for the map: not a PNG up to 1.5 MB (" + bad.string() + ")"});
        // Both files are turned down before any request, not even the check is sent. One has JPEG
        // bytes under a .png name, the other is a single byte too long.
        EXPECT_TRUE(store.heads.empty());
    }
    FakeStore unused;
    EXPECT_EQ(run_upload(unused, dir.path() / "gone.png").size(), 1u);
}

TEST(LiveryUpload, ASilentServiceOrAStopEndsTheWorkerWithinItsBounds) {
    const testing::TempFolder dir("corvane-livery");
    const fs::path picture = dir.path() / "a.png";
    write_bytes(picture, png_of_size(100));
    LoopbackServer silent([](ServerConn& c) {
        c.read_head();
        // Reading until the client closes keeps the connection open, so the client meets silence
        // and not a closed connection.
        c.read_to_end();  // never answers
    });
    const auto timed = [&](const std::shared_ptr<LiveryJob>& job, online::RequestBounds bounds) {
        const auto start = std::chrono::steady_clock::now();
        upload_livery(UploadTarget{"127.0.0.1", silent.port(), false, "", picture, bounds}, job);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    take_pending_log();
    // Of the three bounds only the last is short, 0.5 against 10 and 30, so it must be the one
    // that ends the request in under 2 s.
    EXPECT_LT(timed(std::make_shared<LiveryJob>(), {10.0, 30.0, 0.5}), 2.0);
    EXPECT_EQ(take_pending_log(),
              std::vector<std::string>{"livery picture for the map: timed out (" + picture.string() + ")"});

    auto job = std::make_shared<LiveryJob>();
    // The upload blocks this thread, so the stop has to come from another one. The lambda holds
    // its own shared_ptr to the job.
    std::thread stopper([job] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        job->cancel();
    });
    // With bounds of 10, 30 and 60 no timeout can come within 2 s, so an early return is the work
    // of cancel().
    EXPECT_LT(timed(job, {10.0, 30.0, 60.0}), 2.0);
    stopper.join();
    EXPECT_TRUE(take_pending_log().empty());  // a stopped job says nothing
    EXPECT_FALSE(job->hash());
}

}  // namespace
}  // namespace corvane::livery
