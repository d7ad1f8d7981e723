/* kavrel: RTMP and RTMPS (with Enhanced RTMP) server and client, C interface. */
#ifndef KAVREL_H
#define KAVREL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KAVREL_BUILDING_LIBRARY)
#define KAVREL_EXPORT __attribute__((visibility("default")))
#else
#define KAVREL_EXPORT
#endif

/* Exported functions never unwind; C++ callers may rely on that. */
#ifdef __cplusplus
#define KAVREL_NOEXCEPT noexcept
#else
#define KAVREL_NOEXCEPT
#endif

/*
 * Result codes.
 *
 * Every function below that returns an int result gives KAVREL_OK on
 * success and one of the negative codes on failure. KAVREL_ERR_INVALID
 * stands for a bad argument or state (a null pointer, a text that is not
 * UTF-8, a malformed address, a value out of range) and for an exhausted
 * internal limit or a failed set-up step; kavrel_error_string gives it, like
 * every value outside 0..-8, the text "Internal error".
 *
 * Text arguments are NUL-terminated and must be valid UTF-8. The library reads
 * them only during the call. No function reports a failure by unwinding: a
 * broken internal invariant or an allocation the system cannot satisfy ends
 * the process.
 */
#define KAVREL_OK 0
#define KAVREL_ERR_IO (-1)          /* byte stream ended, socket/TLS I/O failed */
#define KAVREL_ERR_TIMEOUT (-2)     /* a deadline passed */
#define KAVREL_ERR_PROTOCOL (-3)    /* peer broke the conversation, wrong state */
#define KAVREL_ERR_HANDSHAKE (-4)   /* RTMP or TLS handshake failed */
#define KAVREL_ERR_CHUNK (-5)       /* malformed chunk, chunk-stream limit */
#define KAVREL_ERR_AMF (-6)         /* malformed AMF0 value or command */
#define KAVREL_ERR_UNSUPPORTED (-7) /* well-formed but unsupported value */
#define KAVREL_ERR_AUTH (-8)        /* refused by the peer or by policy */
#define KAVREL_ERR_INVALID (-9)     /* bad argument or state, internal limit */

/*
 * Library frame. These need no object, keep no state and may be called from
 * any thread at any time.
 */

/* Static text of a result code ("OK", "I/O error", ...); "Internal error" for
 * every code outside 0..-8. The pointer lives as long as the process; never
 * free it. */
KAVREL_EXPORT const char *kavrel_error_string(int code) KAVREL_NOEXCEPT;

/* Version of this build: 0, 16, 1 and "0.16.1" (static text). */
KAVREL_EXPORT int kavrel_version_major(void) KAVREL_NOEXCEPT;
KAVREL_EXPORT int kavrel_version_minor(void) KAVREL_NOEXCEPT;
KAVREL_EXPORT int kavrel_version_patch(void) KAVREL_NOEXCEPT;
KAVREL_EXPORT const char *kavrel_version_string(void) KAVREL_NOEXCEPT;

/* 1: RTMPS (TLS) is available in this build. */
KAVREL_EXPORT int kavrel_tls_supported(void) KAVREL_NOEXCEPT;

/* Placeholder of the interface: reads nothing passed to it and returns -1.
 * No object of the library hands out its socket through it. */
KAVREL_EXPORT int kavrel_conn_get_fd(const void *conn) KAVREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_H */
