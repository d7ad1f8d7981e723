// A second RTMP chunk-stream parser for tests, written from the chunk format
// alone and sharing no code with src/chunk, so that the bytes the library
// sends can be checked by an implementation that cannot share its faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kavrel::test {

// One whole message of the parsed stream.
struct ParsedMessage {
  uint32_t chunk_stream_id = 0;
  uint8_t type_id = 0;
  uint32_t message_stream_id = 0;
  // Absolute, modulo 2^32: deltas and extended timestamps applied.
  uint32_t timestamp = 0;
  // Header format (0-3) of the chunk that started the message.
  uint8_t format = 0;
  std::vector<uint8_t> payload;

  bool operator==(const ParsedMessage &) const = default;
};

// Header fields and payload size, for failure messages.
std::ostream &operator<<(std::ostream &os, const ParsedMessage &m);

// Parses one direction of a connection, starting right after the handshake,
// from bytes given in pieces of any size. It is stricter than a peer needs to
// be, since it checks a sender:
// - a format 2 or 3 chunk needs an earlier format 0 or 1 header on its chunk
//   stream (a format 1 header on a new chunk stream starts from message
//   stream 0 and timestamp 0);
// - a format 0, 1 or 2 header while the stream's message is unfinished is an
//   error (only Abort Message may end a message early);
// - a format 3 chunk after a header with an extended timestamp carries 4
//   bytes that must repeat that header's extended value;
// - a format 3 chunk that starts a message adds the timestamp value of the
//   stream's last format 0/1/2 header (for format 0, its absolute value).
// SetChunkSize (type 1: 4 bytes, top bit clear, not 0) takes effect for the
// chunks after it, on every chunk stream; Abort Message (type 2) drops the
// named stream's unfinished message. Both are also reported as messages.
class ChunkParser {
 public:
  // The sender's chunk size where parsing starts: 128 at the start of a
  // connection.
  explicit ChunkParser(uint32_t chunk_size = 128);

  // Takes the next bytes of the stream and parses every chunk they
  // complete. False once the stream is malformed, for this and every later
  // call; error() tells what and where.
  bool feed(std::span<const uint8_t> bytes);

  // The messages completed so far, in the order their last chunks arrived.
  const std::vector<ParsedMessage> &messages() const { return messages_; }
  // Hands them over and starts an empty list.
  std::vector<ParsedMessage> take_messages();

  bool failed() const { return !error_.empty(); }
  // Empty while the stream is well-formed; otherwise the first fault, with
  // its byte offset in the stream.
  const std::string &error() const { return error_; }
  uint32_t chunk_size() const { return chunk_size_; }
  // Bytes given but not yet parsed: the start of an incomplete chunk.
  size_t pending_bytes() const { return pending_.size() - start_; }
  // Offset in the stream of the first byte not yet parsed.
  uint64_t parsed_bytes() const { return parsed_; }
  // True when the stream could end here: no partial chunk and no message
  // partly received.
  bool at_message_boundary() const;

 private:
  struct Stream {
    bool has_header = false;
    uint32_t message_stream_id = 0;
    uint32_t length = 0;
    uint8_t type_id = 0;
    uint32_t timestamp = 0;
    // Timestamp value of the last format 0/1/2 header: absolute for format
    // 0, else the delta; the extended value when it had one.
    uint32_t last_value = 0;
    bool extended = false;
    bool in_progress = false;
    uint8_t first_format = 0;
    std::vector<uint8_t> partial;
  };

  // Parses one chunk at p (n bytes available): the bytes it took, 0 when the
  // chunk is not all there yet or the stream is malformed (error_ set).
  size_t parse_chunk(const uint8_t *p, size_t n);
  void complete(uint32_t chunk_stream_id, Stream &s);
  void fail(std::string what);

  uint32_t chunk_size_;
  std::map<uint32_t, Stream> streams_;
  std::vector<ParsedMessage> messages_;
  std::vector<uint8_t> pending_;
  size_t start_ = 0;  // first unparsed byte of pending_
  uint64_t parsed_ = 0;
  std::string error_;
};

}  // namespace kavrel::test
