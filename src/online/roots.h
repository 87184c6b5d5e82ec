#pragma once

// The built-in set of public root authorities (generated into roots_data.cpp by scripts/gen_roots.py).

#include <cstddef>
#include <span>

namespace corvane::online {

struct RootCert {
    const unsigned char* der;
    std::size_t size;
};

std::span<const RootCert> builtin_roots();

}  // namespace corvane::online
