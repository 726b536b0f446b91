#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Bytes that never repeat with the period of a pipe buffer, so lost,
// doubled or reordered chunks show up in a comparison.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xFFu);
  }
  return s;
}
