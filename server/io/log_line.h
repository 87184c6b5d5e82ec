#pragma once

// How the relay writes one log line to standard error: with its severity, and with a timestamp
// of its own unless the systemd journal takes the output (it stamps each line itself, and reads
// the severity from a "<N>" prefix, sd-daemon(3)).

#include <ctime>
#include <string>
#include <string_view>

namespace corvane::relay {

enum class Severity { error, warning, info };

// "error", "warning", "info".
std::string_view severity_name(Severity severity);

// The systemd journal reads our standard error (JOURNAL_STREAM is set).
bool journal_attached();

// "<6>text" for the journal; else "2027-01-05T04:00:00Z info: text".
std::string log_line(Severity severity, std::string_view text, bool journal, std::time_t now);

}  // namespace corvane::relay
