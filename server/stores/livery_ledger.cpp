/*
 * Tracks which accounts hold which pictures and decides whether another one fits. It is rebuilt
 * from the folder's listing plus the ledger text, and the listing settles what counts as stored.
 * Storing takes two steps: admit() works out on copies of the sums what the account would have to
 * give up, and commit() carries that out once the file is in place and names the files to delete.
 * Each hold has an entry in pictures_, each entry counts its holders, and total_bytes_ is the sum
 * of the entries' sizes; a change to one must keep the others in step.
 */
#include "stores/livery_ledger.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/text.h"
#include "stores/core_helpers.h"
#include "stores/livery_store.h"

namespace corvane::relay {
namespace {

// A few lines per account; anything far larger is not ours.
constexpr std::uintmax_t max_file_bytes = 64 * 1024 * 1024;
constexpr double hour_s = 3600;

bool is_tag(std::string_view s) { return s.size() == 16 && std::all_of(s.begin(), s.end(), is_lower_hex); }

std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

}  // namespace

LiveryLedger LiveryLedger::parse(std::string_view text, std::span<const StoredPicture> pictures, Limits limits) {
    LiveryLedger out(limits);
    for (const StoredPicture& p : pictures) {
        // A hash listed twice fails to insert and is counted once. Holders start at 0; the ledger
        // lines below add them.
        if (!valid_livery_hash(p.hash) || !out.pictures_.emplace(p.hash, Picture{p.bytes, 0}).second) continue;
        out.total_bytes_ += p.bytes;
    }
    while (!text.empty()) {
        const std::string_view line = take_line(text);
        // "HASH TAG SECONDS"
        if (line.size() < 32 + 1 + 16 + 2 || line[32] != ' ' || line[49] != ' ') continue;
        const std::string_view hash = line.substr(0, 32);
        const std::string_view tag = line.substr(33, 16);
        std::uint64_t seconds = 0;
        if (!valid_livery_hash(hash) || !is_tag(tag) || !parse_uint(line.substr(50), seconds)) continue;
        // hold() looks the picture up with at(), which would throw for one that was not listed.
        if (out.pictures_.count(std::string(hash)) == 0) continue;
        out.hold(out.accounts_[std::string(tag)], hash, static_cast<double>(seconds));
    }
    return out;
}

Result<LiveryLedger> LiveryLedger::load(const std::filesystem::path& data_dir, Limits limits) {
    const std::filesystem::path folder = data_dir / "liveries";
    std::vector<StoredPicture> pictures;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Pictures are written as HASH.png.tmpN and renamed; a leftover was never served.
        if (name.find(".png.tmp") != std::string::npos) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
            continue;
        }
        if (name.size() != 36 || !name.ends_with(".png") || !it->is_regular_file(ec)) continue;
        const std::uintmax_t size = it->file_size(ec);
        if (ec) break;
        pictures.push_back({name.substr(0, 32), size});
    }
    // No folder yet means no pictures: store_livery() makes it with the first one.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail("cannot read " + folder.string() + ": " + ec.message());

    auto text = read_kept_file(data_dir / livery_ledger_file, max_file_bytes);
    if (!text.ok()) return text.failure();
    return parse(text.value() ? *text.value() : std::string_view(), pictures, limits);
}

// Writes the holds alone. Allowances and pictures without a holder are left out, so after a reload
// each account has a full hour's allowance again.
std::string LiveryLedger::text() const {
    std::string out = "# livery pictures and the accounts that stored them: hash, account tag, when (s since 1970)\n";
    char line[80];
    for (const auto& [tag, account] : accounts_) {
        for (const Hold& h : account.holds) {
            std::snprintf(line, sizeof line, "%s %s %" PRIu64 "\n", h.hash.c_str(), tag.c_str(),
                          static_cast<std::uint64_t>(std::max(0.0, h.when)));
            out += line;
        }
    }
    return out;
}

// The allowance refills steadily up to one hour's worth: at 20 an hour, 5 left and 9 minutes gone
// give 5 + 540 * 20 / 3600 = 8. A clock set back refills nothing.
double LiveryLedger::allowance(const Account* account, double when) const {
    const double full = limits_.new_per_hour;
    if (account == nullptr || account->allowance < 0) return full;
    const double since = std::max(0.0, when - account->counted_at);
    return std::min(full, account->allowance + since * full / hour_s);
}

Result<LiveryLedger::Admission> LiveryLedger::admit(std::string_view account, std::string_view hash,
                                                    std::uint64_t bytes, double when, std::uint64_t free_bytes) const {
    Admission a;
    a.account = std::string(account);
    a.hash = std::string(hash);
    a.bytes = bytes;
    a.when = when;
    a.write = pictures_.count(a.hash) == 0;
    const auto found = accounts_.find(a.account);
    const Account* mine = found == accounts_.end() ? nullptr : &found->second;
    const std::vector<Hold> none;
    const std::vector<Hold>& holds = mine != nullptr ? mine->holds : none;
    // Stored again by the same account: only its time is renewed.
    if (std::any_of(holds.begin(), holds.end(), [&](const Hold& h) { return h.hash == a.hash; })) return a;
    if (a.write) {
        const double left = allowance(mine, when);
        if (left < 1) {
            // With 0.4 left at 20 an hour, the missing 0.6 takes 108 s, told as 2 min.
            const double wait_s = (1 - left) * hour_s / limits_.new_per_hour;
            return fail("too many new pictures from this account: at most " + std::to_string(limits_.new_per_hour) +
                            " an hour; the next one in " + std::to_string(static_cast<long>(std::ceil(wait_s / 60))) +
                            " min",
                        ErrorKind::too_often);
        }
    }
    // What the account and the store would hold, as the account lets go of its oldest pictures.
    std::size_t count = holds.size();
    std::uint64_t account_bytes = 0;
    for (const Hold& h : holds) account_bytes += pictures_.at(h.hash).bytes;
    // The store's sums include the new picture from the start, while `count` and `account_bytes`
    // do not; account_fits() adds it.
    std::size_t total = pictures_.size() + (a.write ? 1 : 0);
    std::uint64_t total_bytes = total_bytes_ + (a.write ? bytes : 0);
    std::uint64_t freed = 0;
    auto account_fits = [&] { return count + 1 <= limits_.account_pictures && account_bytes + bytes <= limits_.account_bytes; };
    // A picture already stored adds nothing to the store, so just the account's share matters
    // then. Free space is compared as sums, since subtracting unsigned values could wrap.
    auto store_fits = [&] {
        return !a.write || (total <= limits_.total_pictures && total_bytes <= limits_.total_bytes &&
                            free_bytes + freed >= limits_.min_free_bytes + bytes);
    };
    for (const Hold& h : holds) {
        if (account_fits() && store_fits()) break;
        const Picture& p = pictures_.at(h.hash);
        a.released.push_back(h.hash);
        --count;
        account_bytes -= p.bytes;
        // The last holder's picture leaves the store; one that another account holds too eases
        // this account's share but frees no disk space.
        if (p.holders == 1) {
            --total;
            total_bytes -= p.bytes;
            freed += p.bytes;
        }
    }
    // The loop may have run out of pictures to give up; the first limit still not met picks the
    // message. Nothing has really been released at this point.
    if (!account_fits()) return fail("the picture is larger than this relay keeps for one account", ErrorKind::no_room);
    if (total > limits_.total_pictures) {
        return fail("the livery store is full (" + std::to_string(limits_.total_pictures) + " pictures)", ErrorKind::no_room);
    }
    if (total_bytes > limits_.total_bytes) {
        return fail("the livery store is full (" + megabytes(limits_.total_bytes) + ")", ErrorKind::no_room);
    }
    if (!store_fits()) return fail("too little free disk space on the relay for more pictures", ErrorKind::no_room);
    return a;
}

std::vector<std::string> LiveryLedger::commit(const Admission& a) {
    Account& account = accounts_[a.account];
    std::vector<std::string> gone;
    for (const std::string& hash : a.released) {
        if (release(account, hash)) gone.push_back(hash);
    }
    // If the same picture was committed since admit(), the insertion fails: its bytes are not
    // counted twice and no allowance is spent.
    if (a.write && pictures_.emplace(a.hash, Picture{a.bytes, 0}).second) {
        total_bytes_ += a.bytes;
        // Must come before counted_at moves, or the time since the last count would earn nothing.
        // At 20 an hour, a first picture leaves 19.
        account.allowance = allowance(&account, a.when) - 1;
        account.counted_at = a.when;
    }
    hold(account, a.hash, a.when);
    return gone;
}

std::vector<std::string> LiveryLedger::held_by(std::string_view account) const {
    std::vector<std::string> out;
    if (const auto it = accounts_.find(std::string(account)); it != accounts_.end()) {
        for (const Hold& h : it->second.holds) out.push_back(h.hash);
    }
    return out;
}

void LiveryLedger::hold(Account& account, std::string_view hash, double when) {
    auto& holds = account.holds;
    const auto held = std::find_if(holds.begin(), holds.end(), [&](const Hold& h) { return h.hash == hash; });
    if (held != holds.end()) {
        // The later time wins, and taking the hold out and putting it back in keeps the list in
        // order.
        when = std::max(when, held->when);
        holds.erase(held);
    } else {
        ++pictures_.at(std::string(hash)).holders;
    }
    // Goes behind holds of the same time, so of two with equal times the one added earlier is
    // given up first.
    const auto at = std::upper_bound(holds.begin(), holds.end(), when, [](double t, const Hold& h) { return t < h.when; });
    holds.insert(at, Hold{std::string(hash), when});
}

bool LiveryLedger::release(Account& account, std::string_view hash) {
    auto& holds = account.holds;
    const auto held = std::find_if(holds.begin(), holds.end(), [&](const Hold& h) { return h.hash == hash; });
    if (held == holds.end()) return false;
    // Destroys the hold's own string, so `hash` must not be a view of it; commit() passes copies.
    holds.erase(held);
    const auto p = pictures_.find(std::string(hash));
    if (--p->second.holders > 0) return false;
    total_bytes_ -= p->second.bytes;
    pictures_.erase(p);
    return true;
}

}  // namespace corvane::relay
