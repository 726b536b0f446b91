// Windows command runner: <system directory>\cmd.exe /d /s /c "<line>",
// started with CreateProcessW.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/system.hpp"

namespace vnc {
namespace {

// Owners: each handle, list or block the system gives out is held by a
// unique_ptr whose deleter is the call that gives it back, so it goes on
// every way out of the function that made it, a throw included.
using Handle = std::unique_ptr<void, decltype(&CloseHandle)>;

Handle own(HANDLE h) { return Handle(h, &CloseHandle); }

// A started child is waited for before its handle is closed, however the
// call that started it ends, so that none outlives that call.
BOOL reap(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  return CloseHandle(process);
}

using Child = std::unique_ptr<void, decltype(&reap)>;

[[noreturn]] void fail(std::string_view what);
[[noreturn]] void fail_with(DWORD code, const std::string& what);

// s, UTF-8, as UTF-16. 0 from the converter is its failure, never empty
// text: the input is not empty.
std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(),
                                    static_cast<int>(s.size()), nullptr, 0);
  if (n == 0) fail("cannot convert text to UTF-16");
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n) != n) {
    fail("cannot convert text to UTF-16");
  }
  return w;
}

// w in code page cp, with the code page's default character for what it
// cannot show (no "best fit" look-alikes).
std::string encode(const std::wstring& w, UINT cp) {
  if (w.empty()) return {};
  const int len = static_cast<int>(w.size());
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(cp, flags, w.data(), len, nullptr, 0, nullptr, nullptr);
  if (n == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    // UTF-8 and some others take no flags.
    flags = 0;
    n = WideCharToMultiByte(cp, flags, w.data(), len, nullptr, 0, nullptr, nullptr);
  }
  if (n == 0) {
    const DWORD code = GetLastError();
    fail_with(code, "cannot convert text to code page " + std::to_string(cp));
  }
  std::string s(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(cp, flags, w.data(), len, s.data(), n, nullptr, nullptr) != n) {
    const DWORD code = GetLastError();
    fail_with(code, "cannot convert text to code page " + std::to_string(cp));
  }
  return s;
}

std::string narrow(const std::wstring& w) { return encode(w, CP_UTF8); }

// The system's text for a Win32 error code, in the user's language,
// without its line end; empty when the system has none. It is the text
// of an error being reported: where it cannot be had (no memory to hold
// it, a conversion that fails), the report has the code alone, rather
// than failing.
std::string message(DWORD code) noexcept {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(buf, &LocalFree);
  if (n == 0 || buf == nullptr) return {};
  DWORD end = n;
  while (end > 0 && (buf[end - 1] == L'\r' || buf[end - 1] == L'\n' || buf[end - 1] == L' ')) --end;
  try {
    return narrow(std::wstring(buf, end));
  } catch (const std::exception&) {
    return {};
  }
}

// Win32 error codes with the system's own text, as UTF-8. The standard
// library's system_category() would give it in the ANSI code page.
class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    const std::string text = vnc::message(static_cast<DWORD>(code));
    return text.empty() ? "error " + std::to_string(code) : text;
  }
};

const std::error_category& win32() {
  static const Win32Category category;
  return category;
}

// Throws code as the reason why what failed.
[[noreturn]] void fail_with(DWORD code, const std::string& what) {
  throw std::system_error(static_cast<int>(code), win32(), what);
}

// The same for the call that has just failed. Its code is read before
// anything else: building the message allocates, and an allocation may
// change the last error. So what is text that already exists; where a
// message must be built, the caller reads the code first and calls
// fail_with.
[[noreturn]] void fail(std::string_view what) {
  const DWORD code = GetLastError();
  fail_with(code, std::string(what));
}

std::wstring system_directory() {
  // Asked once for its length, then into a buffer of that size: the
  // directory can be longer than MAX_PATH.
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0) fail("cannot find the system directory");
    // Too small: n is the size needed, its terminator included.
    if (n < dir.size()) {
      dir.resize(n);
      return dir;
    }
    dir.resize(n);
  }
}

// Whether a restart is under way (see hold_interrupts).
bool holding = false;

// Our environment for the commands, less NoDefaultCurrentDirectoryInExePath;
// empty when that variable is not set and ours can be passed as it is.
// With the variable set, whatever its value, even an empty one, cmd.exe
// skips its current directory, the system directory the commands run in,
// and `sc` is then whatever PATH finds first. Without it, sc is system32's
// sc.exe, whatever PATH says.
std::vector<wchar_t> environment_for_commands() {
  if (GetEnvironmentVariableW(L"NoDefaultCurrentDirectoryInExePath", nullptr, 0) == 0 &&
      GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    return {};
  }
  constexpr std::wstring_view name = L"NoDefaultCurrentDirectoryInExePath=";
  const std::unique_ptr<wchar_t, decltype(&FreeEnvironmentStringsW)> all(
      GetEnvironmentStringsW(), &FreeEnvironmentStringsW);
  if (!all) fail_with(ERROR_NOT_ENOUGH_MEMORY, "cannot read the environment");
  std::vector<wchar_t> block;
  for (const wchar_t* entry = all.get(); *entry != L'\0';) {
    const std::wstring_view var(entry);
    entry += var.size() + 1;
    // Names are case-insensitive; "=C:=C:\\" style entries never match.
    if (var.size() >= name.size() &&
        CompareStringOrdinal(var.data(), static_cast<int>(name.size()), name.data(),
                             static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      continue;
    }
    block.insert(block.end(), var.begin(), var.end());
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// An inheritable copy of h, or null when it cannot be copied.
HANDLE inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// An inheritable copy of one of our standard handles for the child, or
// the null device when we have none (a program started without a
// console, or with that handle closed).
Handle for_child(DWORD which) {
  HANDLE ours = GetStdHandle(which);
  if (ours != nullptr && ours != INVALID_HANDLE_VALUE) {
    if (HANDLE copy = inheritable_copy(ours)) return own(copy);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) fail("cannot open NUL");
  return own(nul);
}

// Starts cmd.exe on cmd with the given standard handles, which must be
// inheritable and are passed on alone: other inheritable handles in this
// process stay here. Returns the child's process handle, for a Child to
// own at once.
HANDLE spawn(const std::string& cmd, HANDLE in, HANDLE out, HANDLE err) {
  // Through cmd.exe, so that each line runs as an administrator would
  // type it (platform/system.hpp). From the system directory by full
  // path: never whatever cmd.exe PATH, %ComSpec% or the current
  // directory would offer.
  const std::wstring dir = system_directory();
  const std::wstring shell = dir + L"\\cmd.exe";
  // /d: AutoRun commands would run before ours, and could put RUNNING
  // into the query's output. /s /c "...": cmd strips exactly the outer
  // quotes, so quotes inside the line survive as written.
  std::wstring line = L"\"" + shell + L"\" /d /s /c \"" + widen(cmd) + L"\"";
  const std::string failed = "cannot start " + narrow(shell) + " for '" + cmd + "'";

  // Three distinct handles: each is a copy made for this one child, as
  // the list needs (it refuses a handle named twice).
  HANDLE inherited[] = {in, out, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) fail(failed);
  // Declared after its storage, so deleted before the storage is freed.
  const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                        decltype(&DeleteProcThreadAttributeList)>
      attrs(list, &DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    fail(failed);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list;

  // With a console, windowed or not, the child shares it. Only a
  // program with no console at all (started detached) must keep the
  // child from opening a console window of its own. GetConsoleWindow()
  // cannot tell: it is also null for a console that has no window.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  DWORD attached = 0;
  if (GetConsoleProcessList(&attached, 1) == 0) flags |= CREATE_NO_WINDOW;
  // Ctrl+C typed at the console reaches every program on it. During a
  // restart, a group of its own keeps it from the command (and the sc
  // under it), which would otherwise end before the stop or start is
  // done. The query is outside the hold and still ends at Ctrl+C.
  if (holding) flags |= CREATE_NEW_PROCESS_GROUP;

  std::vector<wchar_t> env = environment_for_commands();
  if (!env.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;

  // The child runs in the system directory, so that a program named
  // like the one the line asks for, planted in whatever directory we
  // were started from, is never the one cmd.exe finds first.
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      env.empty() ? nullptr : env.data(), dir.c_str(), &si.StartupInfo, &pi)) {
    fail(failed);
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Swallows Ctrl+C and Ctrl+Break during a hold. Closing the console,
// logging off and shutting down end the program whatever a handler
// does, so those are left to the next handler.
BOOL WINAPI hold_handler(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

// The child's exit status; the child has ended and its owner is let go.
int wait_for(Child& child, const std::string& cmd) {
  DWORD code = 0;
  if (WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(child.get(), &code)) {
    const DWORD err = GetLastError();
    fail_with(err, "cannot wait for '" + cmd + "'");
  }
  child.reset();  // ended: the handle is all that is left
  return static_cast<int>(code);
}

}  // namespace

void run(const std::string& cmd) {
  // Our copies of the standard handles go at the end of this statement,
  // once the child has its own.
  Child child(spawn(cmd, for_child(STD_INPUT_HANDLE).get(), for_child(STD_OUTPUT_HANDLE).get(),
                    for_child(STD_ERROR_HANDLE).get()),
              &reap);
  wait_for(child, cmd);
}

std::string capture(const std::string& cmd) {
  // Declared first, so that it goes last: on a throw the read end is
  // closed before the child is waited for, and a child blocked on
  // writing to it can end.
  Child child(nullptr, &reap);
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  // Neither end is inheritable here; only the child's copy of the write
  // end, made below, is. The default size: a query writes a few hundred
  // bytes, and a larger pipe was no faster (docs/figures.md).
  if (!CreatePipe(&r, &w, nullptr, 0)) fail("cannot create a pipe");
  const Handle reader = own(r);
  {
    const Handle writer = own(w);
    HANDLE copy = inheritable_copy(w);
    if (copy == nullptr) fail("cannot create a pipe");
    const Handle child_out = own(copy);
    child.reset(spawn(cmd, for_child(STD_INPUT_HANDLE).get(), child_out.get(),
                      for_child(STD_ERROR_HANDLE).get()));
  }
  // Every write end here is closed now; otherwise the read below would
  // never see the end of the output.

  // No room is set aside: Windows commits every byte of a heap block at
  // once, whether or not output ever fills it. The string grows as
  // output arrives, so what is committed stays within a small multiple
  // of what the query wrote, and only until the decision is made. The
  // buffer is on the stack, whose pages are committed as they are
  // touched; larger reads gained nothing (docs/figures.md).
  std::string out;
  char chunk[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (ReadFile(reader.get(), chunk, sizeof chunk, &n, nullptr)) {
      // A zero-length read is a zero-length write, not the end.
      out.append(chunk, n);
      continue;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE) break;  // every writer has gone
    fail_with(code, "cannot read the output of '" + cmd + "'");
  }
  const int status = wait_for(child, cmd);
  if (status != 0) throw CommandFailed(cmd, status, std::move(out));
  return out;
}

void pause(int seconds) {
  // Sleep's granularity is the timer tick, so it may wake a little
  // early; keep sleeping until the performance counter says the time
  // has passed.
  LARGE_INTEGER freq;
  LARGE_INTEGER now;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&now);
  const LONGLONG deadline = now.QuadPart + freq.QuadPart * seconds;
  for (;;) {
    QueryPerformanceCounter(&now);
    if (now.QuadPart >= deadline) return;
    const LONGLONG left_ms =
        (deadline - now.QuadPart) * 1000 / freq.QuadPart + 1;
    Sleep(static_cast<DWORD>(left_ms));
  }
}

void hold_interrupts() {
  // A handler, not SetConsoleCtrlHandler(nullptr, TRUE): that form
  // ignores Ctrl+C only, and Ctrl+Break would still end the program in
  // the pause. (The commands need neither: in a process group of their
  // own they ignore Ctrl+C already.) Refused, the restart goes ahead
  // unheld, its commands in the console's group (platform/system.hpp).
  if (!holding && SetConsoleCtrlHandler(hold_handler, TRUE)) holding = true;
}

void release_interrupts() {
  // Commands started from here on are in the console's group again. The
  // handler stays until the program exits: it runs on a thread of its
  // own, so a Ctrl+C that came just as the start returned could still be
  // ending a finished restart with 0xC000013A after it was removed. What
  // it swallowed is gone; nothing is left to deliver.
  holding = false;
}

std::string explain(int status) {
  // cmd.exe's own status for a command it cannot find; the system's
  // text for 9009 is about DNS. Words the report can do without: with
  // no memory to hold them, none.
  if (status == 9009) {
    try {
      return "the command interpreter could not find the program";
    } catch (const std::bad_alloc&) {
      return {};
    }
  }
  // sc exits with the Win32 error code of what went wrong (1060: no such
  // service). Status 1 is every program's plain "failed", and reading it
  // as ERROR_INVALID_FUNCTION would mislead; what lies above the Win32
  // range (NTSTATUS codes of a crashed program) is not a Win32 code.
  if (status <= 1 || status > 0xFFFF) return {};
  return message(static_cast<DWORD>(status));
}

namespace {

void write_converted(HANDLE err, std::string_view text) {
  DWORD mode = 0;
  if (GetConsoleMode(err, &mode)) {
    // A console decodes bytes in its output code page (an OEM one by
    // default), which would garble any text that is not ASCII; as
    // UTF-16 it shows as written.
    const std::wstring wide = widen(text) + L"\r\n";
    for (size_t done = 0; done < wide.size();) {
      DWORD n = 0;
      auto left = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 8192));
      // Never split a surrogate pair between two writes.
      if (left > 1 && IS_HIGH_SURROGATE(wide[done + left - 1])) --left;
      if (!WriteConsoleW(err, wide.data() + done, left, &n, nullptr) || n == 0) return;
      done += n;
    }
    return;
  }
  // A file or a pipe gets the console's output code page, the one sc's
  // own output beside it is in, and the one PowerShell and remote
  // management agents decode a program's output with. Services, agents
  // and Task Scheduler usually give their children a hidden console, so
  // this is their case too. With no console at all (started detached),
  // the commands' own hidden consoles use the OEM code page, and so does
  // the report. What the code page cannot show becomes '?'.
  UINT cp = GetConsoleOutputCP();
  if (cp == 0) cp = GetOEMCP();
  const std::string bytes = encode(widen(text) + L"\r\n", cp);
  for (size_t done = 0; done < bytes.size();) {
    DWORD n = 0;
    const auto left = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(err, bytes.data() + done, left, &n, nullptr) || n == 0) return;
    done += n;
  }
}

}  // namespace

// The report is written from the last handler, where nothing may throw:
// should a conversion fail (or find no memory), its UTF-8 goes out as it
// is, from where it lies, without a byte more being allocated.
void write_error(std::string_view text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  try {
    write_converted(err, text);
  } catch (const std::exception&) {
    for (const std::string_view part : {text, std::string_view("\r\n")}) {
      DWORD n = 0;
      WriteFile(err, part.data(), static_cast<DWORD>(part.size()), &n, nullptr);
    }
  }
}

int exit_status(const std::exception& failure) {
  DWORD code = ERROR_INTERNAL_ERROR;
  if (const auto* f = dynamic_cast<const CommandFailed*>(&failure)) {
    code = static_cast<DWORD>(f->status());
  } else if (const auto* e = dynamic_cast<const std::system_error*>(&failure)) {
    code = static_cast<DWORD>(e->code().value());
  } else if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
    code = ERROR_NOT_ENOUGH_MEMORY;
  }
  // 0 would read as success, and 259 as a process still running.
  if (code == 0 || code == STILL_ACTIVE) code = 1;
  return static_cast<int>(code);
}

}  // namespace vnc
