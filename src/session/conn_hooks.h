// ConnHooks: the optional callbacks through which an embedding layer could
// take part in a connection's decisions, and the record of an asynchronous
// authorization that is still waiting for its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clock.h"
#include "media/frame_info.h"
#include "message/shared_object.h"

namespace kavrel::session {

// Answer of an asynchronous authorization slot: decision 0 allows, 1
// refuses, anything else leaves the request pending under ticket.
struct AuthAnswer {
  uint32_t decision = 0;
  uint64_t ticket = 0;
};

// Ten optional slots, copied from the server into every connection. The C
// interface fills none of them, so an empty slot's built-in policy is what
// runs there. Every slot but frame and connect_done gets the connection id.
struct ConnHooks {
  // Each published frame or track frame; the record is valid for the call.
  std::function<void(const FrameInfo *)> frame;
  // kind 0 audio, 1 video, 2 data (no codec tag for data); true admits.
  std::function<bool(int64_t id, uint32_t kind, std::optional<std::string_view> codec_tag)>
      codec_admission;
  std::function<void()> connect_done;
  std::function<bool(int64_t id, std::string_view app, std::string_view stream)> publish_auth;
  std::function<bool(int64_t id, std::string_view app, std::string_view stream)> play_auth;
  std::function<AuthAnswer(int64_t id, std::string_view app, std::string_view stream)>
      publish_auth_async;
  std::function<AuthAnswer(int64_t id, std::string_view app, std::string_view stream)>
      play_auth_async;
  // The message is valid for the call; true passes it to the handler.
  std::function<bool(int64_t id, const message::SharedObjectMessage *)> shared_object_filter;
  std::function<void(int64_t id, const message::SharedObjectMessage *)> shared_object_handler;
  // true removes the route whoever holds it.
  std::function<bool(int64_t id, std::string_view app, std::string_view stream)> release_stream;
};

// A publish or play request whose asynchronous authorization is pending.
struct PendingAuth {
  std::string stream;
  TimePoint requested_at{};
  uint64_t ticket = 0;
};

}  // namespace kavrel::session
