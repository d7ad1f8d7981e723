// Byte helpers for tests: hex fixtures and printable dumps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::test {

// "00 3f F0" or "003ff0" -> bytes; whitespace is ignored. Aborts on a bad
// digit so a broken fixture cannot pass silently.
std::vector<uint8_t> hex(std::string_view text);

// Bytes as lower-case hex pairs separated by blanks, for failure messages.
std::string to_hex(std::span<const uint8_t> bytes);

// The bytes of a text, without its NUL.
std::vector<uint8_t> bytes_of(std::string_view text);

// Concatenation of byte vectors.
std::vector<uint8_t> concat(std::initializer_list<std::span<const uint8_t>> parts);

// One part of an aggregate message (type 22): its 11-byte header (type,
// 3-byte size, timestamp low 3 bytes then high byte, stream id 1), data and
// back-pointer. size 0 stands for the data's own size.
std::vector<uint8_t> aggregate_part(uint8_t type, uint32_t timestamp, std::span<const uint8_t> data,
                                    uint32_t size = 0);

}  // namespace kavrel::test
