// The cheapest stand-in for sc that still answers like it: "query"
// prints a STATE line (RUNNING if VNC_BENCH_STATE=RUNNING, else STOPPED),
// after VNC_BENCH_QUERY_BYTES bytes of other ASCII output if that is
// set, written with write(2) in 1 MiB calls, or with VNC_BENCH_PRODUCER=stdio
// through stdio in 64 KiB writes; "stop" and "start" print nothing. With VNC_BENCH_LOG set, each
// call appends "<verb> <began> <ended>" in CLOCK_MONOTONIC seconds,
// which is one clock for every process on the machine.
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

bool stdio = false;

// Lines of blanks and letters, as the bulk of a query's output is.
bool filler(unsigned long long left) {
  static char buf[1 << 20];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = i % 64 == 63 ? '\n' : "        WAIT_HINT : 0x0"[i % 64 % 23];
  // Small pieces through stdio, as a program printing its lines would.
  const size_t piece = stdio ? 4096 : sizeof buf;
  while (left > 0) {
    const size_t n = left < piece ? static_cast<size_t>(left) : piece;
    if (stdio ? std::fwrite(buf, 1, n, stdout) != n : !put(buf, n)) return false;
    left -= n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double began = now();
  const char* verb = argc > 1 ? argv[1] : "";
  if (std::strcmp(verb, "query") == 0) {
    const char* producer = std::getenv("VNC_BENCH_PRODUCER");
    stdio = producer != nullptr && std::strcmp(producer, "stdio") == 0;
    static char stdio_buf[64 * 1024];
    if (stdio) std::setvbuf(stdout, stdio_buf, _IOFBF, sizeof stdio_buf);
    if (const char* size = std::getenv("VNC_BENCH_QUERY_BYTES")) {
      if (!filler(std::strtoull(size, nullptr, 10))) return 1;
    }
    const char* state = std::getenv("VNC_BENCH_STATE");
    const bool running = state != nullptr && std::strcmp(state, "RUNNING") == 0;
    const char* text = running ? "        STATE              : 4  RUNNING\n"
                               : "        STATE              : 1  STOPPED\n";
    if (stdio ? std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0
              : !put(text, std::strlen(text))) {
      return 1;
    }
  }
  if (const char* log = std::getenv("VNC_BENCH_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s %.9f %.9f\n", verb, began, now());
      std::fclose(f);
    }
  }
  return 0;
}
