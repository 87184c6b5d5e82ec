/*
 * Keeps a map from sender id to the account using it, with the time of last use, and turns it to
 * and from a text file. Loading replays each good line through use(), so a file is held to the
 * same share per account as live use. allows() changes nothing and use() checks no owner, so a
 * caller asks the first before calling the second. Changes stay in memory until save() is called.
 */
#include "stores/id_bindings.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <system_error>

#include "base/text.h"
#include "stores/core_helpers.h"

namespace corvane::relay {
namespace {

// The file never holds more than a few lines per account; anything far larger is not ours.
constexpr std::uintmax_t max_file_bytes = 64 * 1024 * 1024;

bool is_tag(std::string_view s) { return s.size() == 16 && std::all_of(s.begin(), s.end(), is_lower_hex); }

}  // namespace

IdBindings IdBindings::parse(std::string_view text, double now, Limits limits) {
    IdBindings out(limits);
    while (!text.empty()) {
        // The shortest line has 30 characters: the id in 0 to 10, a space at 11, the tag in 12 to
        // 27, a space at 28 and one digit of seconds. The "#" line that text() writes fails the
        // prefix test.
        const std::string_view line = take_line(text);
        // "xpcXXXXXXXX TAG SECONDS"
        if (line.size() < 11 + 1 + 16 + 2 || line.substr(0, 3) != "xpc" || line[11] != ' ' || line[28] != ' ') {
            continue;
        }
        const std::string_view hex = line.substr(3, 8);
        const std::string_view tag = line.substr(12, 16);
        std::uint32_t id = 0;
        std::uint64_t seconds = 0;
        if (!std::all_of(hex.begin(), hex.end(), is_lower_hex) || !is_tag(tag) ||
            !parse_uint(line.substr(29), seconds)) {
            continue;
        }
        std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
        const auto when = static_cast<double>(seconds);
        // A use exactly keep_s ago still counts, as in allows(); a time ahead of `now` gives a
        // negative age and is kept.
        if (id == 0 || now - when > limits.keep_s) continue;
        out.use(tag, id, when);
    }
    return out;
}

Result<IdBindings> IdBindings::load(const std::filesystem::path& data_dir, double now, Limits limits) {
    auto text = read_kept_file(data_dir / id_bindings_file, max_file_bytes);
    if (!text.ok()) return text.failure();
    if (!text.value()) return IdBindings(limits);
    return parse(*text.value(), now, limits);
}

std::string IdBindings::text() const {
    std::string out = "# sender ids and the accounts that fly with them: id, account tag, last use (s since 1970)\n";
    char line[64];
    for (const auto& [id, b] : bound_) {
        // Converting a negative time to an unsigned integer is undefined, hence the floor of 0.
        std::snprintf(line, sizeof line, "xpc%08" PRIx32 " %s %" PRIu64 "\n", id, b.account.c_str(),
                      static_cast<std::uint64_t>(std::max(0.0, b.last_used)));
        out += line;
    }
    return out;
}

Status IdBindings::save(const std::filesystem::path& data_dir) const {
    return replace_file(data_dir / id_bindings_file, as_bytes(text()));
}

bool IdBindings::allows(std::string_view account, std::uint32_t sender_id, double now) const {
    const auto it = bound_.find(sender_id);
    return it == bound_.end() || it->second.account == account || now - it->second.last_used > limits_.keep_s;
}

void IdBindings::use(std::string_view account, std::uint32_t sender_id, double now) {
    if (const auto it = bound_.find(sender_id); it != bound_.end()) {
        it->second.account.assign(account);
        // A clock set back does not make the binding look older.
        it->second.last_used = std::max(it->second.last_used, now);
        return;
    }
    // A new id: the account gives up its least recently used one when it holds its share.
    std::size_t held = 0;
    auto oldest = bound_.end();
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
        if (it->second.account != account) continue;
        ++held;
        if (oldest == bound_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    // With 16 allowed and 16 held, the oldest goes before the seventeenth comes in. The insertion
    // comes last because it may rehash the map, which would leave `oldest` invalid.
    if (held >= limits_.per_account && oldest != bound_.end()) bound_.erase(oldest);
    bound_.emplace(sender_id, Binding{std::string(account), now});
}

}  // namespace corvane::relay
