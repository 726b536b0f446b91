// POSIX command runner: /bin/sh -c <line>, started with posix_spawn.
#include "platform/system.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;  // NOLINT(readability-redundant-declaration): not every libc declares it

namespace vnc {
namespace {

// Commands go through the interpreter so that each line runs as an
// administrator would type it (platform/system.hpp). By absolute path:
// an interpreter found through PATH could be anything.
constexpr const char* shell = "/bin/sh";

// Throws err as the reason why what failed.
[[noreturn]] void fail_with(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The same for the call that has just failed. errno is read before
// anything else: building the message allocates, and an allocation may
// change errno. So what is text that already exists; where a message must
// be built, the caller reads errno first and calls fail_with.
[[noreturn]] void fail(std::string_view what) {
  const int err = errno;
  fail_with(err, std::string(what));
}

// Owners: a unique_ptr whose deleter is the call that gives a resource
// back, so that it goes back however the function is left, a throw
// included. A descriptor, a child or a spawn's attributes are values, so
// their owner points at the variable of the function that holds them; a
// directory stream is a pointer already, and its owner holds it.
template <typename T>
using Owner = std::unique_ptr<T, int (*)(T*)>;

int close_fd(int* fd) { return close(*fd); }

// A started child is waited for, however the call that started it ends,
// so that none outlives that call.
int reap(pid_t* pid) {
  while (waitpid(*pid, nullptr, 0) == -1 && errno == EINTR) {
  }
  return 0;
}

using Child = Owner<pid_t>;

// The interrupts a hold keeps off; whether one is on, and the signal
// mask from before it, which every command started meanwhile gets.
constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP};
bool holding = false;
sigset_t mask_before_hold;

#ifndef VNC_HAVE_ADDCLOSEFROM
void set_cloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags == -1) {
    if (errno == EBADF) return;  // not open: nothing to keep from the commands
    fail("cannot keep a descriptor from the commands");
  }
  if ((flags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
    fail("cannot keep a descriptor from the commands");
  }
}

// Only 0, 1 and 2 may reach a command. Whatever else is open here was
// either inherited from our own parent or opened by us; marking it
// close-on-exec is enough, because this program executes nothing but
// the shell, and only in a child.
void seal_descriptors() {
  for (const char* path : {"/proc/self/fd", "/dev/fd"}) {
    const Owner<DIR> dir(opendir(path), &closedir);
    if (!dir) continue;
    const int own = dirfd(dir.get());
    while (const dirent* entry = readdir(dir.get())) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) {
        set_cloexec(static_cast<int>(fd));
      }
    }
    return;
  }
  // No descriptor directory: try every possible descriptor.
  const long max = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < max; ++fd) set_cloexec(static_cast<int>(fd));
}
#endif

// Started with SIGCHLD ignored (or SA_NOCLDWAIT), the kernel reaps our
// children itself, and waitpid fails with ECHILD instead of giving the
// exit status. Put the default back before the first command; the
// commands then start with it too, as any program that waits for its
// own children expects.
void reap_own_children() {
  static bool done = false;
  if (done) return;
  struct sigaction now {};
  if (sigaction(SIGCHLD, nullptr, &now) != 0) fail("cannot read how SIGCHLD is handled");
  if (now.sa_handler == SIG_IGN || (now.sa_flags & SA_NOCLDWAIT) != 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (sigaction(SIGCHLD, &dfl, nullptr) != 0) fail("cannot put SIGCHLD back to its default");
  }
  done = true;
}

// Starts the shell on cmd, with out as its standard output unless that
// is -1. Returns the child's process ID, for a Child to own at once.
pid_t spawn(const std::string& cmd, int out) {
  reap_own_children();
  const std::string failed = std::string("cannot start ") + shell + " for '" + cmd + "'";
  posix_spawn_file_actions_t actions;
  if (const int err = posix_spawn_file_actions_init(&actions)) fail_with(err, failed);
  const Owner<posix_spawn_file_actions_t> own_actions(&actions, &posix_spawn_file_actions_destroy);
  posix_spawnattr_t attr;
  if (const int err = posix_spawnattr_init(&attr)) fail_with(err, failed);
  const Owner<posix_spawnattr_t> own_attr(&attr, &posix_spawnattr_destroy);

  int err = out == -1 ? 0 : posix_spawn_file_actions_adddup2(&actions, out, 1);
#ifdef VNC_HAVE_ADDCLOSEFROM
  // Only 0, 1 and 2 may reach a command. The child closes the rest
  // itself (close_range), at a fraction of the cost of sealing each
  // descriptor here.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  seal_descriptors();
#endif
  // SIGPIPE as commands expect it, whatever we were started with: ours
  // is ignored while the report is written (see write_error).
  int flags = POSIX_SPAWN_SETSIGDEF;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &defaults);
  // During a hold the command gets the mask from before it; the
  // dispositions of the interrupts were never changed, so they are the
  // ones it would have had.
  if (err == 0 && holding) {
    err = posix_spawnattr_setsigmask(&attr, &mask_before_hold);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  if (err == 0) err = posix_spawnattr_setflags(&attr, static_cast<short>(flags));
  // posix_spawn takes char* const[] for historical reasons; it does not
  // write to the strings.
  char arg0[] = "sh";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(cmd.c_str()), nullptr};
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, shell, &actions, &attr, argv, environ);
  if (err != 0) fail_with(err, failed);
  return pid;
}

// The child's exit status, as the shell reports it; the child is reaped
// and its owner let go.
int wait_for(Child& child, const std::string& cmd) {
  int status = 0;
  while (waitpid(*child, &status, 0) == -1) {
    const int err = errno;
    if (err != EINTR) fail_with(err, "cannot wait for '" + cmd + "'");
  }
  static_cast<void>(child.release());  // reaped: nothing left to wait for
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Moves the pipe's write end above 2, keeping it close-on-exec. Started
// with standard descriptors closed, pipe2() hands out exactly those
// numbers, and the write end may then already be 1. The spawn's dup2 of
// 1 onto itself clears close-on-exec only where the C library follows
// POSIX.1-2024 (glibc from 2.29, sourceware bug 23640); on older ones
// (glibc 2.28 and before, still found on long-term distributions) it
// changes nothing, and the child would start with no standard output.
// The read end needs no move: the child never gets it, whatever its
// number.
void move_above_standard(int& fd) {
  if (fd > 2) return;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved == -1) fail("cannot create a pipe");
  close(fd);
  fd = moved;
}

}  // namespace

void run(const std::string& cmd) {
  pid_t pid = spawn(cmd, -1);
  Child child(&pid, &reap);
  wait_for(child, cmd);
}

std::string capture(const std::string& cmd) {
  // Declared first, so that it goes last: on a throw the read end is
  // closed before the child is waited for, and a child blocked on
  // writing to it can end.
  pid_t pid = -1;
  Child child(nullptr, &reap);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail("cannot create a pipe");
  const Owner<int> reader(&ends[0], &close_fd);
  Owner<int> writer(&ends[1], &close_fd);
  move_above_standard(ends[1]);
  pid = spawn(cmd, ends[1]);
  child.reset(&pid);
  // Our copy of the write end must go, or the read below never sees the
  // end of the output.
  writer.reset();

  // The string grows as output arrives, read through one buffer on the
  // stack: a query writes a few hundred bytes.
  std::string out;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = read(ends[0], chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (const int err = errno; err != EINTR) {
      fail_with(err, "cannot read the output of '" + cmd + "'");
    }
  }
  const int status = wait_for(child, cmd);
  if (status != 0) throw CommandFailed(cmd, status, std::move(out));
  return out;
}

void pause(int seconds) {
  // An absolute deadline on the monotonic clock: interruptions cannot
  // shorten the wait and a clock change cannot move it.
  timespec deadline{};
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) fail("cannot read the clock");
  deadline.tv_sec += seconds;
  for (;;) {
    const int err =
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    if (err == 0) return;
    if (err != EINTR) fail_with(err, "cannot sleep");
  }
}

void hold_interrupts() {
  if (holding) return;
  // Blocked, not caught: an interrupt stays pending, and nothing about
  // how the commands started meanwhile treat signals changes.
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : interrupts) sigaddset(&set, sig);
  // Refused, the restart goes ahead unheld (platform/system.hpp).
  if (sigprocmask(SIG_BLOCK, &set, &mask_before_hold) != 0) return;
  holding = true;
}

void release_interrupts() {
  if (!holding) return;
  // Drop what came during the hold. Ignoring a pending signal discards
  // it; then its disposition is put back. Signals blocked before the
  // hold stay pending, as they would have. The restart is done by now,
  // so a failure of these calls is not reported: at worst an interrupt
  // that came during the hold ends the program a moment early, with its
  // work already done.
  sigset_t pending;
  if (sigpending(&pending) != 0) sigemptyset(&pending);
  for (const int sig : interrupts) {
    if (sigismember(&pending, sig) == 1 && sigismember(&mask_before_hold, sig) == 0) {
      struct sigaction ignore {};
      struct sigaction before {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(sig, &ignore, &before);
      sigaction(sig, &before, nullptr);
    }
  }
  sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
  holding = false;
}

std::string explain(int /*status*/) { return {}; }

void write_error(std::string_view text) {
  // Into a pipe that nobody reads, the write then fails with EPIPE,
  // where SIGPIPE would end the program before it could end with the
  // status the report is about. The report is the last thing it does;
  // should ignoring SIGPIPE fail, it is written all the same.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

int exit_status(const std::exception& failure) {
  if (const auto* f = dynamic_cast<const CommandFailed*>(&failure)) {
    return f->status();  // the shell's: 1 to 255
  }
  // The shell's "cannot run this command", and for anything else (out
  // of memory) what env and nohup use for their own failure.
  return dynamic_cast<const std::system_error*>(&failure) != nullptr ? 127 : 125;
}

}  // namespace vnc
