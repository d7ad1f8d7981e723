/* The layout of kavrel_frame_info as the C compiler sees it, compiled as strict C11. */
#include <kavrel.h>
#include <stdio.h>

#include "layout_check.h"

/* Compares the size, alignment and field offsets of the record with fixed numbers, then tests the
   sign of three fields by storing extreme values in them. Mismatches are counted in layout_check.h
   and decide the exit status. */
int main(void) {
  kavrel_frame_info info = {0};

  expect_size("sizeof(kavrel_frame_info)", sizeof(kavrel_frame_info), 56);
  expect_size("_Alignof(kavrel_frame_info)", _Alignof(kavrel_frame_info), 8);
  FIELD(kavrel_frame_info, kind, 0, 4);
  FIELD(kavrel_frame_info, timestamp, 4, 4);
  FIELD(kavrel_frame_info, composition_time, 8, 4);
  FIELD(kavrel_frame_info, size, 12, 4);
  FIELD(kavrel_frame_info, data, 16, 8);
  FIELD(kavrel_frame_info, audio_codec, 24, 4);
  FIELD(kavrel_frame_info, audio_rate, 28, 4);
  FIELD(kavrel_frame_info, audio_stereo, 32, 1);
  FIELD(kavrel_frame_info, audio_bits, 33, 1);
  FIELD(kavrel_frame_info, audio_fourcc, 34, 5);
  /* audio_fourcc ends at 34 + 5 = 39, so one byte of padding precedes this 4-byte field. */
  FIELD(kavrel_frame_info, video_codec, 40, 4);
  FIELD(kavrel_frame_info, video_fourcc, 44, 5);
  FIELD(kavrel_frame_info, video_frame_type, 49, 1);
  FIELD(kavrel_frame_info, is_metadata, 50, 1);
  /* The last field ends at 52; four bytes of padding bring the size to 56, a multiple of the
     alignment 8. */
  FIELD(kavrel_frame_info, track_id, 51, 1);

  /* Signedness: only the composition time is signed. */
  info.composition_time = -1;
  /* An unsigned field keeps 4294967295 here, while a signed one would compare below zero. */
  info.kind = (uint32_t)-1;
  info.track_id = (uint8_t)0xFF;
  if (!(info.composition_time < 0) || !(info.kind > 0) || info.track_id != 255) {
    fprintf(stderr, "field signedness is wrong\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
