#pragma once

// The livery picture for the web map: the PNG icon of the own aircraft's current livery, made
// sure of on the web service once per aircraft and livery by a worker thread, which then
// publishes the picture's hash for the flight metadata.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "online/http.h"
#include "base/stop_signal.h"

namespace corvane::livery {

// Shared by the flight loop and one worker: the picture hash, once the service holds the picture.
class LiveryJob {
public:
    std::optional<std::string> hash() const;
    void publish(std::string hash);
    // Asks the worker to end: every wait of its requests ends at once.
    void cancel() { stop_.raise(); }
    bool cancelled() const { return stop_.raised(); }
    const StopSignal& stop_signal() const { return stop_; }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> hash_;
    StopSignal stop_;
};

// "{aircraft stem}_icon11.png" in the livery folder, else beside the aircraft file; nothing when
// neither is a regular file.
std::optional<std::filesystem::path> find_livery_picture(const std::filesystem::path& aircraft_file,
                                                          const std::filesystem::path& livery_folder);

// Where the picture goes and how long each request may take.
struct UploadTarget {
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    std::string key;
    std::filesystem::path picture;
    online::RequestBounds bounds{10.0, 30.0, 60.0, nullptr};
};

// A new job; its worker thread "xp-corvane-livery" starts unless the relay URL is invalid.
std::shared_ptr<LiveryJob> start_livery_upload(const std::string& relay_url, const std::string& key,
                                               const std::filesystem::path& picture,
                                               online::RequestBounds bounds = {10.0, 30.0, 60.0, nullptr});

// The worker's body: read and check the picture, ask whether the service holds it, upload it when
// not, and publish the hash. Failures are logged, and the job keeps no hash.
void upload_livery(UploadTarget target, const std::shared_ptr<LiveryJob>& job);

// The whole picture file, read as a plain file: only a regular file, never more than the limit
// and one byte (so that a larger one is seen as such).
Result<std::vector<std::uint8_t>> read_picture(const std::filesystem::path& path);

}  // namespace corvane::livery
