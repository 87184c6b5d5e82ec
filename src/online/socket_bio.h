#pragma once

#include <openssl/bio.h>

namespace corvane::online {

// An OpenSSL BIO over the socket `fd` (not owned: the caller closes it after the BIO is freed).
// It sends without raising SIGPIPE (the simulator's process may not ignore it) and tells OpenSSL
// about an end of stream so that a missing close alert is seen. Null if OpenSSL is out of memory.
BIO* new_socket_bio(int fd);

}  // namespace corvane::online
