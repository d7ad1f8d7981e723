// Lossy UTF-8 reading of fixed fields and the redaction of logged URLs.
#include "session/log_text.h"

#include <cstdint>
#include <cstring>

namespace kavrel::session {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of s, or 0 with bad set
// to the length of its maximal invalid prefix (at least 1), which becomes
// one replacement character.
size_t utf8_sequence(std::string_view s, size_t &bad) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    bool fits = i < s.size() && byte(i) >= (i == 1 ? lo : 0x80) && byte(i) <= (i == 1 ? hi : 0xBF);
    if (!fits) {
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string text_from_fixed(const char *field, size_t size) {
  const void *nul = std::memchr(field, 0, size);
  std::string_view bytes(field,
                         nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : size);
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t bad = 0;
    size_t n = utf8_sequence(bytes, bad);
    if (n > 0) {
      out.append(bytes.substr(0, n));
    } else {
      out.append(kReplacement);
      n = bad;
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string redact_userinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    size_t start = scheme_end + 3;
    out.append(text.substr(pos, start - pos));
    size_t end = text.find('/', start);
    std::string_view authority =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    size_t at = authority.rfind('@');
    pos = at == std::string_view::npos ? start : start + at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::string drop_open_authority(std::string_view text) {
  // Every earlier "://" is followed by the '/' of a later one, so only the
  // last can open an authority that runs to the end.
  size_t scheme_end = text.rfind("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  size_t start = scheme_end + 3;
  if (text.find('/', start) != std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out.append("<redacted>");
  return out;
}

std::string redact_query(std::string_view text) {
  std::string out = redact_userinfo(text);
  size_t query = out.find('?');
  if (query != std::string::npos) {
    out.resize(query);
    out.append("?<redacted>");
  }
  return out;
}

}  // namespace kavrel::session
