// Publish, play and sending frames.
#include <algorithm>

#include "buffer/byte_reader.h"
#include "client/client.h"
#include "message/command.h"
#include "message/control.h"

namespace kavrel::client {

namespace {

constexpr uint32_t kMinOutChunkSize = 128;

}  // namespace

Result Client::wait_status(std::string_view expected_code, TimePoint deadline) {
  // One read budget for the whole wait, however many onStatus come first.
  uint64_t budget = kReplyReadBudget;
  for (;;) {
    std::vector<uint8_t> reply;
    KAVREL_TRY(wait_command("onStatus", deadline, budget, reply));
    buffer::ByteReader r(reply);
    bool matches = false;
    KAVREL_TRY(message::command::check_on_status(r, expected_code, matches));
    if (matches) return Result::Ok;
  }
}

Result Client::publish() {
  if (state != ClientState::StreamCreated) return Result::Protocol;
  const TimePoint deadline = setup_deadline();
  buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(256);
  KAVREL_TRY(message::command::encode_publish(body, stream, "live"));
  KAVREL_TRY(send_command(stream_id, body.unread_span(), deadline));
  KAVREL_TRY(wait_status("NetStream.Publish.Start", deadline));
  state = ClientState::Publishing;

  // Announced now and written with the first flush, ahead of every frame
  // framed at the new size.
  const uint32_t size = std::clamp(publish_chunk_size, kMinOutChunkSize, kMaxOutChunkSize);
  if (size != out_chunk_size) {
    buffer::ByteBuffer value = buffer::ByteBuffer::with_capacity(4);
    KAVREL_TRY(message::control::write_u32_body(value, size));
    chunk::state::MessageHeader header;
    header.chunk_stream_id = message::control::kControlChunkStreamId;
    header.type_id = message::control::type_id(message::control::MessageType::SetChunkSize);
    header.length = 4;
    KAVREL_TRY(chunk::writer::write_message(tx, header, value.unread_span(),
                                            static_cast<uint32_t>(out_chunk_size)));
    out_chunk_size = size;
  }
  return Result::Ok;
}

Result Client::play() {
  if (state != ClientState::StreamCreated) return Result::Protocol;
  const TimePoint deadline = setup_deadline();
  buffer::ByteBuffer body = buffer::ByteBuffer::with_capacity(256);
  KAVREL_TRY(message::command::encode_play(body, stream));
  KAVREL_TRY(send_command(stream_id, body.unread_span(), deadline));
  KAVREL_TRY(wait_status("NetStream.Play.Start", deadline));
  state = ClientState::Playing;
  return Result::Ok;
}

Result Client::send_frame(const FrameInfo *frame) {
  if (frame == nullptr) return Result::Invalid;
  if (state != ClientState::Publishing) return Result::Protocol;
  if (frame->kind > media::kKindDataAlt) return Result::Invalid;
  if (frame->size != 0) {
    if (frame->data == nullptr) return Result::Invalid;
    if (frame->size > kMaxFrameBytes) return Result::Protocol;
  }
  // Closed after a failure that left the stream unreadable.
  if (transport.is_gone()) return Result::Invalid;
  // The stream has ended (finish): the socket takes nothing more.
  if (end_sent) return Result::Io;
  KAVREL_TRY(flush_nonblocking().result);
  KAVREL_TRY(receive_step(0));
  // Encoding into the send buffer is the one copy the frame gets: the
  // caller may reuse its bytes once the call returns.
  const std::span<const uint8_t> body(frame->size != 0 ? frame->data : nullptr, frame->size);
  const chunk::writer::MediaHeader media{frame->kind, stream_id, frame->timestamp};
  KAVREL_TRY(chunk::writer::write_media_message(tx, last_headers, header_compression, media, body,
                                                static_cast<uint32_t>(out_chunk_size)));
  return flush_nonblocking().result;
}

}  // namespace kavrel::client
