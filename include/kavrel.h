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
 * SIGPIPE.
 *
 * The first time a TLS connection of the process completes its handshake,
 * the library sets SIGPIPE to ignored if its disposition is still the
 * default (SIG_DFL). It looks only that once per process: a handler or
 * ignore the application installs, before or after, stays as it is, and a
 * process that never completes a TLS handshake keeps its disposition. The
 * library's writes to sockets never raise SIGPIPE, over RTMP or RTMPS.
 */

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

/* Reserved: reads nothing passed to it and always returns -1. No object of
 * the library hands out its socket through it. */
KAVREL_EXPORT int kavrel_conn_get_fd(const void *conn) KAVREL_NOEXCEPT;

/*
 * Media frames.
 *
 * kavrel_frame_info describes one media frame: 56 bytes, 8-byte aligned, in
 * the host's (little-endian) byte order. Frame kinds: 0 audio, 1 video, 2 and
 * 3 data (both travel as data messages). An application that sends a frame
 * fills only kind, timestamp, size and data; the library reads nothing else.
 * A record the library hands out has every field filled: codec fields it
 * could not read from the frame keep their defaults (0, video_codec 1,
 * track_id 0xFF), and data points to bytes that are valid only during the
 * call that hands the record out.
 *
 * Audio codec numbers: 0 PCM, 1 ADPCM, 2 MP3, 3 PCM little-endian,
 * 4 Nellymoser 16 kHz, 5 Nellymoser 8 kHz, 6 Nellymoser, 7 G.711 A-law,
 * 8 G.711 mu-law, 10 AAC (also given for AC-3, E-AC-3 and FLAC), 11 Speex,
 * 14 Opus. Video codec numbers are the FLV codec ids 2..7 (7 AVC) and
 * 12 HEVC, 13 AV1, 14 VP9; 1 stands for any other or unknown codec.
 */
typedef struct kavrel_frame_info {
  uint32_t kind;            /* 0 audio, 1 video, 2 or 3 data */
  uint32_t timestamp;       /* message timestamp, milliseconds */
  int32_t composition_time; /* composition offset, ms (signed 24-bit on the wire), else 0 */
  uint32_t size;            /* bytes at data */
  const uint8_t *data;      /* the frame, tag header included; a track's body for one
                               track of a multitrack message */
  uint32_t audio_codec;     /* audio codec number (above) */
  uint32_t audio_rate;      /* legacy sound-rate code 0..3: 5.5, 11, 22, 44 kHz */
  uint8_t audio_stereo;     /* 1 stereo, 0 mono */
  uint8_t audio_bits;       /* 8 or 16 for legacy audio, 0 otherwise */
  char audio_fourcc[5];     /* FourCC of an extended audio tag and a NUL; all zero otherwise */
  /* one byte of padding */
  uint32_t video_codec;     /* video codec number (above) */
  char video_fourcc[5];     /* FourCC of an extended video tag and a NUL; all zero otherwise */
  uint8_t video_frame_type; /* video frame type (1 keyframe, 2 inter, 5 command, ...) */
  uint8_t is_metadata;      /* 1 for metadata and decoder-configuration frames */
  uint8_t track_id;         /* multitrack track id; 0xFF for a frame that is not one track */
  /* four bytes of padding */
} kavrel_frame_info;

/*
 * Server.
 *
 * A relay server: publishers and players connect over RTMP (or RTMPS), and
 * the audio, video and onMetaData messages of each published stream (named
 * by the connect command's app and the stream name of publish/play) reach
 * the players of that stream.
 *
 * The server does its work only inside kavrel_server_poll; it starts no
 * thread and never blocks on a socket. An application creates a server,
 * calls kavrel_server_listen once per address, then calls
 * kavrel_server_poll in a loop:
 *
 *     kavrel_server *s = kavrel_server_create(&config);
 *     kavrel_server_listen(s, "127.0.0.1:1935");
 *     while (running) kavrel_server_poll(s, 10);
 *     kavrel_server_destroy(s);
 *
 * Each poll serves every connection once (reads, handshakes, commands,
 * relaying, sends), advances the TLS handshakes in flight, accepts and
 * admits new connections, then sleeps for its timeout. A server object is
 * used by one thread at a time; the library takes no lock for the caller.
 *
 * Every connection's log lines go to standard error and begin with
 * "RTMP conn <id> [<peer address>]"; ids start at 1 and are never reused
 * by one server, not even across kavrel_server_stop.
 */

/* An opaque server object, owned by the caller from kavrel_server_create
 * until kavrel_server_destroy. */
typedef struct kavrel_server kavrel_server;

/*
 * Server configuration: 56 bytes, 8-byte aligned, in the host's byte order.
 * kavrel_server_create copies it; the library keeps no pointer into it and
 * reads the two paths only during that call. Fields marked reserved are
 * not read; set them to 0.
 */
typedef struct kavrel_server_config {
  /* Limit on established connections plus TLS handshakes in flight: 0 gives
   * 256, a negative value sets no limit. A connection beyond the limit is not
   * accepted and waits in the listen backlog. */
  int32_t max_connections;
  /* Outgoing chunk size of each connection: 0 or negative gives 128, other
   * values are clamped to 128..65536. */
  int32_t chunk_size;
  /* Non-zero: every listener speaks RTMPS, with the certificate chain and
   * key below. 0: plain RTMP, and the paths are not read (they may be null). */
  int32_t tls;
  int32_t reserved0;
  /* PEM certificate chain (server certificate first) and PEM private key,
   * unencrypted; read only when tls is non-zero. */
  const char *cert_file;
  const char *key_file;
  int32_t reserved1[3];
  /* TLS handshakes in flight allowed per peer IP address: 0 or negative
   * gives 4. A handshake beyond it is closed at once. Each handshake in
   * flight must finish within 10 seconds of its accept. */
  int32_t max_pending_tls_per_ip;
  /* Established connections allowed per peer IP address: 0 or negative
   * gives 4. A connection beyond it is closed without a reply. */
  int32_t max_conns_per_ip;
  int32_t reserved2;
} kavrel_server_config;

/* Creates a server with a copy of *config; no socket is opened yet.
 * Returns null when config is null, or with tls on when a path is null,
 * empty or not UTF-8, or the certificate chain or key cannot be loaded or do
 * not match. The object is freed with kavrel_server_destroy. */
KAVREL_EXPORT kavrel_server *kavrel_server_create(const kavrel_server_config *config)
    KAVREL_NOEXCEPT;

/* Binds one more listener. address is "host:port" or "host" (port 1935),
 * an IPv6 host in brackets ("[::1]:1935"; a bare "::1" means port 1935); an
 * empty host (or "" or ":1936") listens on every IPv4 interface. A host name
 * is resolved on the caller's thread (a blocking lookup). All listeners of
 * one server speak RTMPS when its configuration turned tls on, else RTMP.
 *   KAVREL_OK:          listening; the server polls from now on.
 *   KAVREL_ERR_INVALID: server or address null, address not UTF-8, a '['
 *                       without ']' or anything but ":port" after ']'.
 *   KAVREL_ERR_IO:      the port is not a decimal number up to 65535, the
 *                       host does not resolve, or no address could be bound
 *                       (in use, no permission).
 * A failed listen leaves the server's listeners as they were. */
KAVREL_EXPORT int kavrel_server_listen(kavrel_server *server, const char *address)
    KAVREL_NOEXCEPT;

/* Serves once (see above), then sleeps timeout_ms milliseconds when it is
 * above 0.
 *   KAVREL_OK:          served.
 *   KAVREL_ERR_INVALID: server null, or not listening (no successful listen
 *                       yet, or none since kavrel_server_stop); returns at
 *                       once without sleeping.
 * Failures of single connections are not reported here: the connection is
 * closed and its close line logged. */
KAVREL_EXPORT int kavrel_server_poll(kavrel_server *server, int timeout_ms) KAVREL_NOEXCEPT;

/* Closes every connection, TLS handshake in flight and listener at once,
 * sending nothing and writing no log line, and empties the stream caches.
 * The configuration stays: kavrel_server_listen may be called again.
 * A null server is ignored. */
KAVREL_EXPORT void kavrel_server_stop(kavrel_server *server) KAVREL_NOEXCEPT;

/* Closes everything as kavrel_server_stop does and frees the server; the
 * pointer is invalid afterwards. A null server is ignored. */
KAVREL_EXPORT void kavrel_server_destroy(kavrel_server *server) KAVREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_H */
