/* kavrel-publish: publishes an FLV file to an rtmp:// or rtmps:// URL, at the
 * pace of its timestamps or as fast as the connection takes it. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <kavrel.h>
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
/* A full send queue (64 MiB) is waited out for at most this long. */
#define FULL_QUEUE_PATIENCE_MS 10000
/* After the last frame the connection stays open this long, so that what
 * is still queued can leave before the close; a fast publisher may have
 * filled the socket's buffers ahead of the server. */
#define LINGER_MS 500
#define FAST_LINGER_MS 3000
#define PROGRESS_EVERY_MS 250

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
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
} flv_reader;

typedef struct flv_tag {
  uint8_t type; /* 8 audio, 9 video, 18 script data */
  uint32_t timestamp;
  uint32_t size;
  const uint8_t *body;
} flv_tag;

static uint32_t load_u24(const uint8_t *p) {
  return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}

/* 1 when n bytes were read, 0 at the end of the file before the first of
 * them, -1 when the file ends inside them or cannot be read. */
static int read_bytes(FILE *file, void *out, size_t n) {
  size_t got = fread(out, 1, n, file);
  if (got == n) return 1;
  return got == 0 && feof(file) ? 0 : -1;
}

static const char *flv_open(flv_reader *reader, const char *path) {
  uint8_t header[9];
  uint8_t size[4];
  uint32_t offset;
  memset(reader, 0, sizeof *reader);
  reader->file = fopen(path, "rb");
  if (reader->file == NULL) return strerror(errno);
  if (read_bytes(reader->file, header, sizeof header) != 1 || memcmp(header, "FLV", 3) != 0) {
    return "not an FLV file";
  }
  offset = ((uint32_t)header[5] << 24) | load_u24(header + 6);
  if (offset < sizeof header || fseek(reader->file, (long)offset, SEEK_SET) != 0 ||
      read_bytes(reader->file, size, sizeof size) != 1) {
    return "damaged FLV header";
  }
  return NULL;
}

/* 1 with the next tag, 0 at the end of the file, -1 for a damaged file. */
static int flv_next(flv_reader *reader, flv_tag *tag) {
  uint8_t header[11];
  uint8_t size[4];
  int rc = read_bytes(reader->file, header, sizeof header);
  if (rc != 1) return rc;
  tag->type = header[0] & 0x1F;
  tag->size = load_u24(header + 1);
  tag->timestamp = load_u24(header + 4) | ((uint32_t)header[7] << 24);
  if (tag->size > reader->capacity) {
    uint8_t *grown = realloc(reader->body, tag->size);
    if (grown == NULL) return -1;
    reader->body = grown;
    reader->capacity = tag->size;
  }
  if (tag->size != 0 && read_bytes(reader->file, reader->body, tag->size) != 1) return -1;
  if (read_bytes(reader->file, size, sizeof size) != 1) return -1;
  tag->body = reader->body;
  return 1;
}

static void flv_close(flv_reader *reader) {
  if (reader->file != NULL) fclose(reader->file);
  free(reader->body);
}

static int failed(const char *what, int rc) {
  fprintf(stderr, "kavrel-publish: %s failed: %s (%d)\n", what, kavrel_error_string(rc), rc);
  return 1;
}

static void show_progress(uint32_t media_ms, uint64_t frames, uint64_t bytes, int last) {
  fprintf(stderr, "\rkavrel-publish: %u.%01u s, %llu frames, %.1f MB%s", media_ms / 1000,
          (media_ms % 1000) / 100, (unsigned long long)frames, (double)bytes / 1e6,
          last ? "\n" : "");
  fflush(stderr);
}

/* Sends one frame. A fast publisher may fill the send queue (64 MiB), which
 * refuses the frame with KAVREL_ERR_INVALID: it waits for the connection to
 * take some and tries again. */
static int send_one(kavrel_client *client, const kavrel_frame_info *frame, int fast) {
  int64_t give_up = now_ms() + FULL_QUEUE_PATIENCE_MS;
  for (;;) {
    int rc = kavrel_client_send_frame(client, frame);
    if (rc != KAVREL_ERR_INVALID || !fast || now_ms() > give_up) return rc;
    rc = kavrel_client_poll(client, 10);
    if (rc != KAVREL_OK) return rc;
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
  int fast = 0;
  int progress = isatty(STDERR_FILENO);
  int status = 0;
  int rc;
  int got;
  int have_first = 0;
  uint32_t first_ts = 0;
  uint32_t media_ms = 0;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  int64_t start;
  int64_t next_progress = 0;
  int i;

  memset(&config, 0, sizeof config);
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
  rc = kavrel_client_connect(client, url);
  if (rc != KAVREL_OK) {
    status = failed("connect", rc);
  } else if ((rc = kavrel_client_publish(client)) != KAVREL_OK) {
    status = failed("publish", rc);
  }

  start = now_ms();
  while (status == 0 && !stop_requested && (got = flv_next(&reader, &tag)) != 0) {
    kavrel_frame_info frame;
    if (got < 0) {
      fprintf(stderr, "kavrel-publish: %s: the file breaks off or cannot be read\n", path);
      status = 1;
      break;
    }
    if (tag.type != 8 && tag.type != 9 && tag.type != 18) continue;
    if (!have_first) {
      first_ts = tag.timestamp;
      have_first = 1;
    }
    /* Timestamps only go forward here; one that goes back is sent at once. */
    if ((int32_t)(tag.timestamp - first_ts) > (int32_t)media_ms) {
      media_ms = tag.timestamp - first_ts;
    }
    while (!fast && !stop_requested && now_ms() < start + media_ms) {
      int64_t left = start + media_ms - now_ms();
      rc = kavrel_client_poll(client, left < PACED_WAIT_MS ? (int)left : PACED_WAIT_MS);
      if (rc != KAVREL_OK) break;
    }
    if (rc != KAVREL_OK) {
      status = failed("poll", rc);
      break;
    }

    memset(&frame, 0, sizeof frame);
    frame.kind = tag.type == 8 ? 0 : tag.type == 9 ? 1 : 2;
    frame.timestamp = tag.timestamp;
    frame.size = tag.size;
    frame.data = tag.body;
    rc = send_one(client, &frame, fast);
    if (rc != KAVREL_OK) {
      status = failed("send", rc);
      break;
    }
    /* A fast publisher waits (briefly) for the socket each frame, so that
     * the queue stays short instead of filling up ahead of a slow server. */
    rc = kavrel_client_poll(client, fast ? FAST_WAIT_MS : 0);
    if (rc != KAVREL_OK) {
      status = failed("poll", rc);
      break;
    }
    ++frames;
    bytes += tag.size;
    if (progress && now_ms() >= next_progress) {
      show_progress(media_ms, frames, bytes, 0);
      next_progress = now_ms() + PROGRESS_EVERY_MS;
    }
  }

  if (status == 0 && stop_requested) {
    fprintf(stderr, "%skavrel-publish: interrupted\n", progress ? "\n" : "");
    status = 1;
  }
  if (status == 0) {
    int64_t until = now_ms() + (fast ? FAST_LINGER_MS : LINGER_MS);
    while (now_ms() < until && !stop_requested) {
      rc = kavrel_client_poll(client, 100);
      if (rc != KAVREL_OK) {
        status = failed("poll", rc);
        break;
      }
    }
    if (progress) show_progress(media_ms, frames, bytes, 1);
  }
  kavrel_client_destroy(client);
  flv_close(&reader);
  return status;
}
