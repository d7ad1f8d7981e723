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
 * by one server, not even across kavrel_server_stop. A connection's close
 * line names its reason: WARN when the peer broke the protocol or met one
 * of the limits below other than the last one's 10-second rules (a message
 * too long, a budget passed, a set-up too slow, a congested player), INFO
 * when the connection failed (the peer left before creating a stream, a
 * socket error, a send that failed, an unanswered ping, a socket that took
 * nothing for 10 s); the orderly end of a peer that leaves after creating a
 * stream is a DEBUG line, which is not written.
 */

/*
 * Limits a peer can meet. Three are kavrel_server_config fields
 * (max_conns_per_ip, max_pending_tls_per_ip, max_connections), shown at
 * their defaults; the rest are fixed.
 *
 *   - 4 connections per peer address (max_conns_per_ip): a fifth is closed
 *     at once without a reply. 4 TLS handshakes in flight per address
 *     (max_pending_tls_per_ip), each to finish within 10 s of its accept.
 *     Every such refusal gets a WARN line with the peer's address and the
 *     limit, at most one a second per limit; the next line for that limit
 *     gives the count of those not shown.
 *   - 256 connections and TLS handshakes in flight in all (max_connections):
 *     a connection beyond them waits in the listen backlog.
 *   - A message is at most 4 MiB (4194304 bytes): a chunk that declares a
 *     longer one closes the connection.
 *   - Partly received input: at most 32 MiB of messages in progress per
 *     connection (a chunk beyond closes it), and 256 MiB for all connections
 *     together, counting their messages in progress (the storage set aside
 *     for them) and their bytes not yet processed. When a connection's reads
 *     take the sum past 256 MiB, the connections that hold the most are
 *     closed, each with a WARN line naming the budget, until the rest fit; a
 *     connection that holds no more than 256 MiB divided by the number of
 *     connections (1 MiB with 256) is never one of them.
 *   - A connection that has neither published nor played 10 s after it
 *     connected is closed.
 *   - A publisher that sends no audio or video within 2 s of its publish is
 *     closed.
 *   - A player that has been sent nothing of its stream 10 s after it
 *     connected (the stream is not published), or that stays paused for
 *     10 s, is closed.
 *   - A connection without traffic either way for 10 s is pinged, and closed
 *     when a ping then stays unanswered for 10 s; one whose socket takes
 *     nothing of what is queued for it for 10 s is closed; so is a player
 *     that falls 32 MiB behind its stream, or stays more than 4 MiB behind
 *     for 15 s without its backlog shrinking.
 *
 * Memory for input at these limits: at most 256 MiB of partly received
 * input over all connections (the sum is checked after each connection's
 * reads, so those reads may pass it until the check), plus the whole
 * messages that wait for the relay, at most 8 MiB per connection and 8 MiB
 * left by departed publishers: 2312 MiB in all with 256 connections,
 * besides the stream cache of at most 64 MiB.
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
   * gives 4. A handshake beyond it is closed at once, with a WARN line.
   * Each handshake in flight must finish within 10 seconds of its accept. */
  int32_t max_pending_tls_per_ip;
  /* Established connections allowed per peer IP address: 0 or negative
   * gives 4. A connection beyond it is closed without a reply, with a WARN
   * line. */
  int32_t max_conns_per_ip;
  int32_t reserved2;
} kavrel_server_config;

/* Creates a server with a copy of *config; no socket is opened yet.
 * Returns null when config is null, or with tls on when a path is null,
 * empty or not UTF-8, or the certificate chain or key cannot be loaded, do
 * not match or are refused by the OpenSSL security policy in force; an ERROR
 * line on standard error then gives the reason. RTMPS offers TLS 1.2 with
 * the ECDHE suites, and the DHE ones with the 2048-bit ffdhe2048 group where
 * OpenSSL has them and the policy accepts that group. The object is freed
 * with kavrel_server_destroy. */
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
KAVREL_EXPORT int kavrel_server_listen(kavrel_server *server, const char *address) KAVREL_NOEXCEPT;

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

/*
 * Client.
 *
 * One RTMP or RTMPS connection to a server, which either publishes a stream
 * (sends frames) or plays one. The set-up calls block the caller's thread
 * until the server's reply, each for at most 10 seconds; sending frames
 * never blocks; a poll waits at most its timeout (twice when publishing:
 * once for the socket to take queued data, once for input). Frames a slow
 * connection has not taken yet wait in the client's queue: a publisher ends
 * its stream with kavrel_client_finish, which waits for them. A publisher
 * or player keeps its connection alive by calling kavrel_client_poll
 * regularly, which answers the server's pings and acknowledges what it
 * received:
 *
 *     kavrel_client *c = kavrel_client_create(NULL);
 *     if (kavrel_client_connect(c, "rtmp://127.0.0.1:1935/live/test") == KAVREL_OK &&
 *         kavrel_client_publish(c) == KAVREL_OK) {
 *       while (have_frame(&frame) && kavrel_client_send_frame(c, &frame) == KAVREL_OK)
 *         kavrel_client_poll(c, 0);
 *       kavrel_client_finish(c, 10000, NULL);
 *     }
 *     kavrel_client_destroy(c);
 *
 * A client that plays reads, reassembles and checks every message the
 * server sends, but hands no frame to the application through this
 * interface: audio, video and data messages are dropped after checking.
 *
 * The client writes no log line. Host names are resolved on one thread of
 * the library's own ("kavrel-dns"), started by the first connect to a name
 * and kept for the life of the process; IP addresses need no lookup. A
 * client object is used by one thread at a time; different clients may be
 * used on different threads at once.
 */

/* An opaque client object, owned by the caller from kavrel_client_create
 * until kavrel_client_destroy. */
typedef struct kavrel_client kavrel_client;

/*
 * Client configuration: 48 bytes, 8-byte aligned, in the host's byte order.
 * kavrel_client_create copies it (the path too); the library keeps no
 * pointer into it. Fields marked reserved are not read; set them to 0.
 */
typedef struct kavrel_client_config {
  uint8_t reserved0[32];
  /* NUL-terminated UTF-8 path of a PEM file whose certificates are the only
   * trust anchors of RTMPS connections; null: the system's default trust
   * store. An empty path makes every RTMPS connect fail (the file cannot be
   * read); plain RTMP does not read it. */
  const char *ca_file;
  /* Exactly 1: RTMPS without certificate and host-name verification. Any
   * other value verifies. */
  int32_t insecure;
  int32_t reserved1;
} kavrel_client_config;

/* Creates an unconnected client with a copy of *config; a null config gives
 * the defaults (system trust store, verification on). Returns null when
 * ca_file is not UTF-8. The object is freed with kavrel_client_destroy. */
KAVREL_EXPORT kavrel_client *kavrel_client_create(const kavrel_client_config *config)
    KAVREL_NOEXCEPT;

/* Connects to url and creates a stream on it, blocking for at most 10
 * seconds. Whatever the client was doing, its current connection is closed
 * first without a word to the server (also when url turns out malformed).
 * url is rtmp://[user@]host[:port]/app/stream or rtmps://...: port 1935 for
 * rtmp and 443 for rtmps by default, an IPv6 host in brackets
 * ("rtmp://[::1]:1935/live/x"), the app the first path segment and the
 * stream name everything after it (further '/' and a '?' query included);
 * a userinfo up to the last '@' is dropped and nothing is percent-decoded.
 * RTMPS verifies the server's certificate for the host unless the
 * configuration said insecure.
 *   KAVREL_OK:          connected; kavrel_client_publish or
 *                       kavrel_client_play may follow.
 *   KAVREL_ERR_INVALID: client or url null; url not UTF-8 or not of the form
 *                       above (wrong or upper-case scheme, empty host,
 *                       app or stream, a port that is not 0..65535); the
 *                       resolver thread cannot start; the CA file cannot be
 *                       read or a TLS setting cannot be made.
 *   KAVREL_ERR_TIMEOUT: the 10 seconds passed (resolving, connecting, TLS,
 *                       the RTMP handshake or a reply), or the server sent
 *                       256 KiB of other messages without its reply.
 *   KAVREL_ERR_IO:      the host did not resolve; no address accepted the
 *                       connection; a socket or TLS read or write failed;
 *                       the server closed the connection.
 *   KAVREL_ERR_HANDSHAKE: the server does not speak RTMP version 3; the
 *                       TLS handshake failed or the certificate or its name
 *                       did not verify.
 *   KAVREL_ERR_AUTH:    the server refused the connect (an _error answer).
 *   KAVREL_ERR_PROTOCOL, KAVREL_ERR_CHUNK, KAVREL_ERR_AMF: the server broke
 *                       the protocol, the chunk stream or AMF0 encoding.
 * On every failure the connection is closed and the client is back where
 * kavrel_client_create left it (the configuration stays). */
KAVREL_EXPORT int kavrel_client_connect(kavrel_client *client, const char *url) KAVREL_NOEXCEPT;

/* Starts publishing the URL's stream ("live"), blocking for at most 10
 * seconds until the server confirms with NetStream.Publish.Start. Frames
 * then go out in chunks of 4096 bytes.
 *   KAVREL_OK:          publishing; send frames with kavrel_client_send_frame.
 *   KAVREL_ERR_INVALID: client null; a command cannot be encoded.
 *   KAVREL_ERR_PROTOCOL: not freshly connected (not connected, or already
 *                       publishing or playing); the server broke the
 *                       protocol.
 *   KAVREL_ERR_AUTH:    the server refused (an onStatus of level "error",
 *                       such as NetStream.Publish.BadName, or _error).
 *   KAVREL_ERR_TIMEOUT: no answer within 10 seconds, or 256 KiB of other
 *                       messages without it.
 *   KAVREL_ERR_IO:      the connection failed or the server closed it.
 *   KAVREL_ERR_CHUNK, KAVREL_ERR_AMF: malformed messages from the server.
 * A refusal leaves the client connected: it may try play, or connect again. */
KAVREL_EXPORT int kavrel_client_publish(kavrel_client *client) KAVREL_NOEXCEPT;

/* Starts playing the URL's stream, blocking for at most 10 seconds until the
 * server confirms with NetStream.Play.Start; results as for
 * kavrel_client_publish. Keep calling kavrel_client_poll while playing. */
KAVREL_EXPORT int kavrel_client_play(kavrel_client *client) KAVREL_NOEXCEPT;

/* Queues one frame of a publishing client and writes what the socket takes
 * now; never waits. Only kind (0 audio, 1 video, 2 or 3 data), timestamp,
 * size and data are read: data holds the message body as FLV carries it
 * (the tag header byte or bytes first for audio and video, AMF0 values for
 * data). The bytes are copied before the call returns. What the socket does
 * not take stays queued, in order, and goes out with later calls of this
 * function or kavrel_client_poll; nothing is dropped.
 *   KAVREL_OK:          queued.
 *   KAVREL_ERR_INVALID: client or frame null; kind above 3; data null with
 *                       size above 0; more than 64 MiB would be queued; the
 *                       connection was closed after an earlier failure
 *                       (see kavrel_client_poll).
 *   KAVREL_ERR_PROTOCOL: not publishing; size above 4 MiB (4194304); the
 *                       server broke the protocol.
 *   KAVREL_ERR_IO:      the socket or TLS failed, or the server closed.
 *   KAVREL_ERR_CHUNK:   malformed chunks from the server.
 * A failure other than KAVREL_ERR_IO queues nothing of this frame; after
 * KAVREL_ERR_IO the frame may be queued, but the connection is broken and
 * nothing queued leaves any more. */
KAVREL_EXPORT int kavrel_client_send_frame(kavrel_client *client,
                                           const kavrel_frame_info *frame) KAVREL_NOEXCEPT;

/* Keeps a publishing or playing client going: writes what is queued, reads
 * and handles what the server sent (at most 256 messages a call; the rest
 * waits for the next call), answers pings and acknowledges received bytes.
 * A publishing client waits at most timeout_ms for the socket to take
 * queued data and at most timeout_ms more for input; a playing client waits
 * at most timeout_ms for input when nothing is buffered. A negative timeout
 * waits without limit, 0 not at all.
 *   KAVREL_OK:          served.
 *   KAVREL_ERR_INVALID: client null; the connection was closed after an
 *                       earlier failure that left its byte stream
 *                       unreadable (a SetChunkSize the server should not
 *                       have sent, a receive buffer that could not grow):
 *                       every later poll and send gives this until the next
 *                       connect.
 *   KAVREL_ERR_PROTOCOL: not publishing or playing; the server broke the
 *                       protocol (a SetChunkSize below 128, nine pings
 *                       within a second, a malformed aggregate message).
 *   KAVREL_ERR_IO:      the server closed the stream (for a player, once
 *                       every message it sent first has been handled; later
 *                       calls report it again), or the socket or TLS failed.
 *   KAVREL_ERR_CHUNK:   malformed chunks from the server.
 * Apart from the closes named above, a failure leaves the connection open;
 * the application decides whether to connect again or destroy. */
KAVREL_EXPORT int kavrel_client_poll(kavrel_client *client, int timeout_ms) KAVREL_NOEXCEPT;

/* Ends the stream of a publishing client without losing what is queued,
 * waiting at most timeout_ms in all (negative: without limit, 0: not at
 * all). While queued frames remain, it serves the connection as
 * kavrel_client_poll does (writes, answers pings, acknowledges); once the
 * last byte has been handed to the socket, it ends the stream in order (over
 * RTMPS a TLS close_notify, then a TCP half-close) and waits for the server
 * to end its side, reading and dropping what the server still sends, so
 * that the close that follows cannot turn into a reset that throws away
 * bytes the system has not delivered yet. After the end has gone out the
 * connection takes no more frames: kavrel_client_send_frame and
 * kavrel_client_poll then fail with KAVREL_ERR_IO.
 * When unsent is not null, *unsent is set on every return to the bytes the
 * server has not received yet: those still queued plus those the system
 * has sent or still holds but the server has not acknowledged, each byte
 * counted once; it falls as the server's system acknowledges them. Over
 * RTMPS the system holds encrypted bytes, so the figure also counts the TLS
 * records' own bytes among them (a few dozen per 16 KiB). 0 on success.
 *   KAVREL_OK:          the server has read everything and ended its side
 *                       in turn: kavrel_client_destroy loses nothing now.
 *   KAVREL_ERR_TIMEOUT: not yet, at the deadline; nothing is dropped, so the
 *                       application may call again. *unsent shows whether
 *                       the server is still taking bytes; at 0 it has them
 *                       all and only its end is awaited (a server that never
 *                       reads up to the end never gives it).
 *   KAVREL_ERR_INVALID: client null; the connection was closed after an
 *                       earlier failure (see kavrel_client_poll).
 *   KAVREL_ERR_PROTOCOL: not publishing; the server broke the protocol.
 *   KAVREL_ERR_IO:      the socket or TLS failed, or the server closed or
 *                       reset the connection before it had everything.
 *   KAVREL_ERR_CHUNK:   malformed chunks from the server.
 * A failure other than KAVREL_ERR_TIMEOUT means bytes were lost. */
KAVREL_EXPORT int kavrel_client_finish(kavrel_client *client, int timeout_ms,
                                       uint64_t *unsent) KAVREL_NOEXCEPT;

/* Closes the connection at once, without a word to the server (no stream is
 * deleted, no TLS close_notify), and frees the client; the pointer is
 * invalid afterwards. Whatever is still queued is dropped, and so may be
 * what the system still holds for the server: a publisher that wants its
 * last frames to arrive calls kavrel_client_finish first. A null client is
 * ignored. */
KAVREL_EXPORT void kavrel_client_destroy(kavrel_client *client) KAVREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_H */
