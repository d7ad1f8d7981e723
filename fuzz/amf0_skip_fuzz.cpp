// Fuzzes the AMF0 skipper: bounded, never past the input, and a skipped value
// is self-delimiting.
#include <cstdlib>
#include <vector>

#include "buffer/byte_reader.h"
#include "message/amf0.h"

using kavrel::Result;
using kavrel::buffer::ByteReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ByteReader r(data, size);
  while (!r.at_end()) {
    size_t start = r.position();
    Result rc = kavrel::amf0::skip_next(r);
    if (r.position() > size || r.position() <= start) std::abort();
    if (rc != Result::Ok) {
      if (rc != Result::Io && rc != Result::Amf && rc != Result::Unsupported) std::abort();
      break;
    }
    // The value's bytes alone must skip to exactly their end.
    std::vector<uint8_t> value(data + start, data + r.position());
    ByteReader alone(value.data(), value.size());
    if (kavrel::amf0::skip_next(alone) != Result::Ok || !alone.at_end()) std::abort();
  }
  return 0;
}
