/* The layout of kavrel_client_config as the C compiler sees it, compiled as
 * strict C11, and the client functions' argument and state rules that need
 * no server. */
#include <kavrel.h>
#include <stdio.h>
#include <string.h>

#include "layout_check.h"

/* Checks the record's layout first, then the refusals of a null client, then the rules of a client
   that has not connected. A mismatch prints a line and adds to the failures counter of
   layout_check.h, and main turns that counter into the exit status, so one run can report several
   faults. One client made without a configuration serves the argument and state checks, and a
   second one is made later just for the reserved bytes. */
static void expect_code(const char *what, int got, int want) {
  if (got != want) {
    fprintf(stderr, "%s gave %d, want %d\n", what, got, want);
    ++failures;
  }
}

int main(void) {
  kavrel_client_config config;
  kavrel_client *client;
  kavrel_frame_info frame;

  expect_size("sizeof(kavrel_client_config)", sizeof(kavrel_client_config), 48);
  expect_size("_Alignof(kavrel_client_config)", _Alignof(kavrel_client_config), 8);
  /* The four fields leave no gap: 0 + 32 = 32, 32 + 8 = 40, 40 + 4 = 44, and 44 + 4 = 48 is the
     full size. */
  FIELD(kavrel_client_config, reserved0, 0, 32);
  FIELD(kavrel_client_config, ca_file, 32, 8);
  FIELD(kavrel_client_config, insecure, 40, 4);
  FIELD(kavrel_client_config, reserved1, 44, 4);

  memset(&config, 0, sizeof config);
  memset(&frame, 0, sizeof frame);

  /* There is no result to compare; the step passes by returning. */
  kavrel_client_destroy(NULL);
  expect_code("connect(NULL, url)", kavrel_client_connect(NULL, "rtmp://127.0.0.1/a/b"),
              KAVREL_ERR_INVALID);
  expect_code("publish(NULL)", kavrel_client_publish(NULL), KAVREL_ERR_INVALID);
  expect_code("play(NULL)", kavrel_client_play(NULL), KAVREL_ERR_INVALID);
  expect_code("send_frame(NULL, frame)", kavrel_client_send_frame(NULL, &frame),
              KAVREL_ERR_INVALID);
  expect_code("poll(NULL)", kavrel_client_poll(NULL, 0), KAVREL_ERR_INVALID);

  /* In UTF-8 the byte C3 needs a following byte from 80 to BF, and 28 lies outside that range. */
  config.ca_file = "\xc3\x28";
  if (kavrel_client_create(&config) != NULL) {
    fprintf(stderr, "a ca_file that is not UTF-8 gave a client\n");
    ++failures;
  }
  config.ca_file = NULL;

  client = kavrel_client_create(NULL);
  if (client == NULL) {
    fprintf(stderr, "create(NULL) gave no client\n");
    /* Return here, because the remaining checks need a client to work on. */
    return 1;
  }
  expect_code("connect(client, NULL)", kavrel_client_connect(client, NULL), KAVREL_ERR_INVALID);
  expect_code("send_frame(client, NULL)", kavrel_client_send_frame(client, NULL),
              KAVREL_ERR_INVALID);
  /* The client is not null here, so the expected code changes from INVALID to PROTOCOL: the
     arguments are fine and the state is wrong. */
  expect_code("publish on a new client", kavrel_client_publish(client), KAVREL_ERR_PROTOCOL);
  expect_code("play on a new client", kavrel_client_play(client), KAVREL_ERR_PROTOCOL);
  expect_code("poll on a new client", kavrel_client_poll(client, 0), KAVREL_ERR_PROTOCOL);
  expect_code("send_frame on a new client", kavrel_client_send_frame(client, &frame),
              KAVREL_ERR_PROTOCOL);
  expect_code("connect to a URL that is not UTF-8",
              kavrel_client_connect(client, "rtmp://127.0.0.1/a/\xff"), KAVREL_ERR_INVALID);
  expect_code("connect to an upper-case scheme",
              kavrel_client_connect(client, "RTMP://127.0.0.1/a/b"), KAVREL_ERR_INVALID);
  kavrel_client_destroy(client);

  /* The reserved bytes are not read, whatever they hold. */
  memset(&config, 0xA5, sizeof config);
  /* The fill has also overwritten this pointer with A5 bytes, so it must be reset before create
     sees the record. */
  config.ca_file = NULL;
  config.insecure = 2;
  client = kavrel_client_create(&config);
  if (client == NULL) {
    fprintf(stderr, "a configuration with filled reserved bytes gave no client\n");
    ++failures;
  }
  kavrel_client_destroy(client);
  return failures == 0 ? 0 : 1;
}
