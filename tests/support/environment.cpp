#include "environment.h"

#include <cstdlib>

namespace corvane::testing {
namespace {

void set_variable(const std::string& name, const char* value) {
#if defined(_WIN32)
    // The C library's copy of the environment, which getenv reads, and the process's own.
    _putenv_s(name.c_str(), value ? value : "");
#else
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
#endif
}

}  // namespace

EnvironmentGuard::EnvironmentGuard(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set_variable(name_, value);
}

EnvironmentGuard::~EnvironmentGuard() { set_variable(name_, old_ ? old_->c_str() : nullptr); }

const char* profile_variable() {
#if defined(_WIN32)
    return "APPDATA";
#else
    return "HOME";
#endif
}

}  // namespace corvane::testing
