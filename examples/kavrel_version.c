/* Prints the library version and the text of every result code. */
#include <kavrel.h>
#include <stdio.h>

int main(void) {
  int code;
  printf("kavrel %s (%d.%d.%d), TLS %s\n", kavrel_version_string(), kavrel_version_major(),
         kavrel_version_minor(), kavrel_version_patch(),
         kavrel_tls_supported() ? "supported" : "not supported");
  for (code = KAVREL_OK; code >= KAVREL_ERR_INVALID; --code) {
    printf("%3d  %s\n", code, kavrel_error_string(code));
  }
  return 0;
}
