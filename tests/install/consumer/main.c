/* Smallest application of the installed library. */
#include <kavrel.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  printf("kavrel %s\n", kavrel_version_string());
  return strcmp(kavrel_error_string(KAVREL_ERR_TIMEOUT), "Timeout") == 0 ? 0 : 1;
}
