/* Frame functions through the shared library, compiled as strict C11. */
#include <kavrel.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

/* Calls functions that need neither a server nor a connection: error texts, version numbers, TLS
   support and the descriptor lookup. The two helpers compare a result with the wanted value, print
   a mismatch and add to this counter, so later checks still run. The exit status is 1 if anything
   was counted. */
static int failures = 0;

static void expect_text(int code, const char *want) {
  const char *got = kavrel_error_string(code);
  if (got == NULL || strcmp(got, want) != 0) {
    fprintf(stderr, "kavrel_error_string(%d) = \"%s\", want \"%s\"\n", code, got ? got : "(null)",
            want);
    ++failures;
  }
}

static void expect_int(const char *what, int got, int want) {
  if (got != want) {
    fprintf(stderr, "%s = %d, want %d\n", what, got, want);
    ++failures;
  }
}

int main(void) {
  char version[32];
  int dummy = 0;

  expect_text(KAVREL_OK, "OK");
  expect_text(KAVREL_ERR_IO, "I/O error");
  expect_text(KAVREL_ERR_TIMEOUT, "Timeout");
  expect_text(KAVREL_ERR_PROTOCOL, "Protocol error");
  expect_text(KAVREL_ERR_HANDSHAKE, "Handshake error");
  expect_text(KAVREL_ERR_CHUNK, "Chunk error");
  expect_text(KAVREL_ERR_AMF, "AMF error");
  expect_text(KAVREL_ERR_UNSUPPORTED, "Unsupported");
  expect_text(KAVREL_ERR_AUTH, "Authentication error");
  expect_text(KAVREL_ERR_INVALID, "Internal error");
  /* Codes outside the defined range, positive ones and the int limits included, share the text of
     KAVREL_ERR_INVALID. */
  expect_text(1, "Internal error");
  expect_text(2, "Internal error");
  expect_text(100, "Internal error");
  expect_text(-10, "Internal error");
  expect_text(INT_MIN, "Internal error");
  expect_text(INT_MAX, "Internal error");
  /* Addresses are compared here, not characters: repeated calls must give the same pointer, and
     the unknown code 42 must give the very string of -9. */
  if (kavrel_error_string(-3) != kavrel_error_string(-3) ||
      kavrel_error_string(-9) != kavrel_error_string(42)) {
    fprintf(stderr, "texts are not static\n");
    ++failures;
  }

  expect_int("KAVREL_ERR_INVALID", KAVREL_ERR_INVALID, -9);
  expect_int("kavrel_version_major", kavrel_version_major(), 0);
  expect_int("kavrel_version_minor", kavrel_version_minor(), 16);
  expect_int("kavrel_version_patch", kavrel_version_patch(), 1);
  expect_int("kavrel_tls_supported", kavrel_tls_supported(), 1);
  expect_int("kavrel_conn_get_fd(NULL)", kavrel_conn_get_fd(NULL), -1);
  /* A pointer that is not null but does not point to a connection gives -1 as well. */
  expect_int("kavrel_conn_get_fd(&dummy)", kavrel_conn_get_fd(&dummy), -1);

  /* The string is rebuilt from the three numbers, so the check below fails if the numbers and the
     text are not changed together. */
  snprintf(version, sizeof version, "%d.%d.%d", kavrel_version_major(), kavrel_version_minor(),
           kavrel_version_patch());
  if (strcmp(kavrel_version_string(), "0.16.1") != 0 ||
      strcmp(kavrel_version_string(), version) != 0) {
    fprintf(stderr, "kavrel_version_string = \"%s\"\n", kavrel_version_string());
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
