/* The layout of kavrel_frame_info as the C compiler sees it, compiled as strict C11. */
#include <kavrel.h>
#include <stddef.h>
#include <stdio.h>

static int failures = 0;

static void expect_size(const char *what, size_t got, size_t want) {
  if (got != want) {
    fprintf(stderr, "%s = %zu, want %zu\n", what, got, want);
    ++failures;
  }
}

#define FIELD(name, offset, width)                                              \
  do {                                                                          \
    expect_size("offsetof(" #name ")", offsetof(kavrel_frame_info, name), offset); \
    expect_size("sizeof(" #name ")", sizeof(((kavrel_frame_info *)0)->name), width); \
  } while (0)

int main(void) {
  kavrel_frame_info info = {0};

  expect_size("sizeof(kavrel_frame_info)", sizeof(kavrel_frame_info), 56);
  expect_size("_Alignof(kavrel_frame_info)", _Alignof(kavrel_frame_info), 8);
  FIELD(kind, 0, 4);
  FIELD(timestamp, 4, 4);
  FIELD(composition_time, 8, 4);
  FIELD(size, 12, 4);
  FIELD(data, 16, 8);
  FIELD(audio_codec, 24, 4);
  FIELD(audio_rate, 28, 4);
  FIELD(audio_stereo, 32, 1);
  FIELD(audio_bits, 33, 1);
  FIELD(audio_fourcc, 34, 5);
  FIELD(video_codec, 40, 4);
  FIELD(video_fourcc, 44, 5);
  FIELD(video_frame_type, 49, 1);
  FIELD(is_metadata, 50, 1);
  FIELD(track_id, 51, 1);

  /* Signedness: only the composition time is signed. */
  info.composition_time = -1;
  info.kind = (uint32_t)-1;
  info.track_id = (uint8_t)0xFF;
  if (!(info.composition_time < 0) || !(info.kind > 0) || info.track_id != 255) {
    fprintf(stderr, "field signedness is wrong\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
