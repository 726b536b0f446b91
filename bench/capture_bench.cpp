// capture_bench CMD SIZE: captures CMD's output through the runner and
// checks that SIZE bytes arrived; for timing capture as a whole process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/runner.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string out = vnc::capture(argv[1]);
  if (out.size() != std::strtoull(argv[2], nullptr, 10)) {
    std::fprintf(stderr, "captured %zu bytes, expected %s\n", out.size(), argv[2]);
    return 1;
  }
  return 0;
}
