/*
 * Finds the aircraft's livery picture and makes sure the web service holds it. start_livery_upload
 * returns a LiveryJob at once and leaves the work to a detached thread, which reads and checks the
 * file, asks the service about its hash, uploads it if needed and publishes the hash in the job.
 * The job is the only state shared with the caller: the caller polls its hash and may cancel it,
 * and an absent hash covers both "not yet" and "failed".
 */
#include "livery/livery.h"

#include <system_error>
#include <thread>

#include "base/file_name.h"
#include "base/log_queue.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "livery/picture.h"
#include "online/url.h"
#include "proto/relay_wire.h"

namespace corvane::livery {
namespace {

namespace fs = std::filesystem;

// The error_code overload turns an unreadable or missing path into false instead of an exception.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The service's answer as one bounded log line's part.
std::string printable(std::string_view text) {
    constexpr std::size_t max_length = 200;
    std::string out;
    for (char c : trim(text)) {
        if (out.size() >= max_length) break;
        // Control characters, line breaks among them, become spaces so that the answer cannot
        // split the log line.
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    }
    return out;
}

void log_failure(const std::string& error, const fs::path& picture) {
    queue_log("livery picture for the map: " + error + " (" + repair_utf8(utf8_name(picture)) + ")");
}

}  // namespace

std::optional<std::string> LiveryJob::hash() const {
    // The worker may publish at the same moment, so the string is copied under the lock.
    std::lock_guard lock(mutex_);
    return hash_;
}

void LiveryJob::publish(std::string hash) {
    std::lock_guard lock(mutex_);
    hash_ = std::move(hash);
}

std::optional<fs::path> find_livery_picture(const fs::path& aircraft_file, const fs::path& livery_folder) {
    fs::path name = aircraft_file.stem();
    if (name.empty()) return std::nullopt;
    // The suffix is appended to the stem without a separator: "B738.acf" gives "B738_icon11.png".
    name += "_icon11.png";
    if (!livery_folder.empty()) {
        // The livery's own icon wins; the one beside the aircraft file is only the fallback.
        if (fs::path candidate = livery_folder / name; regular_file(candidate)) return candidate;
    }
    if (aircraft_file.has_parent_path()) {
        if (fs::path candidate = aircraft_file.parent_path() / name; regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

Result<std::vector<std::uint8_t>> read_picture(const fs::path& path) {
    // The one byte beyond the limit lets acceptable_picture refuse an oversized file, which would
    // otherwise look like a complete picture of exactly the maximum size.
    auto read = read_regular_file(path, max_picture_bytes + 1);
    if (!read) return read.failure();
    const std::string& bytes = read.value();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::shared_ptr<LiveryJob> start_livery_upload(const std::string& relay_url, const std::string& key,
                                               const fs::path& picture, online::RequestBounds bounds) {
    auto job = std::make_shared<LiveryJob>();
    const auto url = online::parse_url(relay_url);
    // No worker starts here, so the job's hash stays empty for good.
    if (!url) return job;
    UploadTarget target{url->host, url->port, url->tls, key, picture, bounds};
    try {
        // The lambda holds its own shared_ptr, so the job outlives a caller that drops it. It is
        // mutable because the target is moved out of the capture.
        std::thread([target = std::move(target), job]() mutable {
            set_thread_name("xp-corvane-livery");
            try {
                upload_livery(std::move(target), job);
            } catch (const std::exception& e) {
                queue_log(std::string("livery picture for the map: ") + e.what());
            } catch (...) {
                // nothing may leave a detached thread
            }
        }).detach();
    } catch (const std::system_error& e) {
        // Uses the picture parameter, since target has already been moved into the lambda.
        log_failure(std::string("cannot start the upload: ") + e.what(), picture);
    }
    return job;
}

void upload_livery(UploadTarget target, const std::shared_ptr<LiveryJob>& job) {
    auto picture = read_picture(target.picture);
    if (!picture) return log_failure(picture.error(), target.picture);
    if (!acceptable_picture(picture.value())) return log_failure(std::string(not_a_png_text), target.picture);
    const std::string hash = picture_hash(picture.value());

    online::RequestBounds bounds = target.bounds;
    // The signal lives inside the job, which the job reference keeps valid during both requests.
    // This replaces any stop signal passed in the bounds.
    bounds.stop = &job->stop_signal();
    const std::string path = std::string(livery_endpoint) + "?h=" + hash;
    // The question goes out with an empty key; only the upload carries the real one. Any status
    // but 200 counts as "not held" and leads to the upload.
    auto check = online::http_send(target.host, target.port, target.tls, "GET", path + "&has=1", "", {}, bounds);
    // A request ended by cancel is not a failure and leaves no log line.
    if (!check) return job->cancelled() ? void() : log_failure(check.error(), target.picture);
    if (check->status != 200) {
        auto upload =
            online::http_send(target.host, target.port, target.tls, "POST", path, target.key, picture.value(), bounds);
        if (!upload) return job->cancelled() ? void() : log_failure(upload.error(), target.picture);
        if (upload->status != 200)
            return log_failure("upload refused: " + std::to_string(upload->status) + " " +
                                   printable(upload->body),
                               target.picture);
        queue_log("livery picture uploaded (" + std::to_string(picture->size() / 1024) + " KB)");
    }
    // Reached only after a 200 to the question or to the upload, so a published hash means that
    // the service reported holding the picture.
    job->publish(hash);
}

}  // namespace corvane::livery
