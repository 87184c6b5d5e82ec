#pragma once

// An environment variable set (or removed) for a test's duration.

#include <optional>
#include <string>

namespace corvane::testing {

// Sets `name` to `value`, or removes it when `value` is null, and puts the old value back when
// the object goes. On Windows an empty value removes the variable too.
class EnvironmentGuard {
public:
    EnvironmentGuard(std::string name, const char* value);
    ~EnvironmentGuard();
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// The variable that names the folder a user's settings live under: APPDATA on Windows, HOME
// elsewhere.
const char* profile_variable();

}  // namespace corvane::testing
