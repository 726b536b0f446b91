// What the runner tests of both platforms share: the scriptable child
// (tests/child.cpp), the table of failure statuses, a hook on every
// allocation, and what each platform answers in its own test file: two
// process checks and a refused hold.
#pragma once

#include <cstddef>
#include <string>

// The child's command line, the same under /bin/sh and cmd.exe.
inline std::string child(const std::string& args) {
  return std::string("\"") + VNC_CHILD + "\" " + args;
}

// capture() of the child with these arguments. Under Wine, once more
// when cmd.exe ends with its own 9009 ("not recognized") for the child,
// which is there: Wine's cmd.exe now and then fails to find a program it
// has (seen for msiexec in a CI run), and the child then never ran. Said
// on standard output and in the run's retry log (VNC_RETRY_LOG), as the
// other suites' retries are; a second 9009 is the test's result.
std::string capture_child(const std::string& args);

// What the program ends with for one kind of failure.
struct FailureStatus {
  const char* name;
  int (*status)();
  int want;
};

// The allocation hook (tests/allocation_hook.cpp): while set, every
// allocation leaves errno changed, as an allocator may even when it
// succeeds; and one larger than the limit throws std::bad_alloc, as it
// would with the address space used up.
extern bool allocations_change_errno;
extern std::size_t largest_allocation;

// Makes the call that sets up a hold of interrupts fail, as a system out
// of resources may make it (sigprocmask on POSIX, SetConsoleCtrlHandler
// on Windows), or work again; each platform's test file does it its own
// way. False where it cannot.
bool refuse_hold(bool refused);

// Whether process pid has ended and been waited for: it is no zombie, and
// no handle to it is needed by anyone who started it.
bool process_gone(long pid);

// Ends process pid at once, where a test must not wait for it.
void end_process(long pid);
