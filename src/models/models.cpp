/*
 * Resolves the aircraft name a remote pilot announces to one .acf path, going from the most exact
 * match to the most general. Apart from the last resort, each candidate goes through
 * `drawable_model`, which may swap it for a loadable file in the same folder, so the path found is
 * not always the path returned. The match by name needs the index: a detached thread publishes it
 * under the build's mutex, `index_ready` moves it into the context, and from then on it is read
 * without a lock. Until then the fallbacks answer and the choice is marked as pending. File system
 * queries use the `error_code` forms, so a failed one becomes an absent result, not an exception.
 */
#include "models/models.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_name.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace corvane::models {

namespace fs = std::filesystem;

namespace {

// Case does not matter, so "F-4.ACF" counts. A file named just ".acf" does not: std::filesystem
// gives a name with only a leading dot no extension.
bool has_acf_extension(const fs::path& path) { return ascii_lower(utf8_name(path.extension())) == ".acf"; }

// The loop has no step of its own because `next_code_point` moves `i`. It needs valid UTF-8, which
// `lower_text` gives its callers.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
    return out;
}

// Stops at the end of the shorter name. Counted in code points, so an accented letter weighs one:
// "f-4.acf" and "f-4e.acf" share 3.
std::size_t shared_prefix(std::u32string_view a, std::u32string_view b) {
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

std::size_t shared_words(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::size_t count = 0;
    for (const auto& word : a) count += b.count(word);
    return count;
}

// Regular file, following symbolic links; anything that cannot be inspected is not one.
bool is_regular(const fs::directory_entry& entry) {
    std::error_code ec;
    return entry.is_regular_file(ec) && !ec;
}

// A fallback that exists but is too new can still give a usable neighbour from its own folder.
std::optional<fs::path> resolve_and_draw(const ModelContext& context, std::string_view rel) {
    if (auto path = resolve_model_path(context.system_folder, rel)) return drawable_model(*path, context.xp_major);
    return std::nullopt;
}

}  // namespace

// A build below 10000 gives 0, which the version tests take as unknown.
std::uint32_t xp_major_of(std::uint32_t build) { return build / 10000; }

std::optional<fs::path> resolve_model_path(const fs::path& system_folder, std::string_view rel) {
    // A NUL would cut the name short in every system call; no real file is named like that.
    if (rel.empty() || rel.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path path = path_from_utf8(rel);
    // Names come from other pilots: never let them climb out of the folder they name.
    for (const auto& part : path) {
        // Refused wherever it stands: even "a/../b.acf", which would stay inside, gives nothing.
        if (part == "..") return std::nullopt;
    }
    fs::path full = path.is_absolute() ? path : system_folder / path;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec) || ec) return std::nullopt;
    return full;
}

std::optional<fs::path> resolve_installed_aircraft(const fs::path& system_folder, std::string_view acf) {
    if (acf.empty() || acf.find('\0') != std::string_view::npos) return std::nullopt;
    const fs::path path = path_from_utf8(acf);
    // Both root parts are tested because on Windows "C:x.acf" and "/x.acf" are not absolute, yet
    // joining them to `system_folder` can discard part or all of it.
    if (path.has_root_name() || path.has_root_directory() || !has_acf_extension(path)) return std::nullopt;
    // Checked component by component, before the file system is asked anything: the first is the
    // Aircraft folder, and none climbs out of it or stands for the folder it is in.
    auto part = path.begin();
    // The comparison is exact, so "aircraft/..." in lower case is refused here; such a name can
    // still match through the index.
    if (part == path.end() || *part != aircraft_folder) return std::nullopt;
    for (++part; part != path.end(); ++part) {
        if (*part == ".." || *part == "." || part->empty()) return std::nullopt;
    }
    fs::path full = system_folder / path;
    std::error_code ec;
    if (!fs::is_regular_file(full, ec) || ec) return std::nullopt;
    return full;
}

bool acf_head_usable(std::string_view head, std::uint32_t xp_major) {
    if (xp_major == 0) return true;
    // The head may be cut in the middle of a character, and `next_code_point` needs valid UTF-8.
    const std::string text = repair_utf8(head);
    // The first line is the byte-order mark line; the second starts with the version, "1200 Version".
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string::npos) return true;
    std::string_view line(text);
    line.remove_prefix(first_end + 1);
    // Without a second newline `find` gives npos and the rest of the head is kept, so a line cut
    // off by the read limit is still examined.
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // `start` and `end` begin at the end of the line, so a blank line gives an empty word. `at`
    // keeps the offset of the character because decoding has already moved `i` past it.
    std::size_t i = 0, start = line.size(), end = line.size();
    while (i < line.size()) {
        const std::size_t at = i;
        if (!is_space_char(next_code_point(line, i))) {
            start = at;
            break;
        }
    }
    for (i = start; i < line.size();) {
        const std::size_t at = i;
        if (is_space_char(next_code_point(line, i))) {
            end = at;
            break;
        }
    }
    std::string_view word = line.substr(start, end - start);
    // `from_chars` accepts no plus sign, so "+1200" would otherwise count as unreadable.
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    std::uint32_t version = 0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), version);
    // The number must fill the whole word and fit 32 bits; "1200b" or an overflow counts as no
    // version, and the file stays usable.
    if (word.empty() || ec != std::errc() || ptr != word.data() + word.size()) return true;
    // 1200 / 100 is 12: accepted by version 12, refused by 11. 1215 also gives 12, so minor
    // versions do not matter.
    return version / 100 <= xp_major;
}

bool acf_usable(const fs::path& path, std::uint32_t xp_major) {
    // Answered before the file is opened, so an unknown version costs no read.
    if (xp_major == 0) return true;
    // Never waits: a pipe under an aircraft's name cannot stall the frame.
    const auto head = read_regular_file(path, 128);
    if (!head || head.value().empty()) return true;
    return acf_head_usable(head.value(), xp_major);
}

std::optional<fs::path> drawable_model(const fs::path& path, std::uint32_t xp_major) {
    if (acf_usable(path, xp_major)) return path;
    const fs::path name = path.filename();
    const fs::path parent = path.parent_path();
    if (name.empty() || parent.empty()) return std::nullopt;
    // From here on the file is known to be too new, and its name serves only to rank its
    // neighbours.
    const std::u32string wanted = code_points(lower_text(utf8_name(name)));

    struct Candidate {
        std::size_t score;
        fs::path path;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    if (ec) return std::nullopt;
    // When `increment` fails the loop ends, and the candidates gathered so far are still ranked.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        // `path` itself has already failed the version test, so it is left out.
        if (!has_acf_extension(entry) || entry == path || !is_regular(*it)) continue;
        const std::u32string other = code_points(lower_text(utf8_name(entry.filename())));
        candidates.push_back({shared_prefix(wanted, other), entry});
    }
    // Best score first and, among equal scores, the later-listed first; the version test reads a
    // file, so it runs only until the first usable candidate in that order.
    std::reverse(candidates.begin(), candidates.end());
    // The stable sort keeps the reversed order among equals: a, b, c listed with scores 5, 7, 7
    // are tried as c, b, a.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    for (auto& candidate : candidates) {
        if (acf_usable(candidate.path, xp_major)) return std::move(candidate.path);
    }
    return std::nullopt;
}

void scan_aircraft(const fs::path& dir, int depth, AircraftIndex& index, const std::atomic<bool>* stop) {
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // Polled at each entry, so a large folder does not delay the stop. Relaxed order is
        // enough, since the flag announces no other data.
        if (stop && stop->load(std::memory_order_relaxed)) return;
        std::error_code type_ec;
        // Links to folders are followed, and `depth` is what ends a cycle of links. At depth 0 the
        // folder's own files are still taken.
        if (it->is_directory(type_ec) && !type_ec) {
            if (depth > 0) scan_aircraft(it->path(), depth - 1, index, stop);
        } else if (has_acf_extension(it->path()) && is_regular(*it)) {
            // The key must be lower-cased just as `choose_model` lower-cases the name it looks up.
            index[lower_text(utf8_name(it->path().filename()))].push_back(it->path());
        }
    }
}

// Works on the text of the paths alone and resolves no links. Whole components are compared, so
// "/X-Plane 12b/A" is not inside "/X-Plane 12". The folder itself gives an empty text, not an
// absent one.
std::optional<std::string> relative_path(const fs::path& system_folder, const fs::path& path) {
    // Empty parts come from trailing separators ("/X-Plane 12/"), "." parts mean nothing.
    const auto parts = [](const fs::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p.lexically_normal()) {
            if (!part.empty() && part != ".") out.push_back(utf8_name(part));
        }
        return out;
    };
    const std::vector<std::string> base = parts(system_folder);
    const std::vector<std::string> full = parts(path);
    // The size test comes first because this form of `std::equal` would read past the end of a
    // shorter `full`.
    if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) return std::nullopt;
    std::string out;
    for (std::size_t k = base.size(); k < full.size(); ++k) {
        if (!out.empty()) out += '/';
        out += full[k];
    }
    return out;
}

bool index_ready(ModelContext& context) {
    if (context.aircraft_index) return true;
    IndexBuild* build = context.index_build.get();
    if (!build) return false;
    {
        std::lock_guard lock(build->mutex);
        if (!build->result) return false;
        context.aircraft_index = std::move(build->result);
    }
    // Done after the lock is released: this may drop the last reference and destroy the mutex with
    // the build.
    context.index_build.reset();
    return true;
}

namespace {

void start_index_build(ModelContext& context) {
    auto build = std::make_shared<IndexBuild>();
    try {
        // The thread captures its own reference and a copy of the folder path, nothing of
        // `context`, which may be gone before the scan ends.
        std::thread([build, aircraft = context.system_folder / aircraft_folder] {
            set_thread_name("xp-corvane-acf");
            AircraftIndex index;
            scan_aircraft(aircraft, scan_depth, index, &build->stop);
            // The scan fills a local index without the lock, so `index_ready` never waits for the
            // disk, only for this move.
            std::lock_guard lock(build->mutex);
            build->result = std::move(index);
        }).detach();
    } catch (const std::system_error&) {
        // No thread: no match by name, the pilots keep their fallbacks.
        context.aircraft_index = AircraftIndex{};
        return;
    }
    // Set only once the thread runs; a failed start leaves an empty index instead, so no choice
    // stays pending for ever.
    context.index_build = IndexBuildHandle(std::move(build));
}

}  // namespace

ModelChoice choose_model(ModelContext& context, std::string_view acf, std::string_view fallback_model) {
    // The pilot's `acf` comes from the network: only ever an installed aircraft.
    if (auto same = resolve_installed_aircraft(context.system_folder, acf)) {
        if (auto drawn = drawable_model(*same, context.xp_major)) return {std::move(*drawn)};
    }

    // The same file name anywhere under "Aircraft", preferring folders named like the sender's.
    const std::size_t slash = acf.rfind('/');
    // Without a slash the whole text is the name. A text ending in a slash gives an empty key,
    // which skips the match by name and starts no scan.
    const std::string key = lower_text(slash == std::string_view::npos ? acf : acf.substr(slash + 1));
    bool pending = false;
    if (!key.empty() && !index_ready(context)) {
        // A running build is left alone, so repeated calls start no second scan.
        if (!context.index_build.get()) start_index_build(context);
        pending = !context.aircraft_index;
    }
    if (!key.empty() && context.aircraft_index) {
        const auto found = context.aircraft_index->find(key);
        if (found != context.aircraft_index->end()) {
            // An `acf` without a folder gives no words; every candidate then scores 0 and scan
            // order decides.
            const std::set<std::string> wanted =
                word_set(slash == std::string_view::npos ? std::string_view() : acf.substr(0, slash));
            std::vector<std::pair<std::size_t, const fs::path*>> ranked;
            for (const auto& candidate : found->second) {
                const std::string folder =
                    relative_path(context.system_folder, candidate.parent_path()).value_or(std::string());
                // Only folder words count: "Aircraft/Laminar Research/Cessna 172SP" against
                // "Aircraft/Extra/Cessna 172SP" scores 3. The pointers stay valid because the
                // index does not change during the call.
                ranked.emplace_back(shared_words(wanted, word_set(folder)), &candidate);
            }
            // Unlike in `drawable_model`, the first-listed wins a tie.
            std::stable_sort(ranked.begin(), ranked.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            for (const auto& [score, candidate] : ranked) {
                if (auto drawn = drawable_model(*candidate, context.xp_major)) return {std::move(*drawn)};
            }
        }
    }

    // An empty `fallback_model` resolves to nothing, so the loop moves on to the default aircraft.
    for (std::string_view fallback : {fallback_model, f4_model, cessna_model}) {
        if (auto drawn = resolve_and_draw(context, fallback)) return {std::move(*drawn), pending};
    }
    return {context.system_folder / cessna_model, pending};
}

}  // namespace corvane::models
