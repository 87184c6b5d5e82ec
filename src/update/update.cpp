/*
 * Runs an update check from the manifest request to the installed file, and hands the outcome to
 * another thread. The worker started by check calls run_check, which returns at the first step
 * that settles the result, and puts that result in a slot shared with the caller. The plug-in file
 * is written only after its length and digest match the manifest. Failures the check detects
 * become a result with one line of text.
 */
#include "update/update.h"

#include <openssl/evp.h>

#include <array>
#include <span>
#include <thread>

#include "base/text.h"
#include "base/thread_name.h"
#include "online/http.h"
#include "online/relay_name.h"
#include "online/url.h"
#include "update/install.h"
#include "update/manifest.h"

namespace corvane::update {

namespace {

constexpr const char* manifest_path = "/plugin/latest.txt";
constexpr std::size_t manifest_limit = 65536;             // bytes
constexpr std::uint64_t download_limit = 67108864;       // bytes (64 MiB)
constexpr double read_timeout = 60.0;                    // s for each read of an answer

// Two limits work together: one for each read, and one for the whole request that keeps many short
// reads from adding up without end.
online::RequestBounds bounds_within(double total) {
    online::RequestBounds bounds;
    bounds.io_timeout = read_timeout;
    bounds.total = total;
    return bounds;
}

UpdateResult failed(std::string error) { return {UpdateResult::Kind::Failed, {}, std::move(error)}; }

std::string http_status_text(const std::string& path, std::uint16_t status) {
    return path + ": HTTP " + std::to_string(status);
}

}  // namespace

void ResultSlot::put(UpdateResult result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
}

std::optional<UpdateResult> ResultSlot::take() {
    std::lock_guard lock(mutex_);
    std::optional<UpdateResult> out = std::move(result_);
    // Moving out of an optional leaves it holding a moved-from value, so without the reset the
    // next take would return an empty result instead of nothing.
    result_.reset();
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A failed digest gives an empty string, which cannot equal the 64 characters a parsed
    // manifest holds, so the download is refused.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xAF becomes "af".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

UpdateResult run_check(const CheckRequest& request) {
    const std::optional<online::ParsedUrl> url = online::parse_url(request.relay_url);
    if (!url) return failed("no server address");

    auto listed = online::http_get(url->host, url->port, url->tls, manifest_path, manifest_limit,
                                   bounds_within(request.times.manifest));
    if (!listed) return failed(listed.error());
    if (listed->status == 404 && !online::is_service_relay(request.relay_url)) {
        // A group's relay serves updates only once its admin has published one there.
        return failed(online::relay_name(request.relay_url) + " publishes no updates (" +
                      http_status_text(manifest_path, listed->status) + ")");
    }
    if (listed->status != 200) return failed(http_status_text(manifest_path, listed->status));

    // Repair comes before parsing because the token splitter expects well-formed UTF-8. The
    // manifest copies its strings, so it does not depend on this buffer.
    const std::string text = repair_utf8(
        std::string_view(reinterpret_cast<const char*>(listed->body.data()), listed->body.size()));
    const std::optional<Manifest> manifest = parse_manifest(text);
    if (!manifest) return failed(std::string(manifest_path) + ": nothing for " + std::string(platform_word()));

    // An equal or older version ends the check here, before the manifest is asked for this
    // platform's file.
    if (!newer(manifest->version, request.current_version)) return {UpdateResult::Kind::UpToDate, {}, {}};

    // A plug-in file is only ever taken over TLS with a checked certificate, and only this
    // platform's own file: another platform's would replace a working plug-in with one the
    // simulator cannot load.
    const std::optional<ManifestFile>& file = manifest->own_file();
    using Held = UpdateResult::Held;
    // The order decides which reason is reported: a check that only looks still says PlainRelay on
    // a relay without TLS, and NotAsked appears only when nothing else stands in the way.
    if (!file) return {UpdateResult::Kind::Available, manifest->version, {}, Held::NoOwnFile};
    if (!url->tls) return {UpdateResult::Kind::Available, manifest->version, {}, Held::PlainRelay};
    if (!request.install) return {UpdateResult::Kind::Available, manifest->version, {}, Held::NotAsked};

    // This has to precede the request, since the announced size sets both its byte limit and its
    // deadline. With the default times a file of exactly 64 MiB gets 60 + 67108864 / 32768 = 2108
    // s.
    if (file->size > download_limit)
        return failed(file->path + ": " + std::to_string(file->size) + " bytes is too large");
    // The limit is the announced size: a longer answer is cut off there, never read whole.
    auto download = online::http_get(url->host, url->port, url->tls, file->path, static_cast<std::size_t>(file->size),
                                     bounds_within(request.times.download(file->size)));
    if (!download) return failed(file->path + ": " + download.error());
    if (download->status != 200) return failed(http_status_text(file->path, download->status));
    // Catches an answer shorter than announced and reports both lengths, which says more than a
    // digest mismatch would.
    if (download->body.size() != file->size)
        return failed(file->path + ": " + std::to_string(download->body.size()) + " bytes, not " +
                      std::to_string(file->size));
    const std::string_view body(reinterpret_cast<const char*>(download->body.data()), download->body.size());
    // The digest covers the complete body in memory, so a mismatch leaves the disk untouched.
    if (sha256_hex(body) != file->sha256) return failed(file->path + ": SHA-256 does not match");

    // The only step that changes files. It replaces the file at the plug-in's path, while the
    // running copy stays loaded until the next start.
    if (Status placed = put_in_place(request.plugin_path, download->body); !placed) return failed(placed.error());
    return {UpdateResult::Kind::Installed, manifest->version, {}};
}

std::shared_ptr<ResultSlot> check(CheckRequest request) {
    // The caller and the worker share ownership, so the slot outlives whichever lets go first; a
    // caller that drops it merely loses the result.
    auto slot = std::make_shared<ResultSlot>();
    try {
        std::thread([slot, request = std::move(request)] {
            set_thread_name("xp-corvane-update");
            slot->put(run_check(request));
        }).detach();
    } catch (const std::system_error& e) {
        slot->put(failed(std::string("cannot start the update worker: ") + e.what()));
    }
    return slot;
}

}  // namespace corvane::update
