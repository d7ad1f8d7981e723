// The library's own BIO over a TCP socket: every TLS session reads and
// writes its socket through it.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>

#include "result.h"
#include "transport/unique_fd.h"

namespace kavrel::transport {

// Hands the socket to the session: one BIO of the library's method serves
// both directions, owns the socket and closes it when the session frees it.
// The BIO sends with MSG_NOSIGNAL (a peer that has reset must not raise
// SIGPIPE, which an OpenSSL socket BIO's write(2) would) and reads with
// MSG_DONTWAIT; EAGAIN, EINTR and ENOTCONN become OpenSSL retries. On
// success fd is released into the session; on Invalid (allocation) fd is
// still the caller's.
Result attach_socket(SSL *ssl, UniqueFd &fd);

// The socket of a BIO made by attach_socket, or -1 for any other BIO
// (including null).
int32_t socket_bio_fd(BIO *bio);

}  // namespace kavrel::transport
