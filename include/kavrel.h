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

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_H */
