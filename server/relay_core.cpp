/*
 * Holds the relay's protocol and routing logic, apart from any socket code. Key files, queries,
 * WebSocket frames, livery pictures and the command line are each checked and turned into values,
 * with bad input reported as a result rather than thrown. Router then ties connections together:
 * add registers one, on_binary and on_text take in its messages, and refresh recomputes who hears
 * whom. Between refreshes packets follow the receiver lists the last one built, so a new
 * connection gets no position traffic until refresh has run after its first State.
 */
#include "relay_core.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <system_error>
#include <variant>

#include "proto/packet.h"
#include "xplm/text.h"

namespace corvane::relay {
namespace {

std::array<unsigned char, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    // Failure throws instead of returning the zeroed array, which would make different inputs look
    // equal to the callers that compare digests.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size()) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

template <class T>
bool parse_uint(std::string_view text, T& out) {
    // The whole text has to be one number in the range of T: "80x", "-1" and a value too large all
    // fail. After a failure out may still have changed, since "80x" writes 80 before the trailing
    // character is noticed.
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// --- accounts --------------------------------------------------------------------------------

Result<KeyTable> KeyTable::parse(std::string_view text) {
    KeyTable table;
    std::size_t line_no = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Counted before blank lines and comments are skipped, so that errors name the line as an
        // editor shows it.
        ++line_no;
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        // The key ends at the first white space and the rest is the callsign, which may hold
        // spaces itself: "k1 Blue Two" gives the key "k1" and the callsign "Blue Two".
        std::size_t split = 0;
        while (split < line.size() && !is_space(line[split])) ++split;
        const std::string_view key = line.substr(0, split);
        const std::string_view callsign = trim(line.substr(split));
        const std::string where = "line " + std::to_string(line_no) + ": ";
        if (callsign.empty()) return fail(where + "no callsign after the key");
        Entry entry;
        // The table keeps the digest alone, not the key, and gives find values of equal length to
        // compare.
        entry.digest = sha256(as_bytes(key));
        entry.callsign = repair_utf8(callsign);
        // A key stands for one entry only. With duplicates refused here, find has at most one
        // match and its result does not depend on the order of the lines.
        for (const Entry& e : table.entries_) {
            if (e.digest == entry.digest) return fail(where + "the key is listed twice");
        }
        table.entries_.push_back(std::move(entry));
    }
    return table;
}

Result<KeyTable> KeyTable::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("cannot read " + path.string());
    auto table = parse(text);
    if (!table.ok()) return fail(path.string() + " " + table.error());
    return table;
}

std::optional<std::size_t> KeyTable::find(std::string_view key) const {
    const auto digest = sha256(as_bytes(key));
    // The entry count serves as "not found", being one past the last valid index.
    std::size_t found = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // No early exit: every entry costs the same whether it matches or not.
        const bool same = CRYPTO_memcmp(digest.data(), entries_[i].digest.data(), digest.size()) == 0;
        found = same ? i : found;
    }
    // An empty key is turned down only here, after the loop, so it takes the same path through the
    // table as any other.
    if (key.empty() || found == entries_.size()) return std::nullopt;
    return found;
}

// --- requests --------------------------------------------------------------------------------

Result<std::map<std::string, std::string, std::less<>>> parse_query(std::string_view query) {
    // Undoes %XX escapes: "%2F" gives 2 * 16 + 15 = 47, a slash. A cut or non-hex escape fails the
    // whole query, and "+" stays a plus instead of becoming a space.
    auto decode = [](std::string_view in, std::string& out) {
        out.clear();
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] != '%') {
                out.push_back(in[i]);
                continue;
            }
            if (i + 2 >= in.size()) return false;
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
        return true;
    };
    std::map<std::string, std::string, std::less<>> params;
    while (!query.empty()) {
        // Pairs are split before they are decoded, so an escaped "&" or "=" ends up inside a name
        // or value and does not separate anything.
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) continue;
        // Only the first "=" splits: "k=a=b" has the value "a=b". Without one, the whole part is a
        // name with an empty value.
        const std::size_t eq = part.find('=');
        std::string name;
        std::string value;
        if (!decode(part.substr(0, eq), name)) return fail("bad query");
        if (eq != std::string_view::npos && !decode(part.substr(eq + 1), value)) return fail("bad query");
        // emplace leaves an existing entry alone, so of a repeated name the first value counts:
        // "sim=1&sim=0" gives 1.
        params.emplace(std::move(name), std::move(value));
    }
    return params;
}

Result<TrafficQuery> parse_traffic_query(std::string_view query) {
    auto params = parse_query(query);
    if (!params.ok()) return fail(params.error());
    TrafficQuery out;
    const auto id = params->find("id");
    if (id == params->end()) return fail("no id");
    const std::string_view rid = id->second;
    // The form is fixed: "xpc" and eight lowercase hex digits, so one sender has one spelling.
    // Eight digits are 32 bits at most; "xpc0000001f" is sender 31.
    if (rid.size() != 11 || rid.substr(0, 3) != "xpc" ||
        !std::all_of(rid.begin() + 3, rid.end(), is_lower_hex)) {
        return fail("bad id");
    }
    // The result needs no look, because the test above has let through nothing but hex digits.
    std::from_chars(rid.data() + 3, rid.data() + rid.size(), out.sender_id, 16);
    if (out.sender_id == 0) return fail("bad id");
    const auto sim = params->find("sim");
    if (sim == params->end() || (sim->second != "0" && sim->second != "1")) return fail("bad sim");
    out.sim = sim->second == "1";
    // A missing key is no error at this point; out.key then keeps its initial value, and the
    // caller decides what that means.
    if (const auto key = params->find("key"); key != params->end()) out.key = key->second;
    return out;
}

std::string json_escape(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass for
        // control characters below; as unsigned they are 0x80 or more and are copied unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out.push_back(hex[u >> 4]);
                out.push_back(hex[u & 15]);
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

std::string hello_text(std::string_view callsign) {
    return R"({"t":"hello","cs":")" + json_escape(callsign) + "\"}";
}

// --- WebSocket framing ---------------------------------------------------------------------------

std::string websocket_accept(std::string_view client_key) {
    // The fixed GUID of the WebSocket standard. The answer is the Base64 of the SHA-1 over the
    // client's key text, as sent and not decoded, followed by this.
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const std::string text = std::string(client_key) + std::string(guid);
    unsigned char digest[20];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len != sizeof digest) {
        throw std::runtime_error("SHA-1 unavailable");
    }
    // 20 digest bytes make 28 Base64 characters, and EVP_EncodeBlock adds a terminating zero, so
    // 29 of the 32 bytes are used. The returned length leaves the zero out.
    unsigned char out[32] = {};
    const int n = EVP_EncodeBlock(out, digest, static_cast<int>(sizeof digest));
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool valid_websocket_key(std::string_view key) {
    auto b64 = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    // A key is 16 bytes in Base64, which is 22 characters and two of padding.
    return key.size() == 24 && key.substr(22) == "==" && std::all_of(key.begin(), key.begin() + 22, b64);
}

std::size_t frame_header(std::uint8_t op, std::size_t length, std::uint8_t* out) {
    // Writes up to 10 bytes to out and returns how many. The top bit marks a final frame, so each
    // message leaves in one piece; the mask bit stays clear in the length byte, as a server's
    // frames are not masked.
    out[0] = static_cast<std::uint8_t>(0x80 | op);
    if (length < 126) {
        out[1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    // The shortest length form that fits is used, as the protocol demands: 300 gives the bytes
    // 126, 1, 44, high byte first.
    if (length <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
    return 10;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xff));
    // A control frame carries at most 125 bytes and the code takes two, so the reason is cut at
    // 123.
    out.append(reason.substr(0, 123));
    return out;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
    // Bytes that next has consumed are dropped here and not in next, because messages it returned
    // may still point into them. Those spans end with this call, so a message must be dealt with
    // before more bytes are appended.
    if (pos_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

FrameReader::Status FrameReader::next(Message& message) {
    auto refuse = [this](std::uint16_t code, std::string reason) {
        error_ = Error{code, std::move(reason)};
        return Status::error;
    };
    // An error is final: the position in the stream can no longer be relied on, so later calls
    // report it again. The reason doubles as the flag, which is why each refuse call passes a text
    // that is not empty.
    if (!error_.reason.empty()) return Status::error;
    if (clear_joined_) {
        joined_.clear();
        clear_joined_ = false;
    }
    for (;;) {
        const std::size_t avail = buf_.size() - pos_;
        // Wherever need_more is returned, pos_ has not moved past the current frame; its header is
        // read again from the start once more bytes are there.
        if (avail < 2) return Status::need_more;
        std::uint8_t* p = buf_.data() + pos_;
        const bool fin = (p[0] & 0x80) != 0;
        const std::uint8_t op = p[0] & 0x0f;
        // These bits belong to extensions, and the reader handles none.
        if ((p[0] & 0x70) != 0) return refuse(1002, "reserved bits set");
        if ((p[1] & 0x80) == 0) return refuse(1002, "client frames must be masked");
        // Values up to 125 are the length itself; 126 means that two length bytes follow, 127 that
        // eight do, high byte first.
        std::uint64_t length = p[1] & 0x7f;
        std::size_t header = 2;
        if (length == 126) {
            if (avail < 4) return Status::need_more;
            length = (std::uint64_t{p[2]} << 8) | p[3];
            header = 4;
        } else if (length == 127) {
            if (avail < 10) return Status::need_more;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
            header = 10;
        }
        const bool control = (op & 0x08) != 0;
        // Control frames may arrive between the fragments of a message, so they have to be whole
        // and short themselves.
        if (control && (!fin || length > 125)) return refuse(1002, "bad control frame");
        if (!control && op != opcode::continuation && op != opcode::text && op != opcode::binary) {
            return refuse(1002, "unknown opcode");
        }
        // The fragments joined so far count too: with a limit of 65536, 60000 bytes held and 6000
        // more announced are refused.
        if (!control && length + joined_.size() > max_message_) return refuse(1009, "message too big");
        header += 4;  // the masking key
        if (avail < header || avail - header < length) return Status::need_more;
        const std::uint8_t* key = p + header - 4;
        std::uint8_t* payload = p + header;
        const auto n = static_cast<std::size_t>(length);
        // Unmasks in place, which must happen once per frame, since a second XOR would bring the
        // masked bytes back. That holds because the whole frame is present by now and pos_ moves
        // past it right after.
        for (std::size_t i = 0; i < n; ++i) payload[i] ^= key[i & 3];
        pos_ += header + n;
        const std::span<const std::uint8_t> data(payload, n);
        // Handed out at once, even in the middle of a fragmented message, whose joined_ and
        // joined_op_ stay as they are.
        if (control) {
            message = Message{op, data};
            return Status::message;
        }
        if (op == opcode::continuation) {
            // joined_op_ is the opcode of the message being put together, and 0 when there is
            // none. Zero is free for this because it is the continuation opcode, which cannot
            // start a message.
            if (joined_op_ == 0) return refuse(1002, "continuation without a message");
            joined_.insert(joined_.end(), data.begin(), data.end());
            if (!fin) continue;
            message = Message{joined_op_, joined_};
            joined_op_ = 0;
            clear_joined_ = true;  // at the next call, so that the span stays valid till then
            return Status::message;
        }
        if (joined_op_ != 0) return refuse(1002, "new message inside a fragmented one");
        if (fin) {
            // An unfragmented message is not copied: its span points into buf_ and lasts until the
            // next append.
            message = Message{op, data};
            return Status::message;
        }
        // First fragment: its opcode is kept for the finished message, because the following
        // frames carry only the continuation opcode.
        joined_.assign(data.begin(), data.end());
        joined_op_ = op;
    }
}

// --- livery store and update files ---------------------------------------------------------------

bool valid_livery_hash(std::string_view hash) {
    return hash.size() == 32 && std::all_of(hash.begin(), hash.end(), is_lower_hex);
}

std::string livery_hash(std::span<const std::uint8_t> picture) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto digest = sha256(picture);
    // The first 16 of the 32 digest bytes, written as the 32 hex digits that valid_livery_hash
    // expects.
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

Status check_livery(std::string_view hash, std::span<const std::uint8_t> picture) {
    static constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The cheap tests come first, so that only a picture of acceptable size with a PNG signature
    // is hashed. Nothing past the signature is decoded.
    if (!valid_livery_hash(hash)) return fail("bad hash");
    if (picture.size() > max_livery_bytes) return fail("picture larger than 1500000 bytes");
    if (picture.size() < sizeof png_signature ||
        !std::equal(std::begin(png_signature), std::end(png_signature), picture.begin())) {
        return fail("not a PNG");
    }
    if (livery_hash(picture) != hash) return fail("hash does not match the picture");
    return {};
}

std::filesystem::path livery_path(const std::filesystem::path& data_dir, std::string_view hash) {
    // The hash goes into the path as given, so it has to have passed valid_livery_hash, as
    // store_livery sees to before it calls this.
    return data_dir / "liveries" / (std::string(hash) + ".png");
}

Status store_livery(const std::filesystem::path& data_dir, std::string_view hash,
                    std::span<const std::uint8_t> picture) {
    if (!valid_livery_hash(hash)) return fail("bad hash");
    // Gives each call in this process its own temporary name, so two threads storing the same
    // picture do not write into one file.
    static std::atomic<std::uint64_t> counter{0};
    const std::filesystem::path final_path = livery_path(data_dir, hash);
    std::error_code ec;
    std::filesystem::create_directories(final_path.parent_path(), ec);
    if (ec) return fail("cannot store the picture: " + ec.message());
    // The picture is written beside its final place and then renamed, so a reader of the final
    // path does not meet a half-written file. Being in the same directory keeps the rename within
    // one file system.
    std::filesystem::path tmp = final_path;
    tmp += ".tmp" + std::to_string(counter.fetch_add(1));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
        // Closed before the test, because buffered bytes may be written only now and a full disk
        // would show up here.
        out.close();
        if (!out) {
            std::filesystem::remove(tmp, ec);
            return fail("cannot store the picture");
        }
    }
    std::filesystem::rename(tmp, final_path, ec);
    if (ec) {
        // A separate code for the clean-up, so that the rename's own error is still in ec for the
        // message.
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        return fail("cannot store the picture: " + ec.message());
    }
    return {};
}

bool valid_file_name(std::string_view name) {
    // Refusing a leading dot rules out "." and ".." as well as hidden files; the characters
    // allowed below include no path separator.
    if (name.empty() || name.size() > 255 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_';
    });
}

// --- options ---------------------------------------------------------------------------------

std::string usage() {
    return "usage: corvane-relay --keys FILE --data DIR [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
           "       [--max-message BYTES] [--max-rate N] [--max-connections N] [--max-http N]\n"
           "       [--queue-messages N] [--queue-bytes BYTES] [--refresh-ms MS] [--quiet]";
}

Result<ServerOptions> parse_args(std::span<const std::string_view> args) {
    ServerOptions o;
    auto listen = [&](std::string_view v) -> Status {
        // The last colon splits, so "[::1]:8080" gives the host "::1" and the port 8080. Port 0 is
        // accepted here, unlike in the options read through number.
        const std::size_t colon = v.rfind(':');
        if (colon == std::string_view::npos) return fail("--listen needs HOST:PORT");
        std::string_view host = v.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty() || !parse_uint(v.substr(colon + 1), o.port)) return fail("--listen needs HOST:PORT");
        o.host = std::string(host);
        return {};
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view flag = args[i];
        if (flag == "--help" || flag == "-h") return fail(usage());
        if (flag == "--quiet") {
            o.quiet = true;
            continue;
        }
        // Past this point each option takes a value, so a missing one is reported before the name
        // is even looked at.
        if (i + 1 >= args.size()) return fail(std::string(flag) + " needs a value");
        const std::string_view v = args[++i];
        // The type of the target sets the upper limit: a value that does not fit fails like any
        // other bad number, and so does 0.
        auto number = [&](auto& out) -> Status {
            if (!parse_uint(v, out) || out == 0) return fail(std::string(flag) + " needs a positive number");
            return {};
        };
        Status st;
        if (flag == "--listen") st = listen(v);
        else if (flag == "--tls-cert") o.tls_cert = std::string(v);
        else if (flag == "--tls-key") o.tls_key = std::string(v);
        else if (flag == "--keys") o.keys_file = std::string(v);
        else if (flag == "--data") o.data_dir = std::string(v);
        else if (flag == "--max-message") st = number(o.limits.max_message);
        else if (flag == "--max-rate") st = number(o.limits.max_rate);
        else if (flag == "--max-connections") st = number(o.limits.max_connections);
        else if (flag == "--max-http") st = number(o.limits.max_http);
        else if (flag == "--queue-messages") st = number(o.limits.queue_messages);
        else if (flag == "--queue-bytes") st = number(o.limits.queue_bytes);
        else if (flag == "--refresh-ms") {
            std::uint32_t ms = 0;
            st = number(ms);
            // Milliseconds become seconds: 250 gives 0.25. After a failed parse this value does
            // not matter, as the check behind the chain returns the error.
            o.limits.refresh_s = ms / 1000.0;
        } else {
            return fail("unknown option " + std::string(flag) + "\n" + usage());
        }
        if (!st.ok()) return fail(st.error());
    }
    if (o.keys_file.empty() || o.data_dir.empty()) return fail("--keys and --data are required\n" + usage());
    // True when exactly one of the two is given; neither means no TLS files.
    if (o.tls_cert.empty() != o.tls_key.empty()) return fail("--tls-cert and --tls-key go together");
    return o;
}

// --- routing -------------------------------------------------------------------------------------

RateLimiter::Verdict RateLimiter::admit(double now) {
    // Counts in windows of one second that start with a message, not on the clock's full seconds.
    // A time before the window's start also opens a new one, so a clock set back cannot leave the
    // old count standing.
    if (now - window_start_ >= 1.0 || now < window_start_) {
        window_start_ = now;
        count_ = 0;
    }
    ++count_;
    // Dropped messages are counted as well, or the flood limit could not be reached. With
    // per_second_ 100 and flood_ 1000, message 100 passes, 101 is dropped and 1001 closes.
    if (count_ > flood_) return Verdict::close;
    if (count_ > per_second_) return Verdict::drop;
    return Verdict::pass;
}

// The haversine formula, which stays accurate for points close together.
double distance_m(double lat1, double lon1, double lat2, double lon2) {
    constexpr double rad = std::numbers::pi / 180.0;
    const double s1 = std::sin((lat2 - lat1) * rad / 2);
    const double s2 = std::sin((lon2 - lon1) * rad / 2);
    const double h = s1 * s1 + std::cos(lat1 * rad) * std::cos(lat2 * rad) * s2 * s2;
    // Rounding can push the root just above 1 for opposite points, where asin would give NaN.
    return 2 * earth_radius_m * std::asin(std::min(1.0, std::sqrt(h)));
}

bool Router::id_available(std::size_t account, std::uint32_t sender_id) const {
    // An id held by the same account counts as free, so that a pilot can reconnect before the old
    // connection is gone.
    const auto it = by_sender_.find(sender_id);
    if (it == by_sender_.end()) return true;
    const auto p = peers_.find(it->second);
    return p == peers_.end() || p->second.account == account;
}

Status Router::add(ConnId id, Sink& sink, std::size_t account, std::uint32_t sender_id, bool sim) {
    // Both refusals come before any change, so a failed add leaves the present connections as they
    // were.
    if (!id_available(account, sender_id)) return fail("id in use");
    if (peers_.count(id) != 0) return fail("connection already registered");
    if (const auto old = by_account_.find(account); old != by_account_.end()) {
        // Copied, because remove erases the by_account_ entry that old points to.
        const ConnId old_id = old->second;
        peers_.at(old_id).sink->replaced();
        // The same aircraft coming back keeps its sender id: its receivers keep showing it.
        if (peers_.at(old_id).sender_id == sender_id) by_sender_[sender_id] = id;
        // If the sender id changed, by_sender_ still names the old connection, and remove tells
        // its receivers Bye.
        remove(old_id);
    }
    Peer& p = peers_[id];
    p.sink = &sink;
    p.account = account;
    p.sender_id = sender_id;
    p.sim = sim;
    by_sender_[sender_id] = id;
    by_account_[account] = id;
    return {};
}

void Router::remove(ConnId id) {
    const auto it = peers_.find(id);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    // The id may already belong to the connection that replaced this one; then the entry stays and
    // no Bye goes out.
    if (const auto s = by_sender_.find(p.sender_id); s != by_sender_.end() && s->second == id) {
        by_sender_.erase(s);
        // After a Bye of its own, has_position is false, so the receivers are not told a second
        // time.
        if (p.has_position && !p.receivers.empty()) {
            const Packet bye{Bye{p.sender_id}};
            forward(p, std::make_shared<const std::vector<std::uint8_t>>(bye.encode()));
        }
    }
    if (const auto a = by_account_.find(p.account); a != by_account_.end() && a->second == id) {
        by_account_.erase(a);
    }
    // After the Bye, which still needs the receiver list, and before the erase, which destroys it.
    drop_links(id, p);
    peers_.erase(it);
}

void Router::drop_links(ConnId id, Peer& peer) {
    // Each link is stored twice: if A is in B's nearest, B is in A's receivers. Both ends are
    // removed here, so no list names a connection that is gone. std::remove keeps the order of the
    // others, and refresh relies on nearest staying sorted.
    auto erase_from = [id](std::vector<ConnId>& v) { v.erase(std::remove(v.begin(), v.end(), id), v.end()); };
    for (ConnId s : peer.nearest) {
        if (const auto it = peers_.find(s); it != peers_.end()) erase_from(it->second.receivers);
    }
    for (ConnId r : peer.receivers) {
        if (const auto it = peers_.find(r); it != peers_.end()) erase_from(it->second.nearest);
    }
    peer.nearest.clear();
    peer.receivers.clear();
}

const Peer* Router::peer(ConnId id) const {
    const auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : &it->second;
}

void Router::forward(const Peer& from, const SharedBytes& bytes) {
    // The loop runs over the live list, so deliver must not remove a connection from the Router:
    // drop_links would change the list underneath it.
    for (ConnId r : from.receivers) {
        if (const auto it = peers_.find(r); it != peers_.end()) it->second.sink->deliver(bytes);
    }
}

void Router::on_binary(ConnId id, std::span<const std::uint8_t> bytes) {
    const auto it = peers_.find(id);
    if (it == peers_.end()) return;
    auto packet = Packet::decode(bytes);
    if (!packet) return;
    Peer& p = it->second;
    // Copies the packet as it was received, without encoding it again. One copy serves all
    // receivers, and it is made only on the paths that send or keep it.
    auto shared = [&] { return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()); };
    if (const auto* s = std::get_if<State>(&packet->body)) {
        // A connection speaks only for the sender id it registered with; packets naming another
        // are ignored, here and in the branches below.
        if (s->id != p.sender_id) return;
        constexpr double rad = std::numbers::pi / 180.0;
        p.has_position = true;
        p.lat = s->lat;
        p.lon = s->lon;
        const double cl = std::cos(s->lat * rad);
        // The position as a point on the unit sphere, worked out once here so that refresh
        // compares points without trigonometry. Latitude 0 and longitude 90 give (0, 1, 0).
        p.unit[0] = cl * std::cos(s->lon * rad);
        p.unit[1] = cl * std::sin(s->lon * rad);
        p.unit[2] = std::sin(s->lat * rad);
        if (!p.receivers.empty()) forward(p, shared());
    } else if (const auto* h = std::get_if<Hello>(&packet->body)) {
        if (h->id != p.sender_id) return;
        // Kept even when nobody is listening yet, because refresh hands it to receivers that come
        // into range later.
        p.hello = shared();
        forward(p, p.hello);
    } else if (const auto* b = std::get_if<Bye>(&packet->body)) {
        if (b->id != p.sender_id) return;
        forward(p, shared());
        // Gone until it flies again: it is introduced anew by its next Hello and position.
        p.hello.reset();
        // The next refresh then leaves this connection out, both as a source and as a receiver.
        p.has_position = false;
    } else if (const auto* hit = std::get_if<Hit>(&packet->body)) {
        if (hit->shooter != p.sender_id) return;
        const auto target = by_sender_.find(hit->target);
        // A hit goes to its target alone, whatever the distance and whether or not the two are
        // linked. An unknown target and a hit on oneself are ignored.
        if (target == by_sender_.end() || target->second == id) return;
        if (const auto t = peers_.find(target->second); t != peers_.end()) t->second.sink->deliver(shared());
    }
}

void Router::on_text(ConnId id, std::string_view text) {
    const auto it = peers_.find(id);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    // Only the beginning is compared and the text is kept unparsed, so whoever reads meta has to
    // expect malformed JSON after this prefix.
    if (text.starts_with(R"({"t":"meta",)")) {
        p.meta.assign(text);
        p.on_map = true;
    } else if (text == R"({"t":"off"})") {
        p.meta.clear();
        p.on_map = false;
    }
    // "ping" and anything else: nothing to keep.
}

void Router::refresh() {
    constexpr double deg = 180.0 / std::numbers::pi;
    candidates_.clear();
    for (auto& [id, p] : peers_) {
        // Only these connections take part; the others neither send positions to anyone nor
        // receive them.
        if (p.sim && p.has_position) {
            candidates_.push_back({p.lat, p.unit[0], p.unit[1], p.unit[2], id, p.sender_id});
        }
    }
    std::sort(candidates_.begin(), candidates_.end(),
              [](const Candidate& a, const Candidate& b) { return a.lat < b.lat; });
    // A latitude difference never exceeds the great-circle distance, so only a band of
    // latitudes needs looking at; within it the chord length orders points as the arc does.
    const double angle = options_.range_m / earth_radius_m;
    // In degrees, like the latitudes: an angle of 0.01 rad gives about 0.573. The tiny addition
    // keeps rounding from cutting off a point right at the edge.
    const double band = angle * deg + 1e-9;
    const double chord = 2 * std::sin(angle / 2);
    // Compared squared, which spares a square root for each pair.
    const double limit2 = chord * chord;

    struct Near {
        double d2;
        std::uint32_t sender_id;
        ConnId id;
    };
    std::vector<Near> found;
    std::vector<ConnId> next;
    std::vector<ConnId> added;
    for (auto& [id, p] : peers_) {
        if (!(p.sim && p.has_position)) {
            // Its receivers need no attention here, since all those lists are rebuilt at the end.
            p.nearest.clear();
            continue;
        }
        found.clear();
        // Jumps to the first candidate inside the band, which needs the sort by latitude above;
        // the loop stops at the first one beyond it.
        auto c = std::lower_bound(candidates_.begin(), candidates_.end(), p.lat - band,
                                  [](const Candidate& a, double lat) { return a.lat < lat; });
        for (; c != candidates_.end() && c->lat <= p.lat + band; ++c) {
            if (c->id == id) continue;
            const double dx = c->x - p.unit[0];
            const double dy = c->y - p.unit[1];
            const double dz = c->z - p.unit[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            if (d2 <= limit2) found.push_back({d2, c->sender_id, c->id});
        }
        // Equal distances are settled by sender id, so that the choice does not flip between
        // refreshes and set off new Hellos.
        auto closer = [](const Near& a, const Near& b) {
            return a.d2 < b.d2 || (a.d2 == b.d2 && a.sender_id < b.sender_id);
        };
        if (found.size() > options_.neighbours) {
            // Only the set of the closest matters, not their order, so a partition is enough and
            // costs less than a full sort.
            std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(options_.neighbours),
                             found.end(), closer);
            found.resize(options_.neighbours);
        }
        next.clear();
        for (const Near& n : found) next.push_back(n.id);
        // set_difference needs both ranges in the same order; nearest is already sorted, having
        // been stored from next in an earlier round.
        std::sort(next.begin(), next.end());
        added.clear();
        // What is new since the last round: with {2, 5, 9} before and {2, 7, 9} now, only 7 is
        // added.
        std::set_difference(next.begin(), next.end(), p.nearest.begin(), p.nearest.end(),
                            std::back_inserter(added));
        p.nearest.assign(next.begin(), next.end());
        for (ConnId s : added) {
            const auto sp = peers_.find(s);
            // A Hello is sent once, when the source comes into the set, ahead of the positions
            // that on_binary forwards later. A source without one is passed over; its Hello
            // reaches this receiver through on_binary when it arrives.
            if (sp != peers_.end() && sp->second.hello) p.sink->deliver(sp->second.hello);
        }
    }
    // Receivers are the nearest lists turned around. All are emptied before any is filled, because
    // the second loop writes into the lists of other connections.
    for (auto& [id, p] : peers_) p.receivers.clear();
    for (auto& [id, p] : peers_) {
        // at finds every entry, since each nearest list has just been cleared or filled from
        // candidates taken from peers_.
        for (ConnId s : p.nearest) peers_.at(s).receivers.push_back(id);
    }
}

}  // namespace corvane::relay
