/* The layout of kavrel_server_config as the C compiler sees it, compiled as
 * strict C11, and the server functions' null-pointer rules. */
#include <kavrel.h>
#include <stdio.h>

#include "layout_check.h"

/* Compares the record's layout with fixed numbers, then tries the server functions with null
   pointers, and last with a real server that has not begun to listen. Mismatches are printed and
   counted in layout_check.h, and the count decides the exit status. */
int main(void) {
  kavrel_server_config config = {0};
  kavrel_server *server;

  expect_size("sizeof(kavrel_server_config)", sizeof(kavrel_server_config), 56);
  expect_size("_Alignof(kavrel_server_config)", _Alignof(kavrel_server_config), 8);
  FIELD(kavrel_server_config, max_connections, 0, 4);
  FIELD(kavrel_server_config, chunk_size, 4, 4);
  FIELD(kavrel_server_config, tls, 8, 4);
  FIELD(kavrel_server_config, reserved0, 12, 4);
  FIELD(kavrel_server_config, cert_file, 16, 8);
  FIELD(kavrel_server_config, key_file, 24, 8);
  /* Twelve reserved bytes from 32 end at 44, where the next field starts without a gap. */
  FIELD(kavrel_server_config, reserved1, 32, 12);
  FIELD(kavrel_server_config, max_pending_tls_per_ip, 44, 4);
  FIELD(kavrel_server_config, max_conns_per_ip, 48, 4);
  FIELD(kavrel_server_config, reserved2, 52, 4);

  config.max_connections = -1;
  if (!(config.max_connections < 0)) {
    fprintf(stderr, "max_connections is not signed\n");
    ++failures;
  }
  /* The record is used again for create below, so the negative test value must not stay in it. */
  config.max_connections = 0;

  if (kavrel_server_create(NULL) != NULL) {
    fprintf(stderr, "create(NULL) gave a server\n");
    ++failures;
  }
  kavrel_server_stop(NULL);
  kavrel_server_destroy(NULL);
  /* Both calls must refuse, since one other result is enough to make the condition true. */
  if (kavrel_server_listen(NULL, "127.0.0.1:0") != KAVREL_ERR_INVALID ||
      kavrel_server_poll(NULL, 0) != KAVREL_ERR_INVALID) {
    fprintf(stderr, "a null server was not refused\n");
    ++failures;
  }
  server = kavrel_server_create(&config);
  if (server == NULL) {
    fprintf(stderr, "a plain server with null paths was not created\n");
    ++failures;
  } else {
    /* The poll comes after the two refused listen calls, so it also shows that neither left the
       server listening. */
    if (kavrel_server_listen(server, NULL) != KAVREL_ERR_INVALID ||
        kavrel_server_listen(server, "\xff") != KAVREL_ERR_INVALID ||
        kavrel_server_poll(server, 0) != KAVREL_ERR_INVALID) {
      fprintf(stderr, "bad arguments or polling before listen were not refused\n");
      ++failures;
    }
    /* Stop is called here on a server that never listened, and destroy must still work after it. */
    kavrel_server_stop(server);
    kavrel_server_destroy(server);
  }
  return failures == 0 ? 0 : 1;
}
