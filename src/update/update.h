#pragma once

// The update check: a worker thread that reads the service's manifest and, when asked to,
// downloads, verifies and installs the newer plug-in file for the next start.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::update {

// The outcome of one check.
struct UpdateResult {
    enum class Kind { UpToDate, Available, Installed, Failed };
    // Why an available version was not installed, so the pilot is told what will happen.
    enum class Held {
        NotAsked,    // the check only looks; "Check for updates" installs it
        PlainRelay,  // the relay is plain ws://: a plug-in file is only taken over TLS
        NoOwnFile,   // the manifest has no file for this platform yet
    };
    Kind kind = Kind::Failed;
    std::string version;          // Available, Installed
    std::string error;            // Failed: one line for the log or the pilot
    Held held = Held::NotAsked;   // Available
};

// Where the worker leaves its result for the flight loop; each side locks it only to copy.
class ResultSlot {
public:
    void put(UpdateResult result);
    std::optional<UpdateResult> take();

private:
    std::mutex mutex_;
    std::optional<UpdateResult> result_;
};

// How long each request of a check may take once connected (the name look-up and the connect
// take at most 10 s each on top). A server that sends a byte now and then cannot hold the worker,
// and with it "Check for updates", for longer.
struct CheckTimes {
    double manifest = 30.0;         // s for the whole manifest (at most 64 KiB)
    double download_base = 60.0;    // s for the plug-in file, plus one second for every...
    double download_rate = 32768;   // ...this many bytes of its announced size (256 kbit/s)

    double download(std::uint64_t size) const { return download_base + static_cast<double>(size) / download_rate; }
};

// What a check needs; everything is copied into the worker.
struct CheckRequest {
    std::string relay_url;              // the `relay` setting
    std::filesystem::path plugin_path;  // the running plug-in's own file
    std::string current_version;        // this build's version
    bool install = false;               // download and install a newer version
    CheckTimes times{};
};

// Starts the worker thread "xp-corvane-update" and returns its slot at once. The thread is
// detached and ends by itself within the deadlines of `CheckTimes`. Fails only when no thread can
// be started.
std::shared_ptr<ResultSlot> check(CheckRequest request);

// The check itself, on the calling thread (the worker's body; tests call it directly).
UpdateResult run_check(const CheckRequest& request);

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvane::update
