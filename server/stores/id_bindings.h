#pragma once

// Which account each sender id belongs to. An id is bound to the first account that flies with
// it; from then on only that account may use it, across restarts of the relay, so an account that
// saw another pilot's id in forwarded packets cannot take it over. Bindings are kept in the data
// folder and forgotten after a week without use (a plug-in draws a new id each run), and each
// account holds at most a few, so the file stays small whatever clients do.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace corvane::relay {

inline constexpr std::string_view id_bindings_file = "ids.txt";

struct IdBindingLimits {
    double keep_s = 7 * 24 * 3600.0;  // s without use after which a binding is forgotten
    std::size_t per_account = 16;     // ids one account holds; a new one replaces its oldest
};

class IdBindings {
public:
    using Limits = IdBindingLimits;

    IdBindings() = default;
    explicit IdBindings(Limits limits) : limits_(limits) {}

    // The bindings in `text` (the file's contents) still in use at `now` (s since the epoch).
    // Lines that do not read as a binding are skipped: a damaged file costs those bindings only.
    static IdBindings parse(std::string_view text, double now, Limits limits = {});
    // The file in the data folder; none yet gives no bindings. Fails when it cannot be read.
    static Result<IdBindings> load(const std::filesystem::path& data_dir, double now, Limits limits = {});
    // The text of the file.
    std::string text() const;
    // Writes the file under a temporary name and renames it into place.
    Status save(const std::filesystem::path& data_dir) const;

    // Whether the account (by its KeyTable tag) may use the id: it is unbound, bound to this
    // account, or its binding has lapsed by `now`.
    bool allows(std::string_view account, std::uint32_t sender_id, double now) const;
    // Binds the id to the account, or renews its binding, as used at `now`.
    void use(std::string_view account, std::uint32_t sender_id, double now);
    std::size_t size() const { return bound_.size(); }
    const Limits& limits() const { return limits_; }

private:
    struct Binding {
        std::string account;
        double last_used = 0;  // s since the epoch
    };
    Limits limits_;
    std::unordered_map<std::uint32_t, Binding> bound_;
};

}  // namespace corvane::relay
