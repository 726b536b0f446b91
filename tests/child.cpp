// A scriptable child process for the runner's tests. It runs the same
// under /bin/sh and cmd.exe, so one table of command lines serves both.
//
//   vnc-child [out N] [text S] [err S] [exit N] ...
//
// out N   writes N bytes of pattern() to standard output
// text S  writes S to standard output
// err S   writes S to standard error
// exit N  ends at once with status N
// sleep N waits N milliseconds (what it wrote before is flushed)
// pid F   writes its own process id, in decimal, to file F
// handle H  (Windows) writes "open" or "closed": whether handle value H,
//           in decimal, names a handle in this process
// message N (Windows) writes the system's text for Win32 error code N,
//           as UTF-8, in the user's language
// zero N    (Windows) writes zero bytes to standard output with WriteFile
//           (fwrite of nothing issues no write at all)
// launch F  (Windows) starts the command line held in file F (UTF-8)
//           with CreateProcessW, as Task Scheduler starts a task's
//           action, waits, and ends with its exit status
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "pattern.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

long own_pid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes, not text: no \n to \r\n translation.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* verb = argv[i];
    const char* arg = argv[i + 1];
    if (std::strcmp(verb, "out") == 0) {
      const std::string bytes = pattern(std::strtoul(arg, nullptr, 10));
      std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    } else if (std::strcmp(verb, "text") == 0) {
      std::fputs(arg, stdout);
    } else if (std::strcmp(verb, "err") == 0) {
      std::fputs(arg, stderr);
    } else if (std::strcmp(verb, "sleep") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(arg, nullptr, 10)));
    } else if (std::strcmp(verb, "pid") == 0) {
      if (FILE* f = std::fopen(arg, "w")) {
        std::fprintf(f, "%ld\n", own_pid());
        std::fclose(f);
      }
#ifdef _WIN32
    } else if (std::strcmp(verb, "handle") == 0) {
      DWORD flags = 0;
      const auto value = static_cast<std::uintptr_t>(std::strtoull(arg, nullptr, 10));
      // The test names the handle by its value, so a cast it is.
      HANDLE h = reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
      std::fputs(GetHandleInformation(h, &flags) ? "open" : "closed", stdout);
    } else if (std::strcmp(verb, "message") == 0) {
      wchar_t* text = nullptr;
      const DWORD n = FormatMessageW(
          FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
          nullptr, std::strtoul(arg, nullptr, 10), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
      if (n == 0) {
        // Said aloud: an empty text would pass for the system having none.
        std::fprintf(stderr, "vnc-child: no text for %s: error %lu\n", arg, GetLastError());
        return 97;
      }
      char utf8[4096];
      const int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), utf8,
                                          sizeof utf8, nullptr, nullptr);
      std::fwrite(utf8, 1, static_cast<size_t>(len), stdout);
      LocalFree(text);
    } else if (std::strcmp(verb, "zero") == 0) {
      DWORD written = 0;
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr);
    } else if (std::strcmp(verb, "launch") == 0) {
      std::string line;
      if (FILE* f = std::fopen(arg, "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) line.append(buf, n);
        std::fclose(f);
      }
      std::wstring wide(line.size() + 1, L'\0');
      wide.resize(static_cast<size_t>(MultiByteToWideChar(
          CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(),
          static_cast<int>(wide.size()))));
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "vnc-child: cannot start: %lu\n", GetLastError());
        return 98;
      }
      DWORD code = 0;
      WaitForSingleObject(pi.hProcess, INFINITE);
      GetExitCodeProcess(pi.hProcess, &code);
      return static_cast<int>(code);
#endif
    } else if (std::strcmp(verb, "exit") == 0) {
      std::fflush(stdout);
      std::exit(std::atoi(arg));
    } else {
      std::fprintf(stderr, "vnc-child: unknown verb %s\n", verb);
      return 99;
    }
    std::fflush(stdout);
  }
  return 0;
}
