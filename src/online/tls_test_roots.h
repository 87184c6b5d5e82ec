#pragma once

// For tests only: the plug-in never calls this. Trusts the PEM certificates in `pem` in addition
// to the built-in roots for every connection opened afterwards; an empty text removes them.

#include <string>

namespace corvane::online {

void set_extra_roots_for_tests(std::string pem);

}  // namespace corvane::online
