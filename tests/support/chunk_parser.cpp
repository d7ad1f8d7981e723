// The independent chunk-stream parser of the tests.
#include "support/chunk_parser.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace kavrel::test {

namespace {

// Rebuilds messages from raw chunk bytes. feed() appends input to pending_ and runs parse_chunk()
// until a chunk is incomplete or faulty; complete() turns a full payload into a ParsedMessage and
// applies chunk-size and abort messages at once, so the chunks behind them are parsed under the
// new state. streams_ keeps, per chunk stream, the header fields that shorter formats leave out. A
// fault recorded by fail() ends parsing, and later feed() calls return false.
constexpr uint32_t kExtendedMark = 0xFFFFFF;
constexpr uint8_t kSetChunkSize = 1;
constexpr uint8_t kAbortMessage = 2;

uint32_t be24(const uint8_t *p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

uint32_t be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t le32(const uint8_t *p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const ParsedMessage &m) {
  return os << "{csid " << m.chunk_stream_id << " type " << int{m.type_id} << " msid "
            << m.message_stream_id << " ts " << m.timestamp << " fmt " << int{m.format} << " "
            << m.payload.size() << " bytes}";
}

ChunkParser::ChunkParser(uint32_t chunk_size) : chunk_size_(chunk_size) {}

bool ChunkParser::feed(std::span<const uint8_t> bytes) {
  if (failed()) return false;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  for (;;) {
    // Zero means an incomplete chunk or a fault; a taken chunk counts at least its one-byte
    // header, so the loop moves forward.
    const size_t taken = parse_chunk(pending_.data() + start_, pending_.size() - start_);
    if (taken == 0) break;
    start_ += taken;
    parsed_ += taken;
  }
  // Parsed bytes are dropped in bulk, so byte-at-a-time feeding stays linear.
  if (start_ > 4096 && start_ * 2 > pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  return !failed();
}

std::vector<ParsedMessage> ChunkParser::take_messages() { return std::exchange(messages_, {}); }

bool ChunkParser::at_message_boundary() const {
  if (pending_bytes() != 0) return false;
  return std::none_of(streams_.begin(), streams_.end(),
                      [](const auto &entry) { return entry.second.in_progress; });
}

void ChunkParser::fail(std::string what) {
  // parsed_ counts finished chunks, so the offset names the start of the faulty one.
  error_ = "at byte " + std::to_string(parsed_) + ": " + std::move(what);
}

// Returns the chunk's size. While bytes are missing it returns 0 before changing stream state, so
// a later feed() can parse the same chunk again from its start.
size_t ChunkParser::parse_chunk(const uint8_t *p, size_t n) {
  if (failed() || n == 0) return 0;
  const uint8_t format = p[0] >> 6;
  uint32_t id = p[0] & 0x3F;
  size_t pos = 1;
  if (id == 0) {  // two-byte form: ids 64-319
    if (n < 2) return 0;
    id = 64 + uint32_t{p[1]};
    pos = 2;
  } else if (id == 1) {  // three-byte form: ids 64-65599, little-endian
    if (n < 3) return 0;
    // Bytes 01 00 01 give 64 + 0 + 256 * 1 = 320.
    id = 64 + uint32_t{p[1]} + 256 * uint32_t{p[2]};
    pos = 3;
  }
  static constexpr size_t kHeaderBytes[4] = {11, 7, 3, 0};
  if (n < pos + kHeaderBytes[format]) return 0;

  auto found = streams_.find(id);
  Stream *s = found == streams_.end() ? nullptr : &found->second;
  // Only a fault needs the text.
  auto which = [&] {
    return "chunk stream " + std::to_string(id) + ", format " + std::to_string(format);
  };
  if (format >= 2 && (s == nullptr || !s->has_header)) {
    fail(which() + " without an earlier format 0 or 1 header");
    return 0;
  }
  // Formats 0 to 2 open a message; just format 3 may continue one.
  if (format <= 2 && s != nullptr && s->in_progress) {
    fail(which() + " header inside an unfinished message of " + std::to_string(s->partial.size()) +
         "/" + std::to_string(s->length) + " bytes");
    return 0;
  }

  uint32_t value = 0, length = 0, msid = 0;
  uint8_t type = 0;
  // The absolute timestamp in format 0, a delta in formats 1 and 2.
  if (format <= 2) value = be24(p + pos);
  if (format <= 1) {
    length = be24(p + pos + 3);
    type = p[pos + 6];
  }
  if (format == 0) msid = le32(p + pos + 7);
  pos += kHeaderBytes[format];

  // Format 3 has no timestamp field, so the stream's last header decides whether four more bytes
  // follow.
  const bool extended = format <= 2 ? value == kExtendedMark : s->extended;
  if (extended) {
    if (n < pos + 4) return 0;
    const uint32_t ext = be32(p + pos);
    if (format <= 2) {
      value = ext;
    } else if (ext != s->last_value) {
      fail(which() + " repeats extended timestamp " + std::to_string(ext) + ", its header had " +
           std::to_string(s->last_value));
      return 0;
    }
    pos += 4;
  }

  const bool starts = s == nullptr || !s->in_progress;
  const uint32_t message_length = format <= 1 ? length : s->length;
  const size_t received = starts ? 0 : s->partial.size();
  // A 300-byte message at chunk size 128 arrives as 128, 128 and 44. The size is read anew per
  // chunk, so a change can fall in the middle of a message.
  const size_t piece = std::min<size_t>(chunk_size_, message_length - received);
  if (n < pos + piece) return 0;

  // The whole chunk is there: from here on it is taken.
  if (s == nullptr) s = &streams_[id];
  switch (format) {
    case 0:
      s->timestamp = value;
      s->message_stream_id = msid;
      [[fallthrough]];
    case 1:
      if (format == 1) s->timestamp += value;
      s->length = length;
      s->type_id = type;
      s->has_header = true;
      s->extended = extended;
      s->last_value = value;
      break;
    case 2:
      s->timestamp += value;
      s->extended = extended;
      s->last_value = value;
      break;
    default:
      // A message opened by format 3 reuses the last value: after a delta of 20 it adds 20, and
      // after a format 0 timestamp of 1000 it reaches 2000. A continuation leaves the timestamp
      // alone.
      if (starts) s->timestamp += s->last_value;
      break;
  }
  if (starts) {
    s->first_format = format;
    s->partial.clear();
    s->partial.reserve(message_length);
    s->in_progress = true;
  }
  s->partial.insert(s->partial.end(), p + pos, p + pos + piece);
  // An empty message completes on its header alone, as 0 == 0.
  if (s->partial.size() == s->length) complete(id, *s);
  // complete() may reject the message; returning 0 then stops the loop in feed().
  return failed() ? 0 : pos + piece;
}

void ChunkParser::complete(uint32_t chunk_stream_id, Stream &s) {
  s.in_progress = false;
  ParsedMessage m{chunk_stream_id, s.type_id,      s.message_stream_id,
                  s.timestamp,     s.first_format, std::move(s.partial)};
  s.partial = {};
  if (m.type_id == kSetChunkSize || m.type_id == kAbortMessage) {
    if (m.payload.size() != 4) {
      fail("control message of type " + std::to_string(m.type_id) + " with " +
           std::to_string(m.payload.size()) + " body bytes");
      return;
    }
    const uint32_t v = be32(m.payload.data());
    if (m.type_id == kSetChunkSize) {
      if (v == 0 || v > 0x7FFFFFFF) {
        fail("SetChunkSize " + std::to_string(v));
        return;
      }
      chunk_size_ = v;
    } else if (auto target = streams_.find(v); target != streams_.end()) {
      // The header fields stay, so a following format 3 chunk on that stream opens a new message
      // instead of continuing the dropped one.
      target->second.in_progress = false;
      target->second.partial.clear();
    }
  }
  messages_.push_back(std::move(m));
}

}  // namespace kavrel::test
