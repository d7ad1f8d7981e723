// What of a stream's video one player can decode, by track: the relay sends
// a player no frame decoded from pictures it was not sent. Pure bookkeeping
// over the facts of each frame; nothing is allocated.
#pragma once

#include <cstdint>

#include "media/message_facts.h"

namespace kavrel::media {

class VideoSync {
 public:
  // The player's video starts or restarts inside a group of pictures (play,
  // unpause, video turned back on): every track waits for its next
  // keyframe.
  void restart() {
    started_.clear();
    fresh_.clear();
  }

  // A video message of the publisher with this connection id. Another
  // publisher's frames (a reconnecting encoder, say) are decoded from
  // pictures of its own encoder: every track waits for its keyframe.
  void from_publisher(int64_t conn_id) {
    if (conn_id == publisher_) return;
    publisher_ = conn_id;
    restart();
  }

  // Whether a frame may be sent now. A frame decoded from earlier pictures
  // of a track that has not started is held back, and the tracks it
  // carries wait for their next keyframe (what follows may refer to it).
  bool may_send(const MessageFacts &f) {
    switch (f.picture) {
      case VideoPicture::None:
      case VideoPicture::Keyframe:
        return true;
      case VideoPicture::Dependent:
      case VideoPicture::DecodableLeading:
        if (started_.covers(f.tracks)) return true;
        started_.remove_all(f.tracks);
        return false;
      case VideoPicture::Leading:
        // Decoded from the group before the keyframe: only for a player
        // that had it.
        return started_.covers(f.tracks) && !fresh_.meets(f.tracks);
    }
    return true;
  }

  // The frame was sent.
  void sent(const MessageFacts &f) {
    if (f.picture == VideoPicture::Keyframe) {
      // The tracks that start here have none of the pictures before it.
      TrackSet starting = f.tracks;
      starting.remove_all(started_);
      fresh_.remove_all(f.tracks);
      fresh_.add_all(starting);
      started_.add_all(f.tracks);
    } else if (f.picture == VideoPicture::Dependent) {
      // In decode order a keyframe's leading pictures all come before the
      // first picture that follows it in display order too.
      fresh_.remove_all(f.tracks);
    }
  }

  // The frame was skipped (congestion): what may refer to it cannot be
  // decoded any more.
  void lost(const MessageFacts &f) {
    if (f.picture == VideoPicture::Leading) {
      fresh_.add_all(f.tracks);
    } else if (f.picture != VideoPicture::None) {
      started_.remove_all(f.tracks);
    }
  }

  const TrackSet &started() const { return started_; }
  const TrackSet &fresh() const { return fresh_; }

 private:
  // Tracks that had a keyframe sent since the video last started or broke
  // off.
  TrackSet started_;
  // Of those, the ones whose latest keyframe was their start: their leading
  // pictures refer to pictures never sent.
  TrackSet fresh_;
  // Whose video it was last offered; connection ids start at 1.
  int64_t publisher_ = 0;
};

}  // namespace kavrel::media
