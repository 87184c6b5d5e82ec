/*
 * Turns the text of a keys file into a table of accounts and looks up a presented key in it. The
 * key on each line is hashed and the digest kept; a second hash over that digest gives the
 * account's number, whose hex form is its tag. Both ways of reading a file end in the same parser,
 * which gives up at the first bad line, so a caller gets a whole table or an error. The lookup
 * returns a position in this table, which another table need not share.
 */
#include "stores/accounts.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <iterator>

#include "stores/core_helpers.h"
#include "base/text.h"

namespace corvane::relay {
namespace {

// The first 8 bytes of a hash of the key's digest, big-endian.
std::uint64_t account_number(const std::array<unsigned char, 32>& key_digest) {
    // The prefix sets this hash apart from a plain hash of the same 32 bytes. Changing it changes
    // each account's number and tag, and files that name accounts by tag no longer match.
    static constexpr std::string_view domain = "corvane-relay account tag\n";
    std::string text(domain);
    text.append(reinterpret_cast<const char*>(key_digest.data()), key_digest.size());
    const auto digest = sha256(as_bytes(text));
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i) n = n << 8 | digest[i];
    return n;
}

Result<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read " + path.string());
    return text;
}

}  // namespace

Result<KeyTable> KeyTable::parse(std::string_view text) {
    KeyTable table;
    std::size_t line_no = 0;
    while (!text.empty()) {
        std::string_view line = take_line(text);
        // Counted before blank and comment lines are skipped, so the number in an error is the one
        // an editor shows.
        ++line_no;
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        std::size_t split = 0;
        while (split < line.size() && !is_space(line[split])) ++split;
        const std::string_view key = line.substr(0, split);
        const std::string_view callsign = trim(line.substr(split));
        const std::string where = "line " + std::to_string(line_no) + ": ";
        if (callsign.empty()) return fail(where + "no callsign after the key");
        // The cast keeps bytes of 0x80 and up, as in UTF-8 letters, from comparing as negative
        // where char is signed and being refused.
        if (std::any_of(callsign.begin(), callsign.end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return u < 0x20 || u == 0x7f;
            })) {
            return fail(where + "the callsign holds a control character");
        }
        Entry entry;
        entry.digest = sha256(as_bytes(key));
        entry.callsign = repair_utf8(callsign);
        entry.number = account_number(entry.digest);
        entry.tag = tag_of(entry.number);
        for (const Entry& e : table.entries_) {
            if (e.digest == entry.digest) return fail(where + "the key is listed twice");
        }
        table.entries_.push_back(std::move(entry));
    }
    return table;
}

Result<KeyTable> KeyTable::load(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text.ok()) return text.failure();
    auto table = parse(*text);
    if (!table.ok()) return fail(path.string() + " " + table.error());
    return table;
}

Result<KeyTable> KeyTable::reread(const std::filesystem::path& path, std::size_t accounts_now,
                                  std::chrono::milliseconds still) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_time_type before = fs::last_write_time(path, ec);
    if (ec) return fail("cannot read " + path.string());
    auto text = read_text(path);
    if (!text.ok()) return text.failure();
    const fs::file_time_type after = fs::last_write_time(path, ec);
    if (ec) return fail("cannot read " + path.string());
    // Either way round: a clock set back must not hold the file off for long.
    const auto age = fs::file_time_type::clock::now() - after;
    // With `still` at 2 s, a file written 0.5 s ago is put off; one dated an hour ahead has an age
    // of -3600 s, fails the last test and is read.
    if (before != after || (age < still && -age < still)) {
        return fail(path.string() + " changed just now and may still be being written", ErrorKind::not_yet);
    }
    if (accounts_now > 0 && trim(*text).empty()) {
        return fail(path.string() + " is empty (to remove every account, leave a comment line in it)");
    }
    // A write stopped half-way can leave a shortened callsign that would still parse. load() does
    // not ask for this line feed.
    if (!text->empty() && text->back() != '\n') {
        return fail(path.string() + " ends in a cut line (no line feed after its last line)");
    }
    auto table = parse(*text);
    if (!table.ok()) return fail(path.string() + " " + table.error());
    return table;
}

std::string KeyTable::tag_of(std::uint64_t number) {
    static constexpr char hex[] = "0123456789abcdef";
    // Zeros in front keep the tag at 16 characters: 0x1f gives fourteen zeros and "1f".
    std::string out(16, '0');
    for (std::size_t i = 0; i < 16; ++i) out[15 - i] = hex[(number >> (4 * i)) & 15];
    return out;
}

bool KeyTable::has_number(std::uint64_t number) const {
    return std::any_of(entries_.begin(), entries_.end(), [number](const Entry& e) { return e.number == number; });
}

std::optional<std::size_t> KeyTable::find(std::string_view key) const {
    const auto digest = sha256(as_bytes(key));
    std::size_t found = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // No early exit: every entry costs the same whether it matches or not.
        const bool same = CRYPTO_memcmp(digest.data(), entries_[i].digest.data(), digest.size()) == 0;
        found = same ? i : found;
    }
    // An empty key is turned away after the loop, not before, so it costs the same pass over the
    // table as another key.
    if (key.empty() || found == entries_.size()) return std::nullopt;
    return found;
}

}  // namespace corvane::relay
