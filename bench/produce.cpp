// Writes N bytes to standard output as fast as the pipe takes them.
#include <cstdlib>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  unsigned long long left = std::strtoull(argv[1], nullptr, 10);
  static char buf[1 << 20];
  std::memset(buf, 'x', sizeof buf);
  while (left > 0) {
    const size_t n = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
    const ssize_t w = write(1, buf, n);
    if (w <= 0) return 1;
    left -= static_cast<unsigned long long>(w);
  }
  return 0;
}
