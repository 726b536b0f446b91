// Feeds the decoder from a stream, for the differential check against
// another implementation (utf8_differential.py). Reads records framed as
// a 4-byte little-endian length and that many bytes; writes each decoded
// result framed the same way.
#include <cstdint>
#include <cstdio>
#include <string>

#include "utf8.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

bool read_exact(void* buf, std::size_t n) {
  return std::fread(buf, 1, n, stdin) == n;
}

void write_record(const std::string& s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  const unsigned char len[4] = {
      static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
      static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  std::fwrite(len, 1, 4, stdout);
  std::fwrite(s.data(), 1, s.size(), stdout);
}

}  // namespace

int main() {
#ifdef _WIN32
  // Bytes, not text: in text mode CR LF would become LF, 0x1A would end
  // the input, and LF would be written as CR LF.
  if (_setmode(_fileno(stdin), _O_BINARY) == -1 || _setmode(_fileno(stdout), _O_BINARY) == -1) {
    return 3;
  }
#endif
  std::string in;
  for (unsigned char len[4]; read_exact(len, 4);) {
    const std::uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) |
                            (static_cast<std::uint32_t>(len[3]) << 24);
    in.resize(n);
    if (n != 0 && !read_exact(in.data(), n)) return 2;
    write_record(vnc::decode_utf8(in));
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
