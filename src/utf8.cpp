#include "utf8.hpp"

#include <cstddef>

namespace vnc {
namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// Length of the well-formed sequence that starts at s[i], or 0 if none
// does. The ranges for the second byte are what rule out overlong forms
// (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
std::size_t sequence_at(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return static_cast<unsigned char>(s[i + k]);
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;

  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (in(lead, 0xC2, 0xDF)) {
    len = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;  // 80..C1 and F5..FF never start a sequence
  }

  if (s.size() - i < len) return 0;
  if (!in(at(1), lo, hi)) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!in(at(k), 0x80, 0xBF)) return 0;
  }
  return len;
}

}  // namespace

std::string decode_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy runs of good input whole; the usual query output is nothing
    // but ASCII.
    const std::size_t start = i;
    std::size_t len = 0;
    while (i < bytes.size() && (len = sequence_at(bytes, i)) != 0) i += len;
    text.append(bytes, start, i - start);
    // Drop one byte. If it began a broken sequence, the bytes after it
    // are either continuation bytes, which are dropped in turn, or the
    // byte that broke it, which is examined afresh.
    if (i < bytes.size()) ++i;
  }
  return text;
}

}  // namespace vnc
