/* Checks of a C record's size and field layout, for the C-interface tests. */
#ifndef KAVREL_TEST_LAYOUT_CHECK_H
#define KAVREL_TEST_LAYOUT_CHECK_H

#include <stddef.h>
#include <stdio.h>

static int failures = 0;

static void expect_size(const char *what, size_t got, size_t want) {
  if (got != want) {
    fprintf(stderr, "%s = %zu, want %zu\n", what, got, want);
    ++failures;
  }
}

/* The offset and the width of one field of type. */
#define FIELD(type, name, offset, width)                                \
  do {                                                                  \
    expect_size("offsetof(" #name ")", offsetof(type, name), offset);   \
    expect_size("sizeof(" #name ")", sizeof(((type *)0)->name), width); \
  } while (0)

#endif
