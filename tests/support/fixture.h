// Test data files under tests/data/ (captures from real peers and the like).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::test {

// The bytes of tests/data/<relative>; empty when the file cannot be read.
// Inline so KAVREL_TEST_DATA_DIR is the one of the test that includes it.
inline std::vector<uint8_t> read_fixture(std::string_view relative) {
  std::string path = std::string(KAVREL_TEST_DATA_DIR) + "/" + std::string(relative);
  std::vector<uint8_t> out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  std::fclose(f);
  return out;
}

}  // namespace kavrel::test
