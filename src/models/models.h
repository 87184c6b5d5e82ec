#pragma once

// Picks the installed aircraft model that draws a remote pilot: the same file, a file of the same
// name elsewhere under "Aircraft", or a fallback, each checked against the running X-Plane version.
// Runs on the main thread, except the index of installed aircraft, which its own thread builds;
// nothing here calls the simulator or reports an error.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "models/words.h"

namespace corvane::models {

// Lower-case .acf file name -> full paths of every such file, in scan order.
using AircraftIndex = std::map<std::string, std::vector<std::filesystem::path>>;

// The exchange with the thread "xp-corvane-acf" that builds the index: a real Aircraft folder
// holds 10^5 entries and more, too many to list during a frame.
struct IndexBuild {
    std::mutex mutex;
    std::optional<AircraftIndex> result;  // set once, when the scan is done
    std::atomic<bool> stop{false};        // the scan ends early, unfinished
};

// Owns the running build: dropping it (with the plug-in state) tells the thread to stop. The
// thread is detached and holds its own reference, so nobody ever waits for it.
class IndexBuildHandle {
public:
    IndexBuildHandle() = default;
    explicit IndexBuildHandle(std::shared_ptr<IndexBuild> build) : build_(std::move(build)) {}
    ~IndexBuildHandle() { reset(); }
    IndexBuildHandle(IndexBuildHandle&& other) noexcept : build_(std::move(other.build_)) {}
    IndexBuildHandle& operator=(IndexBuildHandle&& other) noexcept {
        if (this != &other) {
            reset();
            build_ = std::move(other.build_);
        }
        return *this;
    }
    IndexBuild* get() const { return build_.get(); }
    void reset() {
        if (build_) build_->stop = true;
        build_.reset();
    }

private:
    std::shared_ptr<IndexBuild> build_;
};

// Everything a model choice needs from the plug-in's state.
struct ModelContext {
    std::filesystem::path system_folder;  // the X-Plane folder
    std::uint32_t xp_major = 0;           // 0 when unknown: then every file counts as loadable
    // Started by the first match by name; its result is kept for the life of the plug-in state.
    std::optional<AircraftIndex> aircraft_index;
    IndexBuildHandle index_build;
};

struct ModelChoice {
    std::filesystem::path path;
    // The match by file name was left out because the index is still being built: choose
    // again once `index_ready` says so.
    bool index_pending = false;
};

// Default aircraft tried after the configured fallback, relative to the X-Plane folder.
inline constexpr std::string_view f4_model = "Aircraft/Laminar Research/McDonnell Douglas F-4/F-4.acf";
inline constexpr std::string_view cessna_model = "Aircraft/Laminar Research/Cessna 172SP/Cessna_172SP.acf";

// The simulator's folder of installed aircraft, inside the X-Plane folder.
inline constexpr std::string_view aircraft_folder = "Aircraft";

// Folder levels below "Aircraft" that the index scan descends.
inline constexpr int scan_depth = 5;

// Major version from X-Plane's internal build number (120100 -> 12).
std::uint32_t xp_major_of(std::uint32_t build);

// Full path of the model to draw for a pilot announcing `acf` (a path relative to its own X-Plane
// folder), which only ever names one of the installed aircraft (`resolve_installed_aircraft`, or a
// file of the same name in the index). `fallback_model` is the pilot's own setting (relative to
// the X-Plane folder or absolute, empty for none). Never
// fails: the last resort is the default Cessna even when that file is missing. Never waits for
// the index: the first match by name starts building it and chooses without it meanwhile.
ModelChoice choose_model(ModelContext& context, std::string_view acf, std::string_view fallback_model);

// Whether the index is there; takes a finished build's result. Cheap enough for every frame.
bool index_ready(ModelContext& context);

// The installed aircraft another pilot's `acf` names: a relative path that starts with the
// "Aircraft" folder of `system_folder` and stays inside it, to an existing regular .acf file.
// Absent for anything else: an absolute path, a "." or ".." component, a NUL byte, another
// folder or another kind of file. The text comes from the network, so it never names a file
// the pilot did not install as an aircraft.
std::optional<std::filesystem::path> resolve_installed_aircraft(const std::filesystem::path& system_folder,
                                                                std::string_view acf);

// The existing regular file `rel` names (absolute, or relative to `system_folder`). Absent for an
// empty text, a ".." component, a NUL byte, or no such regular file. For the pilot's own settings.
std::optional<std::filesystem::path> resolve_model_path(const std::filesystem::path& system_folder,
                                                        std::string_view rel);

// Whether an X-Plane of major version `xp_major` can load the .acf file: its second line starts with
// the file's version (1200 for X-Plane 12). Reads at most 128 bytes; a file that cannot be read or
// has no readable version counts as usable.
bool acf_usable(const std::filesystem::path& path, std::uint32_t xp_major);

// The same test on the first bytes of a file.
bool acf_head_usable(std::string_view head, std::uint32_t xp_major);

// `path` when it is usable, else the usable .acf beside it whose lower-case name shares the longest
// prefix with its name (the later-listed on a tie); absent when there is none.
std::optional<std::filesystem::path> drawable_model(const std::filesystem::path& path, std::uint32_t xp_major);

// Adds every .acf file under `dir`, down to `depth` folder levels below it, to `index`. Folders and
// entries that cannot be read are skipped. Returns early, leaving the index partial, once `stop`
// is set.
void scan_aircraft(const std::filesystem::path& dir, int depth, AircraftIndex& index,
                   const std::atomic<bool>* stop = nullptr);

// `path` relative to `system_folder` with "/" between components; absent when it is not inside.
std::optional<std::string> relative_path(const std::filesystem::path& system_folder,
                                         const std::filesystem::path& path);

}  // namespace corvane::models
