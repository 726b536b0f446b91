// The least Windows program that starts the same processes as
// vnc-restart.exe when the service is not running: cmd.exe /c "sc query
// uvnc_service" with its standard output on a pipe, read to the end into
// a 64 KiB buffer and dropped, then cmd.exe /c "sc start uvnc_service".
// No checks beyond what it needs to run; the yardstick for
// vnc-restart.exe's own time and memory.
#include <windows.h>

namespace {

// By full path, as vnc-restart.exe starts it: a search would cost time.
wchar_t shell[MAX_PATH];

HANDLE start(wchar_t* line, HANDLE out) {
  // As vnc-restart.exe does: started with no console at all, it gives its
  // commands one with no window, and a console host is started for each.
  DWORD attached = 0;
  const DWORD flags = GetConsoleProcessList(&attached, 1) == 0 ? CREATE_NO_WINDOW : 0;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(shell, line, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi)) {
    ExitProcess(1);
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

int main() {
  lstrcpyW(shell + GetSystemDirectoryW(shell, MAX_PATH - 9), L"\\cmd.exe");
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (!CreatePipe(&reader, &writer, &sa, 0)) return 1;
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  wchar_t query[] = L"cmd.exe /d /c sc query uvnc_service";
  HANDLE child = start(query, writer);
  CloseHandle(writer);
  static char buf[1 << 16];
  DWORD n = 0;
  while (ReadFile(reader, buf, sizeof buf, &n, nullptr)) {
  }
  CloseHandle(reader);
  WaitForSingleObject(child, INFINITE);
  CloseHandle(child);
  wchar_t begin[] = L"cmd.exe /d /c sc start uvnc_service";
  child = start(begin, GetStdHandle(STD_OUTPUT_HANDLE));
  WaitForSingleObject(child, INFINITE);
  return 0;
}
