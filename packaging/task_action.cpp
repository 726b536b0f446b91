// The MSI's custom actions for the nightly task (vnc-restart-task.dll, in
// the package's Binary table; packaging/msi.py says where each runs).
// They run deferred, as SYSTEM, in Windows Installer's custom action
// server, and each takes its CustomActionData, which the package formats
// from its own tables: fields split at '|' (no path or task name can hold
// one), each command line starting with the full path of the program it
// runs, in quotes ("C:\Windows\System32\schtasks.exe" /Create ...).
//
//   ReplaceTask   STORE|SAVED|NOROLLBACK|COMMAND  keeps the task as it is
//                 now (the file Task Scheduler keeps it in, STORE, copied
//                 to SAVED; an empty SAVED when there is none), unless
//                 NOROLLBACK is 1 (rollback disabled: nothing would read
//                 it, and no commit would delete it), then runs COMMAND;
//                 schtasks' status other than 0 fails the install.
//   DeleteTask    STORE|SAVED|NOROLLBACK|COMMAND  the same, but with no
//                 task there nothing is run and nothing fails.
//   RestoreTask   STORE|SAVED|CREATE|DELETE  the rollback of either: the
//                 saved copy registered again (CREATE names SAVED), or,
//                 where there was no task, the one made since deleted;
//                 nothing saved, nothing done.
//   ForgetTask    SAVED  the commit: the copy deleted, and its folder
//                 where that is empty now (after a removal).
//
// What schtasks prints, and every command line run, goes into the
// install log (msiexec /l*v) as an information message: the log is where
// an administrator reads schtasks' own reason for a refusal.
//
// Win32 and msi.dll only, and none of the toolchain's runtime (linked
// with -nostdlib): nothing of anyone else's goes into the package with it.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

namespace {

// A run of schtasks that takes this long is taken for hung, ended, and
// fails the action: an install never waits for ever.
constexpr DWORD kLimitMs = 5 * 60 * 1000;

void* allocate(SIZE_T bytes) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }
void release(void* p) {
  if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
}

size_t length(const wchar_t* s) {
  size_t n = 0;
  while (s[n] != L'\0') ++n;
  return n;
}

// Text that grows as it is appended to; an allocation that fails leaves
// it marked, and it is then said so instead of shown in part.
struct Text {
  wchar_t* chars = nullptr;
  size_t size = 0;
  size_t room = 0;
  bool lost = false;

  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { release(chars); }

  void add(const wchar_t* s, size_t n) {
    if (lost) return;
    if (size + n + 1 > room) {
      size_t want = room == 0 ? 256 : room * 2;
      while (want < size + n + 1) want *= 2;
      auto* grown = static_cast<wchar_t*>(allocate(want * sizeof(wchar_t)));
      if (grown == nullptr) {
        lost = true;
        return;
      }
      for (size_t i = 0; i < size; ++i) grown[i] = chars[i];
      release(chars);
      chars = grown;
      room = want;
    }
    for (size_t i = 0; i < n; ++i) chars[size + i] = s[i];
    size += n;
    chars[size] = L'\0';
  }
  void add(const wchar_t* s) { add(s, length(s)); }
  void add(wchar_t c) { add(&c, 1); }
  void add_number(unsigned long value) {
    wchar_t digits[24];
    size_t n = 0;
    do {
      digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) add(digits[--n]);
  }
  const wchar_t* text() const { return chars != nullptr ? chars : L""; }
};

// One line into the install log. Windows Installer formats a message as
// it does a property's value, so brackets and braces in schtasks' words
// go in escaped ([\[]) and come out as themselves.
void say(MSIHANDLE install, const Text& message) {
  Text escaped;
  escaped.add(L"vnc-restart task: ");
  for (const wchar_t* p = message.text(); *p != L'\0'; ++p) {
    if (*p == L'[' || *p == L']' || *p == L'{' || *p == L'}') {
      const wchar_t esc[] = {L'[', L'\\', *p, L']'};
      escaped.add(esc, 4);
    } else {
      escaped.add(*p);
    }
  }
  const MSIHANDLE record = MsiCreateRecord(0);
  if (record == 0) return;
  MsiRecordSetStringW(record, 0, message.lost || escaped.lost
                                     ? L"vnc-restart task: (no memory left for this message)"
                                     : escaped.text());
  MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
  MsiCloseHandle(record);
}

void say(MSIHANDLE install, const wchar_t* a, const wchar_t* b = L"", const wchar_t* c = L"") {
  Text t;
  t.add(a);
  t.add(b);
  t.add(c);
  say(install, t);
}

// The action's CustomActionData, split at '|' into count fields, into
// out (pointing into data); false when it has another number of them.
bool read_fields(MSIHANDLE install, Text& data, wchar_t** out, size_t count) {
  DWORD n = 0;
  wchar_t none[1] = {L'\0'};
  if (MsiGetPropertyW(install, L"CustomActionData", none, &n) != ERROR_MORE_DATA) return false;
  auto* buffer = static_cast<wchar_t*>(allocate((n + 1) * sizeof(wchar_t)));
  if (buffer == nullptr) return false;
  DWORD got = n + 1;
  if (MsiGetPropertyW(install, L"CustomActionData", buffer, &got) != ERROR_SUCCESS) {
    release(buffer);
    return false;
  }
  data.add(buffer, got);
  release(buffer);
  if (data.lost) return false;
  size_t found = 0;
  wchar_t* start = data.chars;
  for (wchar_t* p = data.chars;; ++p) {
    if (*p == L'|' || *p == L'\0') {
      const bool last = *p == L'\0';
      if (found == count) return false;
      out[found++] = start;
      *p = L'\0';
      if (last) break;
      start = p + 1;
    }
  }
  return found == count;
}

// The same, said so, with the form the data should have, where it fails.
bool fields(MSIHANDLE install, Text& data, wchar_t** out, size_t count, const wchar_t* form) {
  if (read_fields(install, data, out, count)) return true;
  say(install, L"the action's data is not ", form);
  return false;
}

// Bytes that grow as they are read.
struct Bytes {
  unsigned char* data = nullptr;
  size_t size = 0;
  size_t room = 0;

  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { release(data); }

  // Where n more bytes go, or nullptr when there is no memory for them.
  unsigned char* room_for(size_t n) {
    if (size + n > room) {
      size_t want = room == 0 ? 4096 : room * 2;
      while (want < size + n) want *= 2;
      auto* grown = static_cast<unsigned char*>(allocate(want));
      if (grown == nullptr) return nullptr;
      for (size_t i = 0; i < size; ++i) grown[i] = data[i];
      release(data);
      data = grown;
      room = want;
    }
    return data + size;
  }
};

// schtasks writes in its console's code page, which a program started
// with no window gets as the OEM one. Carriage returns go: the log's
// lines end with line feeds.
void decode(const Bytes& raw, Text& out) {
  if (raw.size == 0) return;
  const int n = MultiByteToWideChar(CP_OEMCP, 0, reinterpret_cast<const char*>(raw.data),
                                    static_cast<int>(raw.size), nullptr, 0);
  auto* wide = static_cast<wchar_t*>(allocate((static_cast<SIZE_T>(n) + 1) * sizeof(wchar_t)));
  if (n <= 0 || wide == nullptr ||
      MultiByteToWideChar(CP_OEMCP, 0, reinterpret_cast<const char*>(raw.data), static_cast<int>(raw.size),
                          wide, n) != n) {
    release(wide);
    out.lost = true;
    return;
  }
  for (int i = 0; i < n; ++i) {
    if (wide[i] != L'\r') out.add(wide[i]);
  }
  release(wide);
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool ok() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// What a run of a command gave: its status, and all it wrote to either
// stream, as text.
struct Run {
  bool started = false;
  bool hung = false;
  DWORD status = 0;
  DWORD error = 0;
  Text output;
};

// command, started from the program its first, quoted word names (no
// search: the path is the whole of it), with no window and standard input
// empty, its two output streams into one pipe that only it inherits.
void run(const wchar_t* command, Run& result) {
  Text program;
  Text line;
  line.add(command);
  if (line.lost || line.chars[0] != L'"') {
    result.error = ERROR_BAD_ARGUMENTS;
    return;
  }
  const wchar_t* p = line.chars + 1;
  while (*p != L'\0' && *p != L'"') ++p;
  if (*p != L'"') {
    result.error = ERROR_BAD_ARGUMENTS;
    return;
  }
  program.add(line.chars + 1, static_cast<size_t>(p - (line.chars + 1)));

  SECURITY_ATTRIBUTES inherit = {};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    result.error = GetLastError();
    return;
  }
  const Handle reader(read_end);
  Handle writer(write_end);
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  if (!nul.ok()) {
    result.error = GetLastError();
    return;
  }

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  auto* attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(allocate(size));
  if (attributes == nullptr || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    result.error = attributes == nullptr ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
    release(attributes);
    return;
  }
  HANDLE inherited[2] = {write_end, nul.h};
  STARTUPINFOEXW start = {};
  start.StartupInfo.cb = sizeof start;
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = nul.h;
  start.StartupInfo.hStdOutput = write_end;
  start.StartupInfo.hStdError = write_end;
  start.lpAttributeList = attributes;
  PROCESS_INFORMATION child = {};
  const BOOL created =
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                sizeof inherited, nullptr, nullptr) &&
      CreateProcessW(program.text(), line.chars, nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                     &start.StartupInfo, &child);
  if (!created) result.error = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  release(attributes);
  if (!created) return;
  result.started = true;
  const Handle process(child.hProcess);
  const Handle thread(child.hThread);
  // Only the child holds the write end now: the pipe ends when it does.
  CloseHandle(writer.h);
  writer.h = nullptr;

  // All of it first, then decoded: a character of a multi-byte code page
  // may straddle two reads.
  Bytes raw;
  const ULONGLONG deadline = GetTickCount64() + kLimitMs;
  for (;;) {
    DWORD ready = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &ready, nullptr)) break;  // it ended
    if (ready == 0) {
      if (GetTickCount64() > deadline) {
        TerminateProcess(child.hProcess, ERROR_TIMEOUT);
        result.hung = true;
        break;
      }
      WaitForSingleObject(child.hProcess, 50);
      continue;
    }
    unsigned char* into = raw.room_for(ready);
    DWORD got = 0;
    if (into == nullptr || !ReadFile(read_end, into, ready, &got, nullptr) || got == 0) break;
    raw.size += got;
  }
  decode(raw, result.output);
  WaitForSingleObject(child.hProcess, INFINITE);
  GetExitCodeProcess(child.hProcess, &result.status);
}

// Runs command, says what it was and what it gave; true when it ran and
// ended with 0.
bool run_and_say(MSIHANDLE install, const wchar_t* command) {
  say(install, L"running ", command);
  Run r;
  run(command, r);
  Text said;
  if (!r.started) {
    said.add(L"could not start it: system error ");
    said.add_number(r.error);
    say(install, said);
    return false;
  }
  if (r.hung) {
    said.add(L"it ran for more than five minutes, and was ended");
    say(install, said);
    return false;
  }
  said.add(L"it ended with ");
  said.add_number(r.status);
  while (r.output.size > 0 && r.output.chars[r.output.size - 1] == L'\n') {
    r.output.chars[--r.output.size] = L'\0';
  }
  if (r.output.size == 0) {
    said.add(L", and printed nothing");
  } else {
    said.add(L"; it printed:\n");
    said.add(r.output.text());
  }
  if (r.output.lost) said.lost = true;
  say(install, said);
  return r.status == 0;
}

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

bool write_all(HANDLE file, const void* bytes, DWORD size) {
  DWORD wrote = 0;
  return size == 0 || (WriteFile(file, bytes, size, &wrote, nullptr) && wrote == size);
}

// The folder path is in, into folder; false where it names none.
bool parent_of(const wchar_t* path, Text& folder) {
  folder.add(path);
  size_t cut = folder.size;
  while (cut > 0 && folder.chars[cut - 1] != L'\\') --cut;
  if (folder.lost || cut < 2) return false;
  folder.chars[cut - 1] = L'\0';
  folder.size = cut - 1;
  return true;
}

// The folder path is in, made where a removal finds it gone (deleted by
// hand): a removal must not fail for want of it. ForgetTask removes it
// again once it is empty.
bool make_parent(const wchar_t* path) {
  Text folder;
  return parent_of(path, folder) &&
         (CreateDirectoryW(folder.chars, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
}

// The task as Task Scheduler keeps it (STORE) into SAVED: as UTF-16 with
// its mark, which schtasks /XML takes back (Windows keeps it so; Wine
// keeps UTF-8 with a mark, which its schtasks does not read); an empty
// SAVED where there is no task. *had tells which. A copy left from an
// earlier install goes first, so that a failure here never leaves one
// that the rollback would take for this install's.
bool save(MSIHANDLE install, const wchar_t* store, const wchar_t* saved, bool* had) {
  if (!DeleteFileW(saved) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    say(install, L"could not delete an earlier saved copy, ", saved);
    return false;
  }
  const Handle in(CreateFileW(store, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD why = in.ok() ? ERROR_SUCCESS : GetLastError();
  if (!in.ok() && why != ERROR_FILE_NOT_FOUND && why != ERROR_PATH_NOT_FOUND) {
    Text t;
    t.add(L"could not read the task as it is now, ");
    t.add(store);
    t.add(L": system error ");
    t.add_number(why);
    say(install, t);
    return false;
  }
  *had = in.ok();
  LARGE_INTEGER size = {};
  if (*had && (!GetFileSizeEx(in.h, &size) || size.QuadPart > 16LL * 1024 * 1024)) {
    say(install, L"the task's file is not one to copy: ", store);
    return false;
  }
  const auto count = static_cast<DWORD>(*had ? size.QuadPart : 0);
  auto* bytes = static_cast<unsigned char*>(allocate(count + 1));
  wchar_t* wide = nullptr;
  DWORD got = 0;
  bool ok = bytes != nullptr && (count == 0 || (ReadFile(in.h, bytes, count, &got, nullptr) && got == count));
  const void* out = bytes;
  DWORD out_size = count;
  if (ok && count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    const char* utf8 = reinterpret_cast<const char*>(bytes) + 3;
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(count - 3), nullptr, 0);
    wide = static_cast<wchar_t*>(allocate((static_cast<SIZE_T>(n) + 1) * sizeof(wchar_t)));
    ok = n > 0 && wide != nullptr &&
         MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(count - 3), wide + 1, n) == n;
    if (ok) {
      wide[0] = 0xFEFF;
      out = wide;
      out_size = static_cast<DWORD>((static_cast<SIZE_T>(n) + 1) * sizeof(wchar_t));
    }
  }
  if (ok) {
    {
      Handle copy(CreateFileW(saved, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!copy.ok() && GetLastError() == ERROR_PATH_NOT_FOUND && make_parent(saved)) {
        copy.h = CreateFileW(saved, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      }
      ok = copy.ok() && write_all(copy.h, out, out_size);
    }
    if (!ok) DeleteFileW(saved);
  }
  release(bytes);
  release(wide);
  if (!ok) {
    say(install, L"could not save the task as it is now into ", saved);
    return false;
  }
  say(install, *had ? L"saved the task as it is now, into " : L"no task is registered now; saved that, into ",
      saved);
  return true;
}

UINT replace_or_delete(MSIHANDLE install, bool deleting) {
  Text data;
  wchar_t* f[4] = {};
  if (!fields(install, data, f, 4, L"STORE|SAVED|NOROLLBACK|COMMAND")) return ERROR_INSTALL_FAILURE;
  bool had = exists(f[0]);
  if (f[2][0] == L'1' && f[2][1] == L'\0') {
    say(install, L"rollback is disabled, so the task as it is now is not saved");
  } else if (!save(install, f[0], f[1], &had)) {
    return ERROR_INSTALL_FAILURE;
  }
  if (deleting && !had) {
    say(install, L"no task is registered under this name: nothing to delete");
    return ERROR_SUCCESS;
  }
  if (run_and_say(install, f[3])) return ERROR_SUCCESS;
  say(install, deleting ? L"schtasks did not delete the task, so the removal fails and is rolled back"
                        : L"schtasks did not register the task, so the install fails and is rolled back");
  return ERROR_INSTALL_FAILURE;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

extern "C" __declspec(dllexport) UINT __stdcall ReplaceTask(MSIHANDLE install) {
  return replace_or_delete(install, false);
}

extern "C" __declspec(dllexport) UINT __stdcall DeleteTask(MSIHANDLE install) {
  return replace_or_delete(install, true);
}

extern "C" __declspec(dllexport) UINT __stdcall RestoreTask(MSIHANDLE install) {
  Text data;
  wchar_t* f[4] = {};
  if (!fields(install, data, f, 4, L"STORE|SAVED|CREATE|DELETE")) return ERROR_INSTALL_FAILURE;
  const wchar_t* store = f[0];
  const wchar_t* saved = f[1];
  WIN32_FILE_ATTRIBUTE_DATA copy = {};
  if (!GetFileAttributesExW(saved, GetFileExInfoStandard, &copy)) {
    say(install, L"nothing was saved, so the task is left as it is");
    return ERROR_SUCCESS;
  }
  bool restored = true;
  if (copy.nFileSizeLow != 0 || copy.nFileSizeHigh != 0) {
    say(install, L"putting back the task as it was");
    restored = run_and_say(install, f[2]);
  } else if (exists(store)) {
    say(install, L"there was no task before: deleting the one made since");
    restored = run_and_say(install, f[3]);
  } else {
    say(install, L"there was no task before, and there is none");
  }
  if (!restored) {
    say(install, L"the task could not be put back as it was; what it was is kept in ", saved);
    return ERROR_INSTALL_FAILURE;
  }
  DeleteFileW(saved);
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall ForgetTask(MSIHANDLE install) {
  Text data;
  wchar_t* f[1] = {};
  if (!fields(install, data, f, 1, L"SAVED")) return ERROR_INSTALL_FAILURE;
  if (!DeleteFileW(f[0]) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    say(install, L"could not delete the saved copy ", f[0]);
    return ERROR_INSTALL_FAILURE;
  }
  // After a removal the copy was all that kept the folder.
  Text folder;
  if (parent_of(f[0], folder)) RemoveDirectoryW(folder.chars);
  return ERROR_SUCCESS;
}
