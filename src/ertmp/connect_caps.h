// Enhanced RTMP capability records: FourCC lists and info maps of fixed room,
// the per-side ErtmpCaps, their packed Long String forms and the codec set the
// server supports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "check.h"
#include "result.h"

namespace kavrel::ertmp {

namespace connect_caps {

// Lists and maps live inside the record, so capability handling never
// allocates; 16 covers every codec a peer can usefully announce.
inline constexpr size_t kMaxEntries = 16;

// capsEx bits.
inline constexpr uint32_t kCapsExReconnect = 0x01;
inline constexpr uint32_t kCapsExMultitrack = 0x02;

// videoFourCcInfoMap flag that marks a FourCC the peer can forward.
inline constexpr uint32_t kInfoCanForward = 0x04;
// Flags of a map entry given without any (strict array and flagless packed forms).
inline constexpr uint32_t kInfoAllFlags = 0x07;

// Four FourCC bytes and a NUL. Any entry whose first byte is '*' counts as
// the wildcard; the one this code makes is '*' and four zero bytes.
struct FourCcEntry {
  std::array<char, 5> bytes{};

  static FourCcEntry wildcard() {
    FourCcEntry e;
    e.bytes[0] = '*';
    return e;
  }
  // The first four bytes of `code`, which must hold at least four.
  static FourCcEntry of(std::string_view code) {
    KAVREL_CHECK(code.size() >= 4);
    FourCcEntry e;
    for (size_t i = 0; i < 4; ++i) e.bytes[i] = code[i];
    return e;
  }

  bool is_wildcard() const { return bytes[0] == '*'; }
  std::string_view code() const { return {bytes.data(), 4}; }
  bool operator==(const FourCcEntry &) const = default;
};

struct FourCcList {
  std::array<FourCcEntry, kMaxEntries> entries{};
  uint64_t count = 0;  // entries in use, in the order they were added

  // One entry: "*" (length 1) is the wildcard, 4 or more bytes give their
  // first four. A full list, another 1-byte text or 0 to 3 bytes give Io.
  Result push(const char *bytes, size_t length);
  Result push(std::string_view text) { return push(text.data(), text.size()); }
  void clear() { *this = FourCcList{}; }
  std::span<const FourCcEntry> used() const { return {entries.data(), count}; }
  bool operator==(const FourCcList &) const = default;
};

struct FourCcInfoMap {
  std::array<FourCcEntry, kMaxEntries> fourccs{};
  std::array<uint32_t, kMaxEntries> flags{};  // flags of the FourCC in the same position
  uint64_t count = 0;

  // Appends one entry; the caller has checked that there is room.
  void append(const FourCcEntry &fourcc, uint32_t entry_flags);
  void clear() { *this = FourCcInfoMap{}; }
  bool operator==(const FourCcInfoMap &) const = default;
};

// The "reconnect" pair, carried as it is.
struct ReconnectPair {
  uint32_t first = 0;
  uint32_t second = 0;
  bool operator==(const ReconnectPair &) const = default;
};

// Codec hints from the object and Long String forms of "capsEx"; recorded,
// never written, read by nothing else.
struct CodecHints {
  uint32_t present = 0;  // 0 or 1
  uint32_t video = 0;
  uint32_t audio = 0;
  bool operator==(const CodecHints &) const = default;
};

// The Enhanced RTMP capabilities of one side. A has-flag is set only when its
// property was read successfully; content behind a clear flag means nothing.
struct ErtmpCaps {
  FourCcList fourcc_list;
  FourCcInfoMap video_fourcc_info_map;
  ReconnectPair reconnect;
  CodecHints codec_hints;
  uint32_t caps_ex = 0;
  bool has_fourcc_list = false;
  bool has_caps_ex = false;
  bool has_video_fourcc_info_map = false;
  bool has_reconnect = false;
  // Whether multitrack messages are meant for this peer (capsEx bit 0x02).
  bool multitrack = false;
  bool operator==(const ErtmpCaps &) const = default;
};

// The Long String form of "fourCcList": a count, then entries of a 2-byte
// length (1 or 4) and the bytes. Fewer than 4 bytes give Io; at most 16
// entries are taken; a short or odd entry ends the list with success; a
// 1-byte entry other than '*' gives Io.
Result parse_packed_fourcc_list(std::span<const uint8_t> body, FourCcList &list);

// The Long String form of "videoFourCcInfoMap": like the list, each entry
// followed by 4 flag bytes, or (when only that fits the body exactly) without
// them, flags 7. A body that neither layout fills exactly gives Io.
Result parse_packed_fourcc_info_map(std::span<const uint8_t> body, FourCcInfoMap &map);

}  // namespace connect_caps

using connect_caps::ErtmpCaps;
using connect_caps::FourCcEntry;
using connect_caps::FourCcInfoMap;
using connect_caps::FourCcList;

// The codecs this server relays, by exact FourCC bytes, and the wildcard "*".
bool is_supported_fourcc(std::string_view bytes);

}  // namespace kavrel::ertmp
