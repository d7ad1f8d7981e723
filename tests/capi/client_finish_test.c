/* kavrel_client_finish through the shared library, compiled as strict C11,
 * against a kavrel server of the same process served by a thread that the
 * test pauses (a socket that takes nothing) and resumes: an empty queue,
 * a queue the server does not take, the same queue once it reads again,
 * and a connection the server has closed. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <kavrel.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int failures = 0;

static void expect_code(const char *what, int got, int want) {
  if (got != want) {
    fprintf(stderr, "%s gave %d (%s), want %d (%s)\n", what, got, kavrel_error_string(got), want,
            kavrel_error_string(want));
    ++failures;
  }
}

/* What the server thread does next. */
enum { SERVE = 0, PAUSE = 1, STOP_SERVER = 2, QUIT = 3 };
static atomic_int command = SERVE;
/* The command the thread has carried out last. */
static atomic_int done = -1;
static kavrel_server *server;

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static void *serve(void *unused) {
  (void)unused;
  for (;;) {
    int c = atomic_load(&command);
    if (c == QUIT) break;
    if (c == SERVE) {
      kavrel_server_poll(server, 2);
    } else {
      if (c == STOP_SERVER && atomic_load(&done) != STOP_SERVER) kavrel_server_stop(server);
      sleep_ms(2);
    }
    atomic_store(&done, c);
  }
  return NULL;
}

/* Tells the server thread what to do and waits until it has. */
static void order(int c) {
  int i;
  atomic_store(&command, c);
  for (i = 0; i < 5000 && atomic_load(&done) != c; ++i) sleep_ms(1);
}

static int free_port(void) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && bind(fd, (struct sockaddr *)&address, sizeof address) == 0 &&
      getsockname(fd, (struct sockaddr *)&address, &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

static kavrel_client *publisher(int port, const char *stream) {
  char url[128];
  kavrel_client *client = kavrel_client_create(NULL);
  snprintf(url, sizeof url, "rtmp://127.0.0.1:%d/live/%s", port, stream);
  if (client == NULL || kavrel_client_connect(client, url) != KAVREL_OK ||
      kavrel_client_publish(client) != KAVREL_OK) {
    fprintf(stderr, "cannot publish %s\n", stream);
    exit(1);
  }
  return client;
}

/* n video frames of size bytes each (an AVC keyframe's tag header first). */
static void send_frames(kavrel_client *client, int n, uint32_t size) {
  static uint8_t body[1 << 20];
  kavrel_frame_info frame;
  int i;
  body[0] = 0x17;
  body[1] = 0x01;
  memset(&frame, 0, sizeof frame);
  frame.kind = 1;
  frame.size = size;
  frame.data = body;
  for (i = 0; i < n; ++i) {
    frame.timestamp = (uint32_t)(i * 40);
    expect_code("send_frame", kavrel_client_send_frame(client, &frame), KAVREL_OK);
  }
}

int main(void) {
  kavrel_server_config config;
  kavrel_client *client;
  pthread_t thread;
  char address[32];
  uint64_t unsent = 1;
  uint64_t before;
  int port;
  int i;

  memset(&config, 0, sizeof config);
  server = kavrel_server_create(&config);
  for (i = 0; i < 5; ++i) {
    port = free_port();
    snprintf(address, sizeof address, "127.0.0.1:%d", port);
    if (kavrel_server_listen(server, address) == KAVREL_OK) break;
  }
  if (i == 5 || pthread_create(&thread, NULL, serve, NULL) != 0) {
    fprintf(stderr, "cannot start the server\n");
    return 1;
  }

  expect_code("finish(NULL)", kavrel_client_finish(NULL, 0, &unsent), KAVREL_ERR_INVALID);
  if (unsent != 0) {
    fprintf(stderr, "finish(NULL) left *unsent at %llu\n", (unsigned long long)unsent);
    ++failures;
  }
  client = kavrel_client_create(NULL);
  expect_code("finish on a new client", kavrel_client_finish(client, 0, NULL), KAVREL_ERR_PROTOCOL);
  kavrel_client_destroy(client);

  /* Nothing of the application's queued: the end goes out and the server
   * answers with its own. */
  client = publisher(port, "empty");
  unsent = 1;
  expect_code("finish with an empty queue", kavrel_client_finish(client, 5000, &unsent), KAVREL_OK);
  if (unsent != 0) {
    fprintf(stderr, "an empty queue left %llu bytes unsent\n", (unsigned long long)unsent);
    ++failures;
  }
  expect_code("finish again", kavrel_client_finish(client, 0, NULL), KAVREL_OK);
  expect_code("send_frame after the end", kavrel_client_send_frame(client, &(kavrel_frame_info){0}),
              KAVREL_ERR_IO);
  expect_code("poll after the end", kavrel_client_poll(client, 0), KAVREL_ERR_IO);
  kavrel_client_destroy(client);

  /* 24 MiB that a server which does not read cannot take: more than the
   * kernel's buffers on both sides hold. */
  client = publisher(port, "slow");
  order(PAUSE);
  send_frames(client, 24, 1 << 20);
  expect_code("finish while the server reads nothing", kavrel_client_finish(client, 300, &unsent),
              KAVREL_ERR_TIMEOUT);
  if (unsent < 8u << 20) {
    fprintf(stderr, "only %llu bytes unsent with the server not reading\n",
            (unsigned long long)unsent);
    ++failures;
  }
  before = unsent;
  expect_code("finish again at once", kavrel_client_finish(client, 0, &unsent), KAVREL_ERR_TIMEOUT);
  if (unsent != before) {
    fprintf(stderr, "unsent went from %llu to %llu while nothing was read\n",
            (unsigned long long)before, (unsigned long long)unsent);
    ++failures;
  }
  order(SERVE);
  expect_code("finish once the server reads", kavrel_client_finish(client, 20000, &unsent),
              KAVREL_OK);
  if (unsent != 0) {
    fprintf(stderr, "%llu bytes unsent after the server read\n", (unsigned long long)unsent);
    ++failures;
  }
  kavrel_client_destroy(client);

  /* The server closes the connection with the client's bytes unread: they
   * are lost, and finish says so as a poll does. */
  client = publisher(port, "closed");
  order(PAUSE);
  send_frames(client, 24, 1 << 20);
  order(STOP_SERVER);
  sleep_ms(100);
  expect_code("finish on a connection the server closed",
              kavrel_client_finish(client, 5000, &unsent), KAVREL_ERR_IO);
  if (unsent == 0) {
    fprintf(stderr, "a closed connection reported nothing unsent\n");
    ++failures;
  }
  expect_code("poll on the same connection", kavrel_client_poll(client, 0), KAVREL_ERR_IO);
  kavrel_client_destroy(client);

  order(QUIT);
  pthread_join(thread, NULL);
  kavrel_server_destroy(server);
  return failures == 0 ? 0 : 1;
}
