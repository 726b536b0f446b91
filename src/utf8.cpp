#include "utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The first byte at or above 0x80 at or after i, or s.size(). Query
// output is nearly all ASCII, so this looks at eight bytes at a time,
// four words per step.
std::size_t ascii_end(std::string_view s, std::size_t i) {
  constexpr std::uint64_t high = 0x8080808080808080u;
  const char* p = s.data();
  const std::size_t n = s.size();
  for (; n - i >= 32; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & high) != 0) break;
  }
  for (; n - i >= 8; i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, sizeof w);
    if ((w & high) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

void decode_utf8_in_place(std::string& text) {
  const std::string_view bytes(text);
  std::size_t kept = 0;  // text[0, kept) is the decoded text so far
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Find a run of good input; keep it whole. Until the first bad byte
    // it is already where it belongs.
    const std::size_t start = i;
    for (;;) {
      i = ascii_end(bytes, i);
      if (i == bytes.size()) break;
      const std::size_t len = sequence_at(bytes, i);
      if (len == 0) break;
      i += len;
    }
    if (kept != start) std::memmove(&text[kept], &text[start], i - start);
    kept += i - start;
    // Drop one byte. If it began a broken sequence, the bytes after it
    // are either continuation bytes, which are dropped in turn, or the
    // byte that broke it, which is examined afresh.
    if (i < bytes.size()) ++i;
  }
  text.resize(kept);
}

std::string decode_utf8(std::string_view bytes) {
  std::string text(bytes);
  decode_utf8_in_place(text);
  return text;
}

}  // namespace vnc
