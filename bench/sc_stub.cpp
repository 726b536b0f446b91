// The cheapest stand-in for sc that still answers like it: "query"
// prints a STATE line (RUNNING if VNC_BENCH_STATE=RUNNING, else STOPPED);
// "stop" and "start" print nothing. With VNC_BENCH_LOG set, each call
// appends "<verb> <began> <ended>" in CLOCK_MONOTONIC seconds, which is
// one clock for every process on the machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool put(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(1, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double began = now();
  const char* verb = argc > 1 ? argv[1] : "";
  if (std::strcmp(verb, "query") == 0) {
    const char* state = std::getenv("VNC_BENCH_STATE");
    const bool running = state != nullptr && std::strcmp(state, "RUNNING") == 0;
    const char* text = running ? "        STATE              : 4  RUNNING\n"
                               : "        STATE              : 1  STOPPED\n";
    if (!put(text, std::strlen(text))) return 1;
  }
  if (const char* log = std::getenv("VNC_BENCH_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s %.9f %.9f\n", verb, began, now());
      std::fclose(f);
    }
  }
  return 0;
}
