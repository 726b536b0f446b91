// What only Windows has: handle inheritance, all or nothing unless the
// runner names the handles a child may have; Win32 codes and the
// system's words for them; the report and those words when memory runs
// out; and a SetConsoleCtrlHandler that refuses the hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "runner_support.hpp"

bool process_gone(long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

void end_process(long pid) {
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
}

namespace {

BOOL WINAPI refused_handler_call(PHANDLER_ROUTINE /*handler*/, BOOL /*add*/) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return FALSE;
}

// The slot of this program's import address table through which its
// calls to name go (a call to a DLL goes through the table), or null.
void** import_slot(const char* name) {
  auto* const base = reinterpret_cast<unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name != 0;
       ++dll) {
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* import = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(import->Name), name) == 0) {
        return reinterpret_cast<void**>(&slots->u1.Function);
      }
    }
  }
  return nullptr;
}

}  // namespace

// SetConsoleCtrlHandler, as the runner calls it, pointed at one that
// fails, or back at the system's.
bool refuse_hold(bool refused) {
  static void** const slot = import_slot("SetConsoleCtrlHandler");
  static void* const original = slot != nullptr ? *slot : nullptr;
  if (slot == nullptr) return false;
  DWORD was = 0;
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was)) return false;
  *slot = refused ? reinterpret_cast<void*>(&refused_handler_call) : original;
  VirtualProtect(slot, sizeof *slot, was, &was);
  return true;
}

namespace {

// The handles of the kinds the runner makes (pipe ends, copies of the
// standard handles, processes, threads) this process has open, by value.
// Wine's GetProcessHandleCount answers 0 whatever is open, so each value
// a handle can take is asked about; and under load Wine opens two handles
// of other kinds of its own (seen in every one of 12 runs on two loaded
// cores), which are left out.
std::set<std::uintptr_t> open_handles() {
  std::set<std::uintptr_t> open;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    // The test names handles by their values, so a cast it is.
    HANDLE h = reinterpret_cast<HANDLE>(value);  // NOLINT(performance-no-int-to-ptr)
    DWORD flags = 0;
    if (GetHandleInformation(h, &flags) &&
        (GetFileType(h) != FILE_TYPE_UNKNOWN || GetProcessId(h) != 0 || GetThreadId(h) != 0)) {
      open.insert(value);
    }
  }
  return open;
}

TEST(WindowsRunner, OnlyStandardHandlesReachTheChild) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inheritable = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(inheritable, nullptr);
  const std::string value =
      std::to_string(reinterpret_cast<std::uintptr_t>(inheritable));
  const std::string out = capture_child("handle " + value);
  CloseHandle(inheritable);
  EXPECT_EQ(out, "closed");
}

TEST(WindowsRunner, MissingStandardHandlesBecomeTheNullDevice) {
  // As for a program started without a console. Windows refuses a null
  // handle in a child's handle list; Wine lets it pass, so under Wine this
  // shows only that the child still runs.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, nullptr);
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
  std::string out;
  std::string error;
  try {
    out = capture_child("err lost text kept");
  } catch (const std::exception& e) {
    error = e.what();
  }
  SetStdHandle(STD_INPUT_HANDLE, in);
  SetStdHandle(STD_ERROR_HANDLE, err);
  EXPECT_EQ(error, "");
  EXPECT_EQ(out, "kept");
}

TEST(WindowsRunner, ExplainsWin32CodesButNotPlainFailure) {
  // What sc exits with when the service is not installed.
  const std::string why = vnc::explain(1060);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(why.find_first_of("\r\n"), std::string::npos) << why;
  EXPECT_NE(why.back(), ' ');
  EXPECT_EQ(vnc::explain(1), "");
  EXPECT_EQ(vnc::explain(0), "");
  // cmd.exe's own "not a command", whose Win32 namesake is about DNS.
  EXPECT_EQ(vnc::explain(9009), "the command interpreter could not find the program");
  // An NTSTATUS, such as a crashed sc's, is no Win32 code.
  EXPECT_EQ(vnc::explain(static_cast<int>(0xC0000005u)), "");
}

// Each capture and run gives back every handle it made: the pipe's ends,
// the child's copies of the standard handles, the process.
TEST(WindowsRunner, CommandsLeaveNoHandleOpen) {
  // A first capture, so that whatever the system opens once (the system
  // directory's, the NUL device's) is open before the count.
  capture_child("text x");
  const std::set<std::uintptr_t> before = open_handles();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(capture_child("text x"), "x");
    EXPECT_THROW(capture_child("exit 1"), vnc::CommandFailed);
    vnc::run(child("exit 0"));
  }
  EXPECT_EQ(open_handles(), before);
}

// What the program ends with for each kind of failure: a name an
// administrator's tools can look up, never 0, never 259 (STILL_ACTIVE,
// which a caller takes for a program still running; under Wine a child
// cannot even exit with it, so it is checked here).
const FailureStatus failure_statuses[] = {
    {"query_status", [] { return vnc::exit_status(vnc::CommandFailed("sc query x", 1060, "")); }, 1060},
    {"query_ntstatus",
     [] { return vnc::exit_status(vnc::CommandFailed("sc query x", static_cast<int>(0xC0000005u), "")); },
     static_cast<int>(0xC0000005u)},
    {"query_still_active", [] { return vnc::exit_status(vnc::CommandFailed("sc query x", STILL_ACTIVE, "")); }, 1},
    {"launch_failure", [] { return vnc::exit_status(std::system_error(2, std::system_category(), "x")); }, 2},
    {"system_error_zero", [] { return vnc::exit_status(std::system_error(0, std::system_category(), "x")); }, 1},
    {"out_of_memory", [] { return vnc::exit_status(std::bad_alloc()); }, ERROR_NOT_ENOUGH_MEMORY},
    {"anything_else", [] { return vnc::exit_status(std::runtime_error("x")); }, ERROR_INTERNAL_ERROR},
};

TEST(WindowsRunner, EachFailureEndsWithAStatusThatNamesIt) {
  for (const FailureStatus& f : failure_statuses) EXPECT_EQ(f.status(), f.want) << f.name;
}

// A query that ends with 259 (STILL_ACTIVE) fails, and the program ends
// with 1, not 259, which a caller would take for a process still running.
// Under Wine a child cannot exit with 259 (it reports 0), so this runs on
// Windows only; the status table above checks the mapping everywhere.
TEST(WindowsRunner, QueryEndingWith259EndsTheProgramWith1) {
  if (std::getenv("WINEPREFIX") != nullptr) GTEST_SKIP() << "under Wine a child cannot end with 259";
  try {
    capture_child("exit 259");
    FAIL() << "no CommandFailed";
  } catch (const vnc::CommandFailed& f) {
    EXPECT_EQ(f.status(), 259);
    EXPECT_EQ(vnc::exit_status(f), 1);
  }
}

// What write_error wrote to standard error, here a file, with every
// allocation larger than limit failing meanwhile.
std::string written(const std::string& text, std::size_t limit) {
  const std::string path = testing::TempDir() + "vnc-report-" + std::to_string(GetCurrentProcessId()) + ".txt";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "cannot create " + path;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, file);
  std::string error;
  largest_allocation = limit;
  try {
    vnc::write_error(text);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  }
  largest_allocation = std::numeric_limits<std::size_t>::max();
  SetStdHandle(STD_ERROR_HANDLE, err);
  CloseHandle(file);
  std::ifstream in(path, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  DeleteFileA(path.c_str());
  return error.empty() ? got : "write_error threw: " + error;
}

// The report is the program's last word: with no memory to convert it,
// it goes out as the UTF-8 it is, whole, and nothing is thrown from the
// handler that writes it.
TEST(WindowsRunner, TheReportIsWrittenWhenMemoryRunsOut) {
  const std::string text = "vnc-restart: 'sc query uvnc_service' ended with exit status 1060";
  EXPECT_EQ(written(text, std::numeric_limits<std::size_t>::max()), text + "\r\n");
  EXPECT_EQ(written(text, 0), text + "\r\n");
}

// The system's words for a status are a part of the report it can do
// without: with no memory to hold them, the report has the code alone.
TEST(WindowsRunner, NoMemoryForTheSystemsWordsLeavesThemOut) {
  for (const int status : {1060, 9009}) {
    std::string why = "unset";
    std::string error;
    largest_allocation = 0;
    try {
      why = vnc::explain(status);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    }
    largest_allocation = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(error, "") << status;
    EXPECT_EQ(why, "") << status;
  }
}

// A zero-length write (WriteFile with no bytes) reaches the reader as a
// zero-length read on Windows, which is no end of the output. Wine merges
// it into the next read, so only a native run can fail here.
TEST(WindowsRunner, ZeroLengthWriteIsNotTheEnd) {
  EXPECT_EQ(capture_child("zero 1 text after"), "after");
}

}  // namespace
