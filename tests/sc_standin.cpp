// Stands in for sc.exe in a throwaway Wine prefix (copied over
// system32\sc.exe and chosen with WINEDLLOVERRIDES=sc.exe=n), so that a
// test can script the query and see what each command was given:
//
//   VNC_SC_STATUS   the query's exit status, decimal or 0x hex (default
//                   1060, no such service); stop and start exit 0
//   VNC_SC_STATE    a state word for the query to print (with status 0)
//   VNC_SC_BYTES    bytes of other output the query writes before it
//   VNC_SC_SLEEP    milliseconds to wait, as a slow or hung sc would...
//   VNC_SC_SLOW     ...in these verbs only (default: every verb)
//   VNC_SC_LOG      a file that gets a line with the arguments when a call
//                   begins, and "done <verb>" when it ends
//   VNC_SC_CONSOLE  a file that gets "console <processes> window <0|1>":
//                   how many processes share this one's console (0: it
//                   has none), and whether that console has a window
//   VNC_SC_ENV      a file that gets the environment this one was given,
//                   one NAME=value a line, in the block's own order
//                   (UTF-8); a block passed in the wrong encoding hides
//                   this very variable, and no file is written
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

void log_line(const char* var, const std::string& line) {
  const char* path = std::getenv(var);
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  log_line("VNC_SC_LOG", args);

  DWORD processes[4];
  const DWORD n = GetConsoleProcessList(processes, 4);
  log_line("VNC_SC_CONSOLE", "console " + std::to_string(n) + " window " +
                                 (GetConsoleWindow() != nullptr ? "1" : "0"));

  if (const char* path = std::getenv("VNC_SC_ENV")) {
    if (FILE* f = std::fopen(path, "wb")) {
      wchar_t* const all = GetEnvironmentStringsW();
      for (const wchar_t* e = all; *e != L'\0'; e += std::wcslen(e) + 1) {
        char line[32768];
        const int len = WideCharToMultiByte(CP_UTF8, 0, e, -1, line, sizeof line, nullptr, nullptr);
        if (len > 0) std::fprintf(f, "%s\n", line);
      }
      FreeEnvironmentStringsW(all);
      std::fclose(f);
    }
  }

  const char* wait = std::getenv("VNC_SC_SLEEP");
  const char* slow = std::getenv("VNC_SC_SLOW");
  if (wait != nullptr && (slow == nullptr || std::strstr(slow, verb.c_str()) != nullptr)) {
    Sleep(static_cast<DWORD>(std::strtoul(wait, nullptr, 10)));
  }

  int code = 0;
  if (verb == "query") {
    if (const char* bytes = std::getenv("VNC_SC_BYTES")) {
      static char filler[1 << 16];
      std::memset(filler, ' ', sizeof filler);
      for (unsigned long long left = std::strtoull(bytes, nullptr, 10); left > 0;) {
        const size_t piece = left < sizeof filler ? static_cast<size_t>(left) : sizeof filler;
        std::fwrite(filler, 1, piece, stdout);
        left -= piece;
      }
    }
    const char* status = std::getenv("VNC_SC_STATUS");
    code = static_cast<int>(status != nullptr ? std::strtoul(status, nullptr, 0) : 1060);
    if (const char* state = std::getenv("VNC_SC_STATE")) {
      std::printf("\nSERVICE_NAME: uvnc_service\n        STATE              : 4  %s\n", state);
    } else {
      std::printf("[SC] OpenService FAILED %d:\n", code);
    }
  } else {
    std::printf("\nSERVICE_NAME: uvnc_service\n");
  }
  std::fflush(stdout);
  log_line("VNC_SC_LOG", "done " + verb);
  return code;
}
