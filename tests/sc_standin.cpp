// Stands in for sc.exe in a throwaway Wine prefix (copied over
// system32\sc.exe and chosen with WINEDLLOVERRIDES=sc.exe=n), so that a
// test can make the query fail with the code it likes:
//
//   VNC_SC_STATUS  the exit status (default 1060, no such service)
//   VNC_SC_SLEEP   milliseconds to wait first, as a hung sc would
//   VNC_SC_LOG     a file that gets one line per call: its arguments
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("VNC_SC_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, i > 1 ? " %s" : "%s", argv[i]);
      std::fputc('\n', f);
      std::fclose(f);
    }
  }
  const char* wait = std::getenv("VNC_SC_SLEEP");
  if (wait != nullptr) Sleep(static_cast<DWORD>(std::strtoul(wait, nullptr, 10)));
  const char* status = std::getenv("VNC_SC_STATUS");
  const int code = status != nullptr ? std::atoi(status) : 1060;
  std::printf("[SC] OpenService FAILED %d:\n", code);
  return code;
}
