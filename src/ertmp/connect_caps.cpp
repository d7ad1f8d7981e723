// FourCC list and map records, their packed forms and the supported codec set.
#include "ertmp/connect_caps.h"

#include "buffer/byte_reader.h"
#include "check.h"

namespace kavrel::ertmp {

namespace connect_caps {

using buffer::ByteReader;

Result FourCcList::push(const char *bytes, size_t length) {
  if (count == kMaxEntries) return Result::Io;
  if (length == 1) {
    if (bytes[0] != '*') return Result::Io;
    entries[count++] = FourCcEntry::wildcard();
    return Result::Ok;
  }
  if (length < 4) return Result::Io;
  entries[count++] = FourCcEntry::of({bytes, length});
  return Result::Ok;
}

void FourCcInfoMap::append(const FourCcEntry &fourcc, uint32_t entry_flags) {
  KAVREL_CHECK(count < kMaxEntries);
  fourccs[count] = fourcc;
  flags[count] = entry_flags;
  ++count;
}

namespace {

// One packed entry: a 2-byte length of 1 or 4 and that many bytes. False
// when the entry is not there in that shape.
bool read_packed_entry(ByteReader &r, std::span<const uint8_t> &bytes) {
  uint16_t length;
  if (r.read_u16be(length) != Result::Ok) return false;
  if (length != 1 && length != 4) return false;
  return r.read_span(length, bytes) == Result::Ok;
}

// A 1-byte entry must be the wildcard.
Result entry_of(std::span<const uint8_t> bytes, FourCcEntry &entry) {
  if (bytes.size() == 1) {
    if (bytes[0] != '*') return Result::Io;
    entry = FourCcEntry::wildcard();
  } else {
    entry = FourCcEntry::of({reinterpret_cast<const char *>(bytes.data()), bytes.size()});
  }
  return Result::Ok;
}

// True when n entries in the given layout end exactly at the end of the body.
bool packed_layout_fits(std::span<const uint8_t> body, uint64_t n, bool with_flags) {
  ByteReader r(body.subspan(4));
  for (uint64_t i = 0; i < n; ++i) {
    std::span<const uint8_t> bytes;
    if (!read_packed_entry(r, bytes)) return false;
    if (with_flags && r.skip(4) != Result::Ok) return false;
  }
  return r.at_end();
}

}  // namespace

Result parse_packed_fourcc_list(std::span<const uint8_t> body, FourCcList &list) {
  ByteReader r(body);
  uint32_t count;
  KAVREL_TRY(r.read_u32be(count));
  list.clear();
  const uint64_t n = count < kMaxEntries ? count : kMaxEntries;
  for (uint64_t i = 0; i < n; ++i) {
    std::span<const uint8_t> bytes;
    // Peers pad or truncate this form; whatever arrived in shape is kept.
    if (!read_packed_entry(r, bytes)) break;
    FourCcEntry entry;
    KAVREL_TRY(entry_of(bytes, entry));
    list.entries[list.count++] = entry;
  }
  return Result::Ok;
}

Result parse_packed_fourcc_info_map(std::span<const uint8_t> body, FourCcInfoMap &map) {
  if (body.size() < 4) return Result::Io;
  map.clear();
  ByteReader r(body);
  uint32_t count;
  KAVREL_TRY(r.read_u32be(count));
  if (count == 0) return r.at_end() ? Result::Ok : Result::Io;
  const uint64_t n = count < kMaxEntries ? count : kMaxEntries;
  bool with_flags = packed_layout_fits(body, n, true);
  if (!with_flags && !packed_layout_fits(body, n, false)) return Result::Io;
  for (uint64_t i = 0; i < n; ++i) {
    std::span<const uint8_t> bytes;
    bool shaped = read_packed_entry(r, bytes);
    KAVREL_CHECK(shaped);  // the layout check walked these bytes already
    FourCcEntry entry;
    KAVREL_TRY(entry_of(bytes, entry));
    uint32_t flags = kInfoAllFlags;
    if (with_flags) {
      bool read = r.read_u32be(flags) == Result::Ok;
      KAVREL_CHECK(read);
    }
    map.append(entry, flags);
  }
  return Result::Ok;
}

}  // namespace connect_caps

bool is_supported_fourcc(std::string_view bytes) {
  static constexpr std::string_view kSupported[] = {
      ".mp3", "Opus", "ac-3", "ec-3", "fLaC", "mp4a", "av01", "avc1", "hvc1", "vp09",
  };
  if (bytes == "*") return true;
  for (std::string_view s : kSupported) {
    if (bytes == s) return true;
  }
  return false;
}

}  // namespace kavrel::ertmp
