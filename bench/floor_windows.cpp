// The least Windows program that captures the query as vnc-restart.exe
// does: cmd.exe /c "sc query uvnc_service" with its standard output on a
// pipe, read to the end into a 64 KiB buffer and dropped. No checks
// beyond what it needs to run; the yardstick for vnc-restart.exe's own
// memory.
#include <windows.h>

int main() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (!CreatePipe(&reader, &writer, &sa, 0)) return 1;
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = writer;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  wchar_t line[] = L"cmd.exe /d /c sc query uvnc_service";
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return 1;
  }
  CloseHandle(writer);
  static char buf[1 << 16];
  DWORD n = 0;
  while (ReadFile(reader, buf, sizeof buf, &n, nullptr)) {
  }
  CloseHandle(reader);
  WaitForSingleObject(pi.hProcess, INFINITE);
  return 0;
}
