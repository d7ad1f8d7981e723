/* kavrel-publish: publishes an FLV file to an rtmp:// or rtmps:// URL, at the
 * pace of its timestamps or as fast as the connection takes it. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <kavrel.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* How long a paced wait or a fast publisher's wait for the socket lasts at
 * most per poll. */
#define PACED_WAIT_MS 50
#define FAST_WAIT_MS 1
/* While the send queue is full (64 MiB), each wait for it lasts this long. */
#define FULL_QUEUE_WAIT_MS 10
/* The server has stopped taking data when nothing has left for this long,
 * whether the queue is full or the last frame has been handed in (see
 * stall_watch). */
#define STALL_MS 10000
/* The end of the stream is awaited in slices of this, so that the progress
 * line and a Ctrl-C are seen in between. */
#define FINISH_SLICE_MS 200
#define PROGRESS_EVERY_MS 250
/* The largest message RTMP servers and this library take (4 MiB). */
#define MAX_FRAME_BYTES 4194304u

/* The signal that asked to stop, 0 while none has. */
static volatile sig_atomic_t stop_signal = 0;
/* While a set-up call of the library blocks (up to 10 s), a signal ends the
 * program at once: 1 connecting, 2 waiting for the publish to start. */
static volatile sig_atomic_t blocking_step = 0;

/* write(2) of a NUL-terminated text, usable in a signal handler. */
static void write_text(const char *text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  while (n > 0) {
    ssize_t w = write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= (size_t)w;
  }
}

static void on_signal(int sig) {
  if (blocking_step != 0 || stop_signal != 0) {
    write_text(blocking_step == 1 ? "\nkavrel-publish: interrupted while connecting; nothing sent\n"
               : blocking_step == 2 ? "\nkavrel-publish: interrupted while waiting for the server "
                                      "to accept the publish; no frame sent\n"
                                    : "\nkavrel-publish: interrupted again; exiting at once\n");
    _exit(128 + sig);
  }
  stop_signal = sig;
}

static void usage(FILE *out) {
  fprintf(out,
          "usage: kavrel-publish [options] FILE URL\n"
          "\n"
          "Publishes the audio, video and script data of an FLV file to an RTMP or\n"
          "RTMPS server: URL is rtmp://host[:port]/app/stream or rtmps://...\n"
          "\n"
          "options:\n"
          "  --fast          send as fast as the connection takes it, not at the pace of\n"
          "                  the file's timestamps\n"
          "  --ca-file FILE  PEM certificates that are the only trust anchors for RTMPS\n"
          "                  (default: the system's trust store)\n"
          "  --insecure      RTMPS without certificate and host-name checks\n"
          "  -h, --help      this text\n");
}

static int64_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* The FLV reader: the file header, then tags of an 11-byte header, the body
 * and the 4-byte size of the tag. */
typedef struct flv_reader {
  FILE *file;
  uint8_t *body;
  size_t capacity;
  uint64_t position; /* bytes of the file read so far */
} flv_reader;

typedef struct flv_tag {
  uint8_t type; /* 8 audio, 9 video, 18 script data */
  uint32_t timestamp;
  uint32_t size;
  uint64_t offset; /* of the tag header in the file */
  const uint8_t *body;
} flv_tag;

static uint32_t load_u24(const uint8_t *p) {
  return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}

/* 1 when n bytes were read, 0 at the end of the file before the first of
 * them, -1 when the file ends inside them or cannot be read. */
static int read_bytes(flv_reader *reader, void *out, size_t n) {
  size_t got = fread(out, 1, n, reader->file);
  reader->position += got;
  if (got == n) return 1;
  return got == 0 && feof(reader->file) ? 0 : -1;
}

/* Skips n bytes: 1 done, -1 when the file ends first. */
static int skip_bytes(flv_reader *reader, uint64_t n) {
  if (n > LONG_MAX || fseek(reader->file, (long)n, SEEK_CUR) != 0) return -1;
  reader->position += n;
  return 1;
}

static const char *flv_open(flv_reader *reader, const char *path) {
  uint8_t header[9];
  uint8_t size[4];
  uint32_t offset;
  memset(reader, 0, sizeof *reader);
  reader->file = fopen(path, "rb");
  if (reader->file == NULL) return strerror(errno);
  if (read_bytes(reader, header, sizeof header) != 1 || memcmp(header, "FLV", 3) != 0) {
    return "not an FLV file";
  }
  offset = ((uint32_t)header[5] << 24) | load_u24(header + 6);
  if (offset < sizeof header || skip_bytes(reader, offset - sizeof header) != 1 ||
      read_bytes(reader, size, sizeof size) != 1) {
    return "damaged FLV header";
  }
  return NULL;
}

/* 1 with the next tag, 0 at the end of the file, -1 for a damaged file. A
 * tag above MAX_FRAME_BYTES comes back with its header only (body null):
 * no server would take it. */
static int flv_next(flv_reader *reader, flv_tag *tag) {
  uint8_t header[11];
  uint8_t size[4];
  int rc;
  tag->offset = reader->position;
  rc = read_bytes(reader, header, sizeof header);
  if (rc != 1) return rc;
  tag->type = header[0] & 0x1F;
  tag->size = load_u24(header + 1);
  tag->timestamp = load_u24(header + 4) | ((uint32_t)header[7] << 24);
  tag->body = NULL;
  if (tag->size > MAX_FRAME_BYTES) return 1;
  if (tag->size > reader->capacity) {
    uint8_t *grown = realloc(reader->body, tag->size);
    if (grown == NULL) return -1;
    reader->body = grown;
    reader->capacity = tag->size;
  }
  if (tag->size != 0 && read_bytes(reader, reader->body, tag->size) != 1) return -1;
  if (read_bytes(reader, size, sizeof size) != 1) return -1;
  tag->body = reader->body;
  return 1;
}

static void flv_close(flv_reader *reader) {
  if (reader->file != NULL) fclose(reader->file);
  free(reader->body);
}

/* Where the URL falls short of rtmp://host[:port]/app/stream (as the
 * library reads it: a userinfo up to the last '@' of the authority is
 * dropped), or NULL. The URL itself is never shown: its stream name is
 * often a key. */
static const char *url_problem(const char *url, int *tls) {
  const char *rest;
  const char *slash;
  const char *app_end;
  *tls = strncmp(url, "rtmps://", 8) == 0;
  if (*tls) {
    rest = url + 8;
  } else if (strncmp(url, "rtmp://", 7) == 0) {
    rest = url + 7;
  } else {
    return "the URL must start with rtmp:// or rtmps:// (in lower case)";
  }
  slash = strchr(rest, '/');
  if (slash == NULL || slash[1] == '\0') {
    return "the URL names no app and no stream: it must be rtmp://host[:port]/app/stream";
  }
  if (slash == rest) return "the URL names no host: it must be rtmp://host[:port]/app/stream";
  app_end = strchr(slash + 1, '/');
  if (app_end == slash + 1) return "the URL names no app: it must be rtmp://host[:port]/app/stream";
  if (app_end == NULL || app_end[1] == '\0') {
    return "the URL names no stream: it must be rtmp://host[:port]/app/stream, with the stream "
           "name (or key) after the app";
  }
  return NULL;
}

/* What a failed set-up call means and what to check; "" when the code says
 * it all. */
static const char *connect_advice(int rc, int tls) {
  switch (rc) {
    case KAVREL_ERR_IO:
      return tls ? "the server could not be reached or closed the connection: check the host and "
                   "port, and that the port serves RTMPS and not plain RTMP"
                 : "the server could not be reached or closed the connection: check the host and "
                   "port; if the server speaks RTMPS there, use an rtmps:// URL";
    case KAVREL_ERR_TIMEOUT:
      return "no answer within 10 s: check the host and port, and that nothing (a firewall) "
             "swallows the connection";
    case KAVREL_ERR_HANDSHAKE:
      return tls ? "the TLS handshake failed: check that the port serves RTMPS and not plain RTMP, "
                   "that the server's certificate comes from a CA you trust (--ca-file FILE "
                   "names one; --insecure skips the check), and that the certificate names the "
                   "host of the URL (a name and an IP address are not interchangeable)"
                 : "the server does not speak RTMP on this port: if it serves RTMPS, use an "
                   "rtmps:// URL";
    case KAVREL_ERR_AUTH:
      return "the server refused the connection: check the app name (and any key the server "
             "expects in the URL)";
    case KAVREL_ERR_INVALID:
      return tls ? "the CA file cannot be read, or a TLS setting could not be made" : "";
    default:
      return "";
  }
}

static const char *publish_advice(int rc) {
  switch (rc) {
    case KAVREL_ERR_AUTH:
      return "the server refused to publish the stream: check that no other publisher is "
             "sending this stream name already (each has one publisher at a time), and that the "
             "server lets you publish it";
    case KAVREL_ERR_TIMEOUT:
      return "the server did not confirm the publish within 10 s";
    case KAVREL_ERR_IO:
      return "the server closed the connection instead of confirming the publish";
    default:
      return "";
  }
}

static int failed(const char *what, int rc, const char *advice) {
  fprintf(stderr, "kavrel-publish: %s failed: %s (%d)%s%s\n", what, kavrel_error_string(rc), rc,
          advice[0] != '\0' ? ": " : "", advice);
  return 1;
}

/* How far the publisher got, for the progress line and the final words. */
typedef struct progress {
  int on_terminal;
  uint32_t media_ms;
  uint64_t frames;
  uint64_t bytes;
  int64_t next_show;
} progress;

static void show_progress(progress *p, const uint64_t *unsent, int force) {
  if (!p->on_terminal || (!force && now_ms() < p->next_show)) return;
  fprintf(stderr, "\rkavrel-publish: %u.%01u s, %llu frames, %.1f MB", p->media_ms / 1000,
          (p->media_ms % 1000) / 100, (unsigned long long)p->frames, (double)p->bytes / 1e6);
  if (unsent != NULL) fprintf(stderr, ", %.1f MB to send  ", (double)*unsent / 1e6);
  fflush(stderr);
  p->next_show = now_ms() + PROGRESS_EVERY_MS;
}

static void end_progress_line(const progress *p) {
  if (p->on_terminal) fputc('\n', stderr);
}

/* Bytes the server has not received, for a publisher that stops: as a side
 * effect the end of the stream goes out when nothing is queued any more. */
static uint64_t bytes_not_sent(kavrel_client *client) {
  uint64_t unsent = 0;
  (void)kavrel_client_finish(client, 0, &unsent);
  return unsent;
}

/* Where in the file the publisher is, for the final words: "at 12.3 s of the
 * file, after 300 frames (4000000 bytes) handed in". */
static void print_position(const progress *p) {
  fprintf(stderr, "at %u.%01u s of the file, after %llu frames (%llu bytes) handed in",
          p->media_ms / 1000, (p->media_ms % 1000) / 100, (unsigned long long)p->frames,
          (unsigned long long)p->bytes);
}

static int interrupted(kavrel_client *client, const progress *p) {
  uint64_t unsent = bytes_not_sent(client);
  end_progress_line(p);
  fputs("kavrel-publish: interrupted ", stderr);
  print_position(p);
  fprintf(stderr, "; %llu bytes of them not sent\n", (unsigned long long)unsent);
  return 128 + stop_signal;
}

static int stalled(const progress *p, uint64_t unsent, int file_left) {
  end_progress_line(p);
  if (unsent == 0) {
    /* Its system took every byte, but the server has not read up to the
     * end of the stream: what it has not read is lost with the close. */
    fprintf(stderr,
            "kavrel-publish: the server did not read up to the end of the stream within %d s: "
            "0 bytes not sent, but it may not have read all of them\n",
            STALL_MS / 1000);
    return 1;
  }
  fprintf(stderr, "kavrel-publish: the server stopped taking data (nothing left for %d s) ",
          STALL_MS / 1000);
  print_position(p);
  fprintf(stderr, ": %llu bytes not sent%s\n", (unsigned long long)unsent,
          file_left ? ", and the rest of the file not read" : "");
  return 1;
}

/* What a failure of the connection after the publish started means. */
static const char *connection_advice(int rc) {
  switch (rc) {
    case KAVREL_ERR_IO:
      return "the server closed or reset the connection (it may have stopped), or the network "
             "failed";
    case KAVREL_ERR_PROTOCOL:
    case KAVREL_ERR_CHUNK:
      return "the server broke the RTMP protocol";
    case KAVREL_ERR_INVALID:
      return "the connection was closed after the server broke the RTMP protocol";
    default:
      return "";
  }
}

/* The connection failed mid-file; unsent is what the server never got. */
static int connection_failed(const progress *p, int rc, uint64_t unsent) {
  const char *advice = connection_advice(rc);
  end_progress_line(p);
  fputs("kavrel-publish: the connection failed ", stderr);
  print_position(p);
  fprintf(stderr, ": %s (%d)%s%s; %llu bytes not sent\n", kavrel_error_string(rc), rc,
          advice[0] != '\0' ? ": " : "", advice, (unsigned long long)unsent);
  return 1;
}

/* Watches the bytes the server has not received (kavrel_client_finish's
 * unsent) for a stall. The count falls exactly when the server's system
 * acknowledges bytes, and a byte can leave this process only into room that
 * such an acknowledgement made in the kernel: a count that has not fallen
 * for STALL_MS means that no byte has left the process and the kernel's
 * unacknowledged count has not fallen either, however slow the link. */
typedef struct stall_watch {
  uint64_t fewest;
  int64_t since;
} stall_watch;

static void watch_start(stall_watch *w) {
  w->fewest = UINT64_MAX;
  w->since = now_ms();
}

/* 1 when unsent has not fallen below its lowest for STALL_MS. */
static int watch_stalled(stall_watch *w, uint64_t unsent) {
  if (unsent < w->fewest) {
    w->fewest = unsent;
    w->since = now_ms();
    return 0;
  }
  return now_ms() - w->since >= STALL_MS;
}

/* Sends one frame: 0 sent, else the exit status. While the send queue is
 * full (64 MiB, which refuses the frame with KAVREL_ERR_INVALID) it waits
 * for the connection to take some, for as long as bytes keep leaving: on a
 * slow link room for a large frame may take longer than STALL_MS. */
static int send_one(kavrel_client *client, const kavrel_frame_info *frame, progress *p) {
  stall_watch watch;
  watch_start(&watch);
  for (;;) {
    uint64_t unsent = 0;
    int rc = kavrel_client_send_frame(client, frame);
    if (rc == KAVREL_OK) return 0;
    if (rc != KAVREL_ERR_INVALID) return connection_failed(p, rc, bytes_not_sent(client));
    if (stop_signal != 0) return interrupted(client, p);
    /* With the queue full, a call that does not wait cannot write it all
     * out, so it never ends the stream here. */
    rc = kavrel_client_finish(client, 0, &unsent);
    if (rc != KAVREL_ERR_TIMEOUT) return connection_failed(p, rc, unsent);
    if (watch_stalled(&watch, unsent)) return stalled(p, unsent, 1);
    rc = kavrel_client_poll(client, FULL_QUEUE_WAIT_MS);
    if (rc != KAVREL_OK) return connection_failed(p, rc, bytes_not_sent(client));
  }
}

/* Waits until the server has every byte and the stream has ended in order:
 * the exit status. */
static int finish_stream(kavrel_client *client, progress *p) {
  stall_watch watch;
  watch_start(&watch);
  for (;;) {
    uint64_t unsent = 0;
    int rc;
    if (stop_signal != 0) return interrupted(client, p);
    rc = kavrel_client_finish(client, FINISH_SLICE_MS, &unsent);
    if (rc == KAVREL_OK) {
      show_progress(p, &unsent, 1);
      end_progress_line(p);
      return 0;
    }
    if (rc != KAVREL_ERR_TIMEOUT) return connection_failed(p, rc, unsent);
    if (watch_stalled(&watch, unsent)) return stalled(p, unsent, 0);
    show_progress(p, &unsent, 0);
  }
}

int main(int argc, char **argv) {
  const char *path = NULL;
  const char *url = NULL;
  const char *problem;
  kavrel_client_config config;
  kavrel_client *client;
  flv_reader reader;
  flv_tag tag;
  struct sigaction action;
  progress p;
  int fast = 0;
  int tls = 0;
  int status = 0;
  int rc = KAVREL_OK;
  int got;
  int have_first = 0;
  uint32_t first_ts = 0;
  int64_t start;
  int i;

  memset(&config, 0, sizeof config);
  memset(&p, 0, sizeof p);
  p.on_terminal = isatty(STDERR_FILENO);
  for (i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(arg, "--fast") == 0) {
      fast = 1;
    } else if (strcmp(arg, "--insecure") == 0) {
      config.insecure = 1;
    } else if (strcmp(arg, "--ca-file") == 0) {
      if (++i == argc) {
        fprintf(stderr, "kavrel-publish: --ca-file needs a file\n");
        return 2;
      }
      config.ca_file = argv[i];
    } else if (arg[0] == '-' && arg[1] != '\0') {
      fprintf(stderr, "kavrel-publish: unknown option %s\n", arg);
      usage(stderr);
      return 2;
    } else if (path == NULL) {
      path = arg;
    } else if (url == NULL) {
      url = arg;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (path == NULL || url == NULL) {
    usage(stderr);
    return 2;
  }
  problem = url_problem(url, &tls);
  if (problem != NULL) {
    fprintf(stderr, "kavrel-publish: %s\n", problem);
    return 1;
  }

  problem = flv_open(&reader, path);
  if (problem != NULL) {
    fprintf(stderr, "kavrel-publish: %s: %s\n", path, problem);
    flv_close(&reader);
    return 1;
  }
  client = kavrel_client_create(&config);
  if (client == NULL) {
    fprintf(stderr, "kavrel-publish: the CA file name is not UTF-8\n");
    flv_close(&reader);
    return 1;
  }

  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  /* The URL is not repeated in messages: its stream name is often a key. */
  blocking_step = 1;
  rc = kavrel_client_connect(client, url);
  if (rc != KAVREL_OK) {
    status = failed("connect", rc, connect_advice(rc, tls));
  } else {
    blocking_step = 2;
    rc = kavrel_client_publish(client);
    if (rc != KAVREL_OK) status = failed("publish", rc, publish_advice(rc));
  }
  blocking_step = 0;

  start = now_ms();
  while (status == 0 && (got = flv_next(&reader, &tag)) != 0) {
    kavrel_frame_info frame;
    if (stop_signal != 0) {
      status = interrupted(client, &p);
      break;
    }
    if (got < 0) {
      end_progress_line(&p);
      fprintf(stderr, "kavrel-publish: %s: the file breaks off or cannot be read\n", path);
      status = 1;
      break;
    }
    if (tag.type != 8 && tag.type != 9 && tag.type != 18) continue;
    if (tag.body == NULL) {
      end_progress_line(&p);
      fprintf(stderr,
              "kavrel-publish: %s: the %s frame at byte %llu of the file (timestamp %u ms) is %u "
              "bytes, over the 4 MiB (%u bytes) limit of an RTMP message; re-encode the file "
              "with a lower bit rate or more keyframes\n",
              path,
              tag.type == 8   ? "audio"
              : tag.type == 9 ? "video"
                              : "script data",
              (unsigned long long)tag.offset, tag.timestamp, tag.size, MAX_FRAME_BYTES);
      status = 1;
      break;
    }
    if (!have_first) {
      first_ts = tag.timestamp;
      have_first = 1;
    }
    /* Timestamps only go forward here; one that goes back is sent at once. */
    if ((int32_t)(tag.timestamp - first_ts) > (int32_t)p.media_ms) {
      p.media_ms = tag.timestamp - first_ts;
    }
    while (!fast && stop_signal == 0 && now_ms() < start + p.media_ms) {
      int64_t left = start + p.media_ms - now_ms();
      rc = kavrel_client_poll(client, left < PACED_WAIT_MS ? (int)left : PACED_WAIT_MS);
      if (rc != KAVREL_OK) break;
    }
    if (rc != KAVREL_OK) {
      status = connection_failed(&p, rc, bytes_not_sent(client));
      break;
    }
    if (stop_signal != 0) {
      status = interrupted(client, &p);
      break;
    }

    memset(&frame, 0, sizeof frame);
    frame.kind = tag.type == 8 ? 0 : tag.type == 9 ? 1 : 2;
    frame.timestamp = tag.timestamp;
    frame.size = tag.size;
    frame.data = tag.body;
    status = send_one(client, &frame, &p);
    if (status != 0) break;
    ++p.frames;
    p.bytes += tag.size;
    /* A fast publisher waits (briefly) for the socket each frame, so that
     * the queue stays short instead of filling up ahead of a slow server. */
    rc = kavrel_client_poll(client, fast ? FAST_WAIT_MS : 0);
    if (rc != KAVREL_OK) {
      status = connection_failed(&p, rc, bytes_not_sent(client));
      break;
    }
    show_progress(&p, NULL, 0);
  }

  /* The last frame is handed in, not yet sent: the stream ends once the
   * server has everything. */
  if (status == 0) status = finish_stream(client, &p);
  kavrel_client_destroy(client);
  flv_close(&reader);
  return status;
}
