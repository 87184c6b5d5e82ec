/*
 * Builds one log line, either with a level prefix for the journal or with a UTC timestamp and the
 * severity's name.
 */
#include "io/log_line.h"

#include <cstdlib>

namespace corvane::relay {

std::string_view severity_name(Severity severity) {
    switch (severity) {
        case Severity::error: return "error";
        case Severity::warning: return "warning";
        // Leaves the switch, so a value outside the enum also reads as "info".
        case Severity::info: break;
    }
    return "info";
}

bool journal_attached() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    // Set but empty counts as not attached.
    return stream != nullptr && *stream != '\0';
}

std::string log_line(Severity severity, std::string_view text, bool journal, std::time_t now) {
    if (journal) {
        // syslog's levels: 3 error, 4 warning, 6 informational.
        const char level = severity == Severity::error ? '3' : severity == Severity::warning ? '4' : '6';
        return std::string("<") + level + ">" + std::string(text);
    }
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The stamp takes 20 characters and a terminator for a four-digit year.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(stamp) + " " + std::string(severity_name(severity)) + ": " + std::string(text);
}

}  // namespace corvane::relay
