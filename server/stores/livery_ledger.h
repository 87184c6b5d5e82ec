#pragma once

// Who stored which livery picture, and the store's limits. Each account keeps a bounded share
// (pictures and bytes); when a new picture does not fit, the account's own oldest pictures make
// room, so a pilot who repaints often is never locked out. The whole store is bounded too
// (pictures, bytes, and the free space it leaves on the disk), and each account may store only
// so many new pictures an hour, so that one key cannot keep the disk busy. A picture that two
// accounts stored stays while either holds it. The ledger is kept in the data folder; pictures
// that no account holds (stored before the ledger, or while it was not yet written) count
// against the store's limits and are never removed by it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace corvane::relay {

inline constexpr std::string_view livery_ledger_file = "liveries.txt";

struct LiveryLimits {
    std::size_t account_pictures = 32;                // pictures one account holds; its oldest give way
    std::uint64_t account_bytes = 16ull << 20;        // their bytes; at least one largest picture
    std::size_t total_pictures = 20'000;              // pictures in the store
    std::uint64_t total_bytes = 2ull << 30;           // their bytes
    std::uint64_t min_free_bytes = 1ull << 30;        // free space the store leaves on its disk
    std::uint32_t new_per_hour = 20;                  // new pictures one account may store an hour
};

// A picture in the livery folder, as found at start.
struct StoredPicture {
    std::string hash;
    std::uint64_t bytes = 0;
};

class LiveryLedger {
public:
    using Limits = LiveryLimits;

    LiveryLedger() = default;
    explicit LiveryLedger(Limits limits) : limits_(limits) {}

    // The pictures in the folder with the holders `text` (the ledger file) names. Lines that do
    // not read, or name a picture that is not there, are skipped.
    static LiveryLedger parse(std::string_view text, std::span<const StoredPicture> pictures, Limits limits = {});
    // The pictures in the folder's "liveries" subfolder and the ledger file; leftovers of
    // interrupted writes are removed. Fails when the folder or the file cannot be read.
    static Result<LiveryLedger> load(const std::filesystem::path& data_dir, Limits limits = {});
    // The text of the file.
    std::string text() const;

    // What storing a picture takes: whether its file is to be written, and which of the
    // account's pictures it gives up to make room.
    struct Admission {
        std::string account;
        std::string hash;
        std::uint64_t bytes = 0;
        double when = 0;             // s since 1970
        bool write = false;          // the picture is not in the store yet
        std::vector<std::string> released;  // the account's pictures it lets go, oldest first
    };
    // Whether `account` (its KeyTable tag) may store the picture now (`when`, s since 1970),
    // with `free_bytes` available on the disk. Refusals: ErrorKind::too_often (the account's new
    // pictures this hour; try later) or ErrorKind::no_room (the store or the disk is full and the
    // account has nothing of its own that would make room). Changes nothing.
    Result<Admission> admit(std::string_view account, std::string_view hash, std::uint64_t bytes, double when,
                            std::uint64_t free_bytes) const;
    // Takes an admission whose file is in place. Returns the pictures nobody holds any more:
    // their files are to be removed.
    std::vector<std::string> commit(const Admission& admission);

    std::size_t pictures() const { return pictures_.size(); }
    std::uint64_t bytes() const { return total_bytes_; }
    // The pictures an account holds, oldest first.
    std::vector<std::string> held_by(std::string_view account) const;

private:
    struct Picture {
        std::uint64_t bytes = 0;
        std::size_t holders = 0;
    };
    struct Hold {
        std::string hash;
        double when = 0;  // s since 1970: stored, or stored again
    };
    struct Account {
        std::vector<Hold> holds;  // oldest first
        double allowance = -1;    // new pictures it may store now; below 0: a full hour's
        double counted_at = 0;    // s since 1970: when the allowance was last worked out
    };

    // The allowance of an account at `when`, refilled at new_per_hour.
    double allowance(const Account* account, double when) const;
    void hold(Account& account, std::string_view hash, double when);
    // Drops the account's hold; true when nobody holds the picture any more.
    bool release(Account& account, std::string_view hash);

    Limits limits_;
    std::unordered_map<std::string, Picture> pictures_;  // by hash: every picture in the folder
    std::unordered_map<std::string, Account> accounts_;  // by account tag
    std::uint64_t total_bytes_ = 0;
};

}  // namespace corvane::relay
