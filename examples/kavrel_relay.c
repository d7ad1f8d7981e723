/* kavrel-relay: an RTMP/RTMPS relay server on the addresses given, polled
 * until SIGINT or SIGTERM. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <kavrel.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define DEFAULT_TICK_MS 20
/* Sizes the fixed address array in main, so the parser checks the count against it before storing
   another one. */
#define MAX_ADDRESSES 64

/* The only state shared by the handler and main. sig_atomic_t makes the store indivisible to a
   signal, and volatile makes the loop read it afresh on each pass. */
static volatile sig_atomic_t stop_requested = 0;

/* Only sets the flag, because few calls are allowed inside a signal handler. Stopping and
   destroying the server is left to main. */
static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

/* The caller picks the stream: stdout when help was asked for, stderr when an unknown option is
   refused. */
static void usage(FILE *out) {
  fprintf(out,
          "usage: kavrel-relay [options] [address ...]\n"
          "\n"
          "Relays every stream published to it to the players of that stream.\n"
          "Addresses are host:port, host (port 1935) or [ipv6]:port;\n"
          "the default is 127.0.0.1:1935.\n"
          "\n"
          "options:\n"
          "  --cert FILE                 PEM certificate chain: serve RTMPS (needs --key)\n"
          "  --key FILE                  PEM private key of the certificate\n"
          "  --max-connections N         connections plus TLS handshakes in flight\n"
          "                              (0: 256, negative: no limit; default 0)\n"
          "  --max-conns-per-ip N        connections per peer address (0: 4)\n"
          "  --max-pending-tls-per-ip N  TLS handshakes in flight per peer address (0: 4)\n"
          "  --chunk-size N              outgoing chunk size, 128..65536 (0: 128)\n"
          "  --tick-ms N                 serve every N ms, 1..1000 (default 20): longer\n"
          "                              ticks batch more per send for less CPU, at the\n"
          "                              cost of latency\n"
          "  -h, --help                  this text\n");
}

/* Monotonic time, so setting the wall clock can't stretch or shrink a tick. Only the difference
   between two readings means anything. */
static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  /* The cast comes before the multiplication so that it is done in 64 bits even where time_t is
     narrower. */
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* A whole decimal int32, sign allowed. */
static int parse_int(const char *text, int32_t *out) {
  char *end = NULL;
  long value;
  errno = 0;
  value = strtol(text, &end, 10);
  /* end == text catches input without digits, and *end catches a tail, as in "20ms". errno reports
     overflow of long, which the range tests can't see where long is 32 bits. On failure *out keeps
     its old value. */
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return 0;
  *out = (int32_t)value;
  return 1;
}

/* Parses everything before creating the server, so a bad command line exits with 2 and has nothing
   to release. Failures to create, listen or poll exit with 1, a requested stop with 0. */
int main(int argc, char **argv) {
  kavrel_server_config config;
  const char *addresses[MAX_ADDRESSES];
  int address_count = 0;
  const char *cert = NULL;
  const char *key = NULL;
  kavrel_server *server;
  struct sigaction action;
  int i;
  int status = 0;
  int32_t tick_ms = DEFAULT_TICK_MS;

  /* Limits not named on the command line stay 0, which the usage text gives as the request for the
     default. */
  memset(&config, 0, sizeof config);
  for (i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    /* Numeric options only choose a target here and share the parsing below the chain. The other
       branches continue or return, so limit is never null there. */
    int32_t *limit = NULL;
    if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(arg, "--cert") == 0 || strcmp(arg, "--key") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "kavrel-relay: %s needs a file\n", arg);
        return 2;
      }
      /* Index 2 is the first letter after the dashes: 'c' for --cert, 'k' for --key. */
      if (arg[2] == 'c') {
        cert = argv[++i];
      } else {
        key = argv[++i];
      }
      continue;
    } else if (strcmp(arg, "--max-connections") == 0) {
      limit = &config.max_connections;
    } else if (strcmp(arg, "--max-conns-per-ip") == 0) {
      limit = &config.max_conns_per_ip;
    } else if (strcmp(arg, "--max-pending-tls-per-ip") == 0) {
      limit = &config.max_pending_tls_per_ip;
    } else if (strcmp(arg, "--chunk-size") == 0) {
      limit = &config.chunk_size;
    } else if (strcmp(arg, "--tick-ms") == 0) {
      limit = &tick_ms;
    } else if (arg[0] == '-' && arg[1] == '-') {
      fprintf(stderr, "kavrel-relay: unknown option %s\n", arg);
      usage(stderr);
      return 2;
    } else {
      if (address_count == MAX_ADDRESSES) {
        fprintf(stderr, "kavrel-relay: at most %d addresses\n", MAX_ADDRESSES);
        return 2;
      }
      addresses[address_count++] = arg;
      continue;
    }
    if (i + 1 >= argc || !parse_int(argv[i + 1], limit)) {
      fprintf(stderr, "kavrel-relay: %s needs a whole number\n", arg);
      return 2;
    }
    /* Steps over the value; the loop's own ++i then reaches the next argument. */
    ++i;
  }
  if (tick_ms < 1 || tick_ms > 1000) {
    fprintf(stderr, "kavrel-relay: --tick-ms takes 1..1000\n");
    return 2;
  }
  if ((cert == NULL) != (key == NULL)) {
    fprintf(stderr, "kavrel-relay: --cert and --key go together\n");
    return 2;
  }
  if (cert != NULL) {
    config.tls = 1;
    config.cert_file = cert;
    config.key_file = key;
  }
  /* Runs after parsing, so the default applies only when no address was given. */
  if (address_count == 0) addresses[address_count++] = "127.0.0.1:1935";

  /* Zeroed flags leave SA_RESTART unset. The handlers are in place before the server exists, so a
     signal during setup skips the loop and still passes through stop and destroy. */
  memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  server = kavrel_server_create(&config);
  if (server == NULL) {
    fprintf(stderr, "kavrel-relay: cannot create the server%s\n",
            cert != NULL ? " (the TLS line above says why)" : "");
    return 1;
  }
  /* All or nothing: one address that fails ends the program, even if earlier ones are already
     listening. */
  for (i = 0; i < address_count; ++i) {
    int rc = kavrel_server_listen(server, addresses[i]);
    if (rc != KAVREL_OK) {
      fprintf(stderr, "kavrel-relay: cannot listen on %s: %s\n", addresses[i],
              kavrel_error_string(rc));
      kavrel_server_destroy(server);
      return 1;
    }
    fprintf(stderr, "kavrel-relay: listening on %s (%s)\n", addresses[i],
            cert != NULL ? "RTMPS" : "RTMP");
  }

  /* One service round per tick: the sleep is what the round left of the
   * tick, so a busy server keeps its pace instead of adding the sleep to
   * its work. */
  while (!stop_requested) {
    int64_t start = now_ns();
    int64_t left_ns;
    int rc = kavrel_server_poll(server, 0);
    if (rc != KAVREL_OK) {
      fprintf(stderr, "kavrel-relay: poll failed: %s\n", kavrel_error_string(rc));
      status = 1;
      break;
    }
    /* With a 20 ms tick, a 6 ms round leaves 14000000 ns to sleep. A 25 ms round leaves -5000000,
       so the next one starts at once and the overrun isn't made up later. */
    left_ns = (int64_t)tick_ms * 1000000 - (now_ns() - start);
    if (left_ns > 0) {
      struct timespec pause;
      /* tv_nsec must stay below one second: a full 1000000000 ns becomes 1 s and 0 ns. */
      pause.tv_sec = (time_t)(left_ns / 1000000000);
      pause.tv_nsec = (long)(left_ns % 1000000000);
      /* A handled signal ends the sleep early, and the loop condition then sees the flag. */
      nanosleep(&pause, NULL);
    }
  }
  /* Reached both after a signal and after a failed poll; status tells them apart. */
  kavrel_server_stop(server);
  kavrel_server_destroy(server);
  if (status == 0) fprintf(stderr, "kavrel-relay: stopped\n");
  return status;
}
