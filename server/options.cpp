/*
 * Turns the command line and configuration files into one ServerOptions, and produces the help,
 * the version and the listing of settings in effect. A single constant table drives the parsing of
 * both sources and the help, so an option's flag, value name and setter are stated once.
 * parse_command_line rewrites each file as the same flag and value words a command line would
 * hold, puts them ahead of the remaining arguments and hands the lot to parse_args, where a later
 * setter call overwrites an earlier one. Checks that span several options run in parse_args after
 * every word has been applied. effective_settings keeps a list of its own, so a new option has to
 * be added there by hand.
 */
#include "options.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "base/text.h"
#include "stores/core_helpers.h"
#include "corvane/build_config.h"
#include "stores/livery_store.h"

namespace corvane::relay {
namespace {

using Setter = Status (*)(ServerOptions& o, std::string_view flag, std::string_view value);

// One option: its flag, the name of its value (empty for a switch), its help and how it is set.
struct OptionSpec {
    // The exact text that find_option compares, dashes included; configuration file names get
    // their "--" prepended before the lookup.
    std::string_view flag;
    // Whether this is empty decides if parse_args consumes the next argument and if a
    // configuration line must or must not have an "=".
    std::string_view value;
    // The defaults in parentheses are plain text. The real ones are the member initialisers of
    // ServerOptions and the limits, so a changed default has to be changed here too.
    std::string_view help;
    // A plain function pointer, so the table's lambdas cannot capture. The flag is passed along
    // for the shared helpers to name in their errors. A setter that keeps the value must copy it,
    // because the view may point into strings that parse_command_line destroys on return.
    Setter set;
};

// T is deduced from the field being set, so the same helper serves the 32-bit and the size_t
// limits. The number is written straight into that field, and zero is refused.
template <class T>
Status positive(std::string_view flag, std::string_view v, T& out) {
    if (!parse_uint(v, out) || out == 0) return fail(std::string(flag) + " needs a positive number");
    return {};
}

// Room for at least one picture of the largest size.
Status picture_bytes(std::string_view flag, std::string_view v, std::uint64_t& out) {
    // The help of the two byte limits spells out 1500000 while this check follows the constant, so
    // the two have to change together.
    if (!parse_uint(v, out) || out < max_livery_bytes) {
        return fail(std::string(flag) + " needs a number of at least " + std::to_string(max_livery_bytes));
    }
    return {};
}

// Reads whole milliseconds but stores seconds, as the limits are kept: 200 becomes 0.2. Zero is
// refused by positive().
Status milliseconds(std::string_view flag, std::string_view v, double& out) {
    std::uint32_t ms = 0;
    if (Status st = positive(flag, v, ms); !st.ok()) return st;
    // The divisor is a double on purpose: with integer division 200 ms would become 0.
    out = ms / 1000.0;
    return {};
}

// Splits at the last colon, so the colons inside an IPv6 address stay with the host: "[::1]:8443"
// gives host "::1" and port 8443. The host is stored without brackets, and effective_settings puts
// them back.
Status listen(ServerOptions& o, std::string_view, std::string_view v) {
    const std::size_t colon = v.rfind(':');
    if (colon == std::string_view::npos) return fail("--listen needs HOST:PORT");
    std::string_view host = v.substr(0, colon);
    // The size test comes first because front() and back() need a non-empty view. "[]:80" loses
    // its brackets here and is then refused below as an empty host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || !parse_uint(v.substr(colon + 1), o.port)) return fail("--listen needs HOST:PORT");
    o.host = std::string(host);
    return {};
}

// The options in the order --help lists them. "--config" is read before the others (see
// parse_command_line) and appears here for the help and to be refused inside a file.
const std::array<OptionSpec, 36> options = {{
    {"--config", "FILE", "read options from FILE first, one \"name = value\" a line (name: an option without "
                         "its \"--\"; a switch stands alone); options given on the command line win",
     [](ServerOptions&, std::string_view flag, std::string_view) -> Status {
         // Reached when parse_args is given "--config" directly. parse_command_line takes the flag
         // out beforehand, and config_file_lines refuses the name with its own message.
         return fail(std::string(flag) + " cannot be used inside a configuration file");
     }},
    {"--keys", "FILE", "the accounts, one \"KEY callsign\" a line (required; reread on SIGHUP)",
     [](ServerOptions& o, std::string_view, std::string_view v) -> Status { return o.keys_file = std::string(v), Status{}; }},
    {"--data", "DIR", "the data folder: liveries/, plugin/ (update files), ids.txt (required)",
     [](ServerOptions& o, std::string_view, std::string_view v) -> Status { return o.data_dir = std::string(v), Status{}; }},
    {"--listen", "HOST:PORT", "address to listen on, [::1]:PORT for IPv6, [::]:PORT for every address; port 0 "
                              "picks a free one (default 127.0.0.1:0)",
     listen},
    {"--tls-cert", "FILE", "PEM certificate chain; with --tls-key every connection is TLS 1.2 or 1.3 "
                           "(reread on SIGHUP)",
     [](ServerOptions& o, std::string_view, std::string_view v) -> Status { return o.tls_cert = std::string(v), Status{}; }},
    {"--tls-key", "FILE", "PEM private key of that certificate (reread on SIGHUP)",
     [](ServerOptions& o, std::string_view, std::string_view v) -> Status { return o.tls_key = std::string(v), Status{}; }},
    {"--max-message", "BYTES", "largest WebSocket message a client may send (65536)",
     [](ServerOptions& o, std::string_view f, std::string_view v) { return positive(f, v, o.limits.max_message); }},
    {"--max-rate", "N", "messages a second per connection, pings included; ten times as many in one second "
                        "closes it (100)",
     [](ServerOptions& o, std::string_view f, std::string_view v) { return positive(f, v, o.limits.max_rate); }},
    {"--max-connections", "N", "relay connections in all; beyond it upgrades get 503 (2000)",
     [](ServerOptions& o, std::string_view f, std::string_view v) { return positive(f, v, o.limits.max_connections); }},
    {"--max-http", "N", "other open TCP connections; beyond it the oldest gives way (256)",
     [](ServerOptions& o, std::string_view f, std::string_view v) { return positive(f, v, o.limits.max_http); }},
    {"--max-http-per-address", "N", "of those, from one client address or IPv6 /64 (16)",
     [](ServerOptions& o, std::string_view f, std::string_view v) {
         return positive(f, v, o.limits.max_http_per_address);
     }},
    {"--max-map-pages", "N", "map pages open at once, each with its live feed; beyond it 503 (500)",
     [](ServerOptions& o, std::string_view f, std::string_view v) { return positive(f, v, o.limits.max_map_pages); }},
    {"--max-map-pages-per-address", "N", "of those, from one client address or IPv6 /64; beyond it 429 (8)",
     [](ServerOptions& o, std::string_view f, std::string_view v) {
         return positive(f, v, o.limits.max_map_pages_per_address);
     }},
    {"--request-ms", "MS", "time for a whole HTTP request and its answer (30000)",
     [](ServerOptions& o, std::string_view f, std::string_view v) { return milliseconds(f, v, o.limits.http_request_s); }},
    {"--keepalive-ms", "MS", "how long a kept-alive connection may wait for its next request (5000)",
     [](ServerOptions& o, std::string_view f, std::string_view v) {
         return milliseconds(f, v, o.limits.http_keepalive_s);
     }},
    {"--queue-messages", "N", "messages waiting to be sent to one connection; a reader further behind is "
                              "dropped (256)",
     [](ServerOptions& o, std::string_view f, std::string_view v) { return positive(f, v, o.limits.queue_messages); }},
    {"--queue-bytes", "BYTES", "the same limit in bytes (1048576)",
     [](ServerOptions& o, std::string_view f, std::string_view v) { return positive(f, v, o.limits.queue_bytes); }},
    {"--refresh-ms", "MS", "how often each pilot's nearest set is recomputed (200)",
     [](ServerOptions& o, std::string_view f, std::string_view v) { return milliseconds(f, v, o.limits.refresh_s); }},
    {"--write-delay-us", "US", "how long a packet may wait for others to leave with it in one write, up to "
                               "100000 (0: at the end of the loop turn)",
     [](ServerOptions& o, std::string_view, std::string_view v) -> Status {
         std::uint32_t us = 0;
         // Parsed without positive(), since 0 is a valid setting here: packets leave at the end of
         // the loop turn.
         if (!parse_uint(v, us) || us > max_write_delay_us) {
             return fail("--write-delay-us needs a number from 0 to " + std::to_string(max_write_delay_us));
         }
         // Stored in seconds: 250 becomes 0.00025, and effective_settings rounds it back to 250.
         o.limits.write_delay_s = us / 1e6;
         return {};
     }},
    {"--threads", "N", "I/O threads, up to 256 (one for each processor the relay may use)",
     [](ServerOptions& o, std::string_view f, std::string_view v) -> Status {
         // Zero is refused, which keeps 0 in o.threads free to mean "not given" for threads_to_use
         // and effective_settings. The upper bound is looked at after a successful parse, so a
         // malformed number gets the error of positive().
         Status st = positive(f, v, o.threads);
         if (st.ok() && o.threads > max_threads) st = fail("--threads needs a number up to " + std::to_string(max_threads));
         return st;
     }},
    {"--no-send-ring", "", "send each write with a send() of its own, even where io_uring is there",
     [](ServerOptions& o, std::string_view, std::string_view) -> Status { return o.send_ring = false, Status{}; }},
    {"--redis", "HOST:PORT", "share pilots with other relay nodes through this Redis 7, or through a Redis "
                             "Cluster: several HOST:PORT separated by commas, any of which it is reached from (none)",
     [](ServerOptions& o, std::string_view, std::string_view v) -> Status { return o.redis = std::string(v), Status{}; }},
    {"--redis-user", "NAME", "the Redis user to log in as (AUTH; only in a configuration file) (the default user)",
     [](ServerOptions& o, std::string_view, std::string_view v) -> Status { return o.redis_user = std::string(v), Status{}; }},
    {"--redis-password", "TEXT", "the Redis password (AUTH; only in a configuration file, which only the relay "
                                 "should read) (none)",
     [](ServerOptions& o, std::string_view, std::string_view v) -> Status {
         return o.redis_password = std::string(v), Status{};
     }},
    {"--map-rate", "N", "/api/map requests a second per client address or IPv6 /64, in bursts of up to two "
                        "seconds' worth; beyond it 429 (10)",
     [](ServerOptions& o, std::string_view f, std::string_view v) { return positive(f, v, o.limits.map_rate); }},
    {"--livery-account-pictures", "N", "livery pictures one account keeps; its oldest give way to its new ones (32)",
     [](ServerOptions& o, std::string_view f, std::string_view v) {
         return positive(f, v, o.limits.livery.account_pictures);
     }},
    {"--livery-account-bytes", "BYTES", "their bytes, at least 1500000 (16777216)",
     [](ServerOptions& o, std::string_view f, std::string_view v) {
         return picture_bytes(f, v, o.limits.livery.account_bytes);
     }},
    {"--livery-total-pictures", "N", "livery pictures in all (20000)",
     [](ServerOptions& o, std::string_view f, std::string_view v) {
         return positive(f, v, o.limits.livery.total_pictures);
     }},
    {"--livery-total-bytes", "BYTES", "their bytes in all, at least 1500000 (2147483648)",
     [](ServerOptions& o, std::string_view f, std::string_view v) {
         return picture_bytes(f, v, o.limits.livery.total_bytes);
     }},
    {"--livery-min-free-bytes", "BYTES", "free space the livery store leaves on the data folder's disk; 0: none "
                                         "(1073741824)",
     [](ServerOptions& o, std::string_view f, std::string_view v) -> Status {
         // Zero passes on purpose: it means no space is held back.
         if (!parse_uint(v, o.limits.livery.min_free_bytes)) return fail(std::string(f) + " needs a number");
         return {};
     }},
    {"--livery-new-per-hour", "N", "new livery pictures one account may store an hour (20)",
     [](ServerOptions& o, std::string_view f, std::string_view v) {
         return positive(f, v, o.limits.livery.new_per_hour);
     }},
    {"--drain-ms", "MS", "after SIGTERM or SIGINT, serve this long with /healthz answering 503 before "
                         "stopping, up to 600000 (0)",
     [](ServerOptions& o, std::string_view, std::string_view v) -> Status {
         std::uint32_t ms = 0;
         // Zero passes as well and is the default, a stop without a drain period.
         if (!parse_uint(v, ms) || ms > max_drain_ms) {
             return fail("--drain-ms needs a number from 0 to " + std::to_string(max_drain_ms));
         }
         o.drain_s = ms / 1000.0;
         return {};
     }},
    {"--quiet", "", "no log lines on standard error",
     [](ServerOptions& o, std::string_view, std::string_view) -> Status { return o.quiet = true, Status{}; }},
    {"--check-config", "", "check the options and the files they name, print the settings in effect and exit: "
                           "0 when the relay would start with them, 1 when not",
     [](ServerOptions& o, std::string_view, std::string_view) -> Status {
         // The actions have a rank that does not depend on their order on the command line: help
         // beats version, version beats check, check beats serve. Here check replaces nothing but
         // serve, so "--version --check-config" still gives the version.
         if (o.action == ServerOptions::Action::serve) o.action = ServerOptions::Action::check;
         return {};
     }},
    {"--help", "", "this text",
     [](ServerOptions& o, std::string_view, std::string_view) -> Status { return o.action = ServerOptions::Action::help, Status{}; }},
    {"--version", "", "the version",
     [](ServerOptions& o, std::string_view, std::string_view) -> Status {
         // Replaces serve and check but yields to help, so "--help --version" and "--version
         // --help" both end as help.
         if (o.action != ServerOptions::Action::help) o.action = ServerOptions::Action::version;
         return {};
     }},
}};

// Matches the whole flag, with no abbreviations and no "--flag=value" form; null when nothing
// matches. The pointer is into the constant table and stays valid. The array's stated size has to
// equal its number of entries: a larger one would add entries with an empty flag and a null
// setter, which an empty argument would then match.
const OptionSpec* find_option(std::string_view flag) {
    for (const OptionSpec& spec : options) {
        if (spec.flag == flag) return &spec;
    }
    return nullptr;
}

// A value as an error may show it: never the Redis password.
std::string shown_value(const ConfigLine& entry) {
    if (entry.flag == "--redis-password") return "...";
    // Cut to 200 bytes, so an overlong line in the file cannot swamp the error message. The
    // setters' own errors name the flag and not the value, which leaves this as the place where a
    // value enters the message.
    return printable_text(std::string_view(entry.value).substr(0, 200));
}

}  // namespace

// Built from the table, so a new entry shows up without a change here. Help text starts at column
// 28, or two spaces after a flag that reaches further: "--max-map-pages-per-address N" ends at 31,
// so its text begins at 33.
std::string usage() {
    std::string out =
        "usage: corvane-relay --keys FILE --data DIR [options]\n"
        "       corvane-relay --config FILE [options]\n\n"
        "The relay server of XP Corvane: the traffic relay (/api/traffic), the livery store (/api/livery),\n"
        "the update files (/plugin/NAME), the map listing (/api/map), /healthz and /metrics.\n\n"
        "Options:\n";
    constexpr std::size_t indent = 28, width = 100;
    for (const OptionSpec& spec : options) {
        std::string line = "  " + std::string(spec.flag);
        if (!spec.value.empty()) line += " " + std::string(spec.value);
        line.resize(std::max<std::size_t>(line.size() + 2, indent), ' ');
        // The help, wrapped at word boundaries under its own column.
        std::string_view help = spec.help;
        while (!help.empty()) {
            std::size_t take = help.size();
            if (line.size() + take > width) {
                take = help.rfind(' ', width - line.size());
                // No usable space means the next word is wider than the room left. It is then put
                // out whole, up to the first space after it, and the line runs over the width
                // instead of splitting the word.
                if (take == std::string_view::npos || take == 0) take = help.find(' ');
                if (take == std::string_view::npos) take = help.size();
            }
            out += line + std::string(help.substr(0, take)) + "\n";
            // The rest begins with the space it was broken at; trimming drops it so that the next
            // line starts under the column.
            help = trim(help.substr(take));
            line = std::string(indent, ' ');
        }
    }
    // "-h" is not in the table, since parse_args turns it into "--help" before the lookup, so its
    // line is written by hand.
    out += "  -h                        the same as --help\n\n"
           "Signals: SIGHUP rereads the keys file and the TLS certificate and key (a file that does not\n"
           "read keeps what was loaded before); SIGTERM and SIGINT stop the server.\n";
    return out;
}

std::string version_text() { return std::string("corvane-relay ") + corvane::version; }

// Applies the arguments from left to right onto a default ServerOptions, so the last of a repeated
// option wins, and stops at the first error. parse_command_line depends on that order to let the
// command line override the file.
Result<ServerOptions> parse_args(std::span<const std::string_view> args) {
    ServerOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view flag = args[i] == "-h" ? std::string_view("--help") : args[i];
        const OptionSpec* spec = find_option(flag);
        if (spec == nullptr) return fail("unknown option " + std::string(flag) + "\n" + usage());
        std::string_view value;
        if (!spec->value.empty()) {
            if (i + 1 >= args.size()) return fail(std::string(flag) + " needs a value");
            // The next argument is taken as it stands, even when it begins with dashes: "--keys
            // --data" reads "--data" as the file name. Values from a configuration file therefore
            // pass through unchanged, whatever they look like.
            value = args[++i];
        }
        if (Status st = spec->set(o, flag, value); !st.ok()) return fail(st.error());
    }
    // Help and version need no keys or data, so they leave before the checks below. Check goes on
    // through them, because it has to fail where serving would. The test stands after the loop, so
    // an unknown option or bad value is still reported alongside "--help".
    if (o.action == ServerOptions::Action::help || o.action == ServerOptions::Action::version) return o;
    if (o.keys_file.empty() || o.data_dir.empty()) return fail("--keys and --data are required\n" + usage());
    // True when exactly one of the two is empty. plain_beyond_loopback relies on this and looks at
    // the certificate alone.
    if (o.tls_cert.empty() != o.tls_key.empty()) return fail("--tls-cert and --tls-key go together");
    return o;
}

// Checks names and whether a value is present, but not the values themselves; parse_command_line
// tries those with the setters. Stops at the first bad line.
Result<std::vector<ConfigLine>> config_file_lines(std::string_view text) {
    std::vector<ConfigLine> out;
    std::size_t line_no = 0;
    while (!text.empty()) {
        std::string_view line = take_line(text);
        // Counted before blank and comment lines are skipped, so the number matches what an editor
        // shows.
        ++line_no;
        // "listen = 127.0.0.1:8443  # loopback": the comment is not part of the value.
        for (std::size_t hash = line.find('#'); hash != std::string_view::npos; hash = line.find('#', hash + 1)) {
            // A "#" inside a word belongs to the value: "redis-password = a#b # note" gives "a#b".
            // The loop goes on to the next "#" until one stands at the start or after a space or
            // tab.
            if (hash == 0 || line[hash - 1] == ' ' || line[hash - 1] == '\t') {
                line = line.substr(0, hash);
                break;
            }
        }
        line = trim(line);
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(line_no) + ": ";
        // The first "=" separates, so later ones stay in the value: "redis-password = a=b" gives
        // "a=b". Without any, eq is npos and the substr below yields the whole line as the name,
        // which is how a switch is written.
        const std::size_t eq = line.find('=');
        const std::string_view name = trim(line.substr(0, eq));
        const std::string flag = "--" + std::string(name);
        // A line such as "= x" has an empty name and is refused here without a lookup.
        const OptionSpec* spec = name.empty() ? nullptr : find_option(flag);
        if (spec == nullptr || spec->flag == "--config") {
            return fail(where + "no option named '" + printable_text(name) + "'");
        }
        ConfigLine entry{line_no, flag, {}};
        if (spec->value.empty()) {
            // The substr drops the "--" so that the message shows the name as the file has it.
            if (eq != std::string_view::npos) return fail(where + flag.substr(2) + " takes no value");
        } else {
            // The npos test must come first: npos + 1 wraps to 0, and the whole line would be
            // taken for the value. "name =" with nothing behind it is refused too, so an empty
            // value in a ConfigLine means a switch.
            if (eq == std::string_view::npos || trim(line.substr(eq + 1)).empty()) {
                return fail(where + flag.substr(2) + " needs a value");
            }
            entry.value = std::string(trim(line.substr(eq + 1)));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

bool loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8, written as a dotted address.
    return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The certificate stands for the pair, since parse_args refuses one without the other.
bool plain_beyond_loopback(const ServerOptions& o) { return o.tls_cert.empty() && !loopback_host(o.host); }

std::size_t threads_to_use(const ServerOptions& o) {
    if (o.threads != 0) return o.threads;
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
    std::size_t usable = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Pid 0 asks for the calling thread's mask, so a caller already pinned to one core would get
    // 1. On a 64-processor machine with a mask of four, the result is 4. If the call fails, the
    // hardware count above stands.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) usable = static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
#endif
    // The cap matters for the automatic count; a number given with --threads was held to the same
    // limit when parsed.
    return std::min(usable, max_threads);
}

// The thread count comes from the caller, because o.threads is 0 when none was asked for. Lines
// that config_file_lines could not read back, or should not, are written as "#" comments.
std::string effective_settings(const ServerOptions& o, std::size_t threads_in_use) {
    std::string out;
    const auto line = [&out](std::string_view name, const std::string& value) {
        out += std::string(name) + " = " + value + "\n";
    };
    const auto path = [&](std::string_view name, const std::filesystem::path& value) {
        if (value.empty()) {
            // A comment instead of "tls-cert = ", which config_file_lines would refuse for its
            // missing value.
            out += "# " + std::string(name) + ": none\n";
        } else {
            line(name, printable_text(value.string()));
        }
    };
    const auto number = [&](std::string_view name, auto value) { line(name, std::to_string(value)); };
    const auto ms = [&](std::string_view name, double seconds) {
        // Rounded, not truncated: seconds times 1000 can land just below the whole number, and a
        // plain cast would then show one millisecond too few.
        number(name, static_cast<std::uint64_t>(std::llround(seconds * 1000.0)));
    };
    // listen stores the host without brackets, so a colon in it marks an IPv6 address. Host "::1"
    // with port 8443 is written as "[::1]:8443", the form listen reads.
    const bool v6 = o.host.find(':') != std::string::npos;
    line("listen", (v6 ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port));
    path("keys", o.keys_file);
    path("data", o.data_dir);
    path("tls-cert", o.tls_cert);
    path("tls-key", o.tls_key);
    // flood_factor and map_feed_s have no option that sets them and so are not listed.
    const Limits& l = o.limits;
    number("max-message", l.max_message);
    number("max-rate", l.max_rate);
    number("max-connections", l.max_connections);
    number("max-http", l.max_http);
    number("max-http-per-address", l.max_http_per_address);
    number("max-map-pages", l.max_map_pages);
    number("max-map-pages-per-address", l.max_map_pages_per_address);
    ms("request-ms", l.http_request_s);
    ms("keepalive-ms", l.http_keepalive_s);
    number("queue-messages", l.queue_messages);
    number("queue-bytes", l.queue_bytes);
    ms("refresh-ms", l.refresh_s);
    number("write-delay-us", static_cast<std::uint64_t>(std::llround(l.write_delay_s * 1e6)));
    // An automatic count is shown behind a "#", as in "# one a usable core: threads = 8", so a
    // file made from this output keeps choosing the count on the machine it runs on.
    out += (o.threads != 0 ? "" : "# one a usable core: ") + std::string("threads = ") + std::to_string(threads_in_use) +
           "\n";
    // Switches appear when they differ from the default and are otherwise left out, since a
    // configuration file has no form for turning one off.
    if (!o.send_ring) out += "no-send-ring\n";
    if (o.redis.empty()) {
        out += "# redis: none\n";
    } else {
        line("redis", printable_text(o.redis));
        if (!o.redis_user.empty()) line("redis-user", printable_text(o.redis_user));
        // Written as a comment so that "(set)" is not read back as the password itself.
        if (!o.redis_password.empty()) out += "# redis-password: (set)\n";
    }
    number("map-rate", l.map_rate);
    number("livery-account-pictures", l.livery.account_pictures);
    number("livery-account-bytes", l.livery.account_bytes);
    number("livery-total-pictures", l.livery.total_pictures);
    number("livery-total-bytes", l.livery.total_bytes);
    number("livery-min-free-bytes", l.livery.min_free_bytes);
    number("livery-new-per-hour", l.livery.new_per_hour);
    ms("drain-ms", o.drain_s);
    if (o.quiet) out += "quiet\n";
    return out;
}

// The words of every named file go first, in the order the files are given, and the other
// arguments follow, wherever "--config" stood among them. With "max-rate = 50" in the file and
// "--max-rate 80" as arguments, the result is 80. A switch such as "quiet" set in a file stays on,
// as no option undoes it.
Result<ServerOptions> parse_command_line(std::span<const std::string_view> args) {
    std::vector<std::string> from_file;
    std::vector<std::string_view> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Every user of the machine can read a command line.
        if (args[i] == "--redis-user" || args[i] == "--redis-password") {
            return fail(std::string(args[i]) + " can only be set in a configuration file (--config)");
        }
        if (args[i] != "--config") {
            rest.push_back(args[i]);
            continue;
        }
        if (i + 1 >= args.size()) return fail("--config needs a value");
        const std::string path(args[++i]);
        std::ifstream in(path, std::ios::binary);
        if (!in) return fail("cannot read the configuration file " + path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return fail("cannot read the configuration file " + path);
        auto parsed = config_file_lines(text);
        // The error already starts with "line N: ", so the path in front is all it needs.
        if (!parsed.ok()) return fail(path + " " + parsed.error());
        for (const ConfigLine& entry : *parsed) {
            // Each value is tried where it stands, so a bad one is reported with its line.
            ServerOptions scratch;
            // find_option cannot return null here, because config_file_lines let through nothing
            // but names in the table. The setter runs on fresh options for each entry, so this
            // judges one value alone; rules between options wait for parse_args.
            if (Status st = find_option(entry.flag)->set(scratch, entry.flag, entry.value); !st.ok()) {
                return fail(path + " line " + std::to_string(entry.line) + ": " + st.error() + ", not '" +
                            shown_value(entry) + "'");
            }
            from_file.push_back(entry.flag);
            // An empty value means a switch. Pushing the empty word would make parse_args look it
            // up as an option and fail.
            if (!entry.value.empty()) from_file.push_back(entry.value);
        }
    }
    // The views are taken once from_file is complete: a later push_back could move its strings and
    // leave the views dangling. They need to last through parse_args and no longer, since its
    // setters copy what they keep.
    std::vector<std::string_view> all(from_file.begin(), from_file.end());
    all.insert(all.end(), rest.begin(), rest.end());
    return parse_args(all);
}

}  // namespace corvane::relay
