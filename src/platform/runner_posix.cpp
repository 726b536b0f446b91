// POSIX command runner: /bin/sh -c <line>, started with posix_spawn.
#include "platform/runner.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;  // NOLINT(readability-redundant-declaration): not every libc declares it

namespace vnc {
namespace {

// By absolute path: a command interpreter found through PATH could be
// anything.
constexpr const char* shell = "/bin/sh";

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The interrupts a hold keeps off; whether one is on, and the signal
// mask from before it, which every command started meanwhile gets.
constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP};
bool holding = false;
sigset_t unheld;

void set_cloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

#ifndef VNC_HAVE_ADDCLOSEFROM
// Only 0, 1 and 2 may reach a command. Whatever else is open here was
// either inherited from our own parent or opened by us; marking it
// close-on-exec is enough, because this program executes nothing but
// the shell, and only in a child.
void seal_descriptors() {
  for (const char* path : {"/proc/self/fd", "/dev/fd"}) {
    DIR* dir = opendir(path);
    if (dir == nullptr) continue;
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) {
        set_cloexec(static_cast<int>(fd));
      }
    }
    closedir(dir);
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
  if (sigaction(SIGCHLD, nullptr, &now) == 0 &&
      (now.sa_handler == SIG_IGN || (now.sa_flags & SA_NOCLDWAIT) != 0)) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, nullptr);
  }
  done = true;
}

// Starts the shell on cmd, with out as its standard output unless that
// is -1.
pid_t spawn(const std::string& cmd, int out) {
  reap_own_children();
  const std::string failed = std::string("cannot start ") + shell + " for '" + cmd + "'";
  posix_spawn_file_actions_t actions;
  if (const int err = posix_spawn_file_actions_init(&actions)) fail(err, failed);
  posix_spawnattr_t attr;
  if (const int err = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    fail(err, failed);
  }
  int err = out == -1 ? 0 : posix_spawn_file_actions_adddup2(&actions, out, 1);
#ifdef VNC_HAVE_ADDCLOSEFROM
  // Only 0, 1 and 2 may reach a command. The child closes the rest
  // itself (close_range), at a fraction of the cost of sealing each
  // descriptor here.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#else
  seal_descriptors();
#endif
  // During a hold the command gets the mask from before it; the
  // dispositions were never changed, so they are the ones it would have
  // had.
  if (err == 0 && holding) {
    err = posix_spawnattr_setsigmask(&attr, &unheld);
    if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }
  // posix_spawn takes char* const[] for historical reasons; it does not
  // write to the strings.
  char arg0[] = "sh";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(cmd.c_str()), nullptr};
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, shell, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) fail(err, failed);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) fail(errno, std::string("cannot wait for ") + shell);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// Moves a fresh pipe end above 2 and makes it close-on-exec. Started
// with standard descriptors closed, pipe() hands out exactly those
// numbers; the write end could then already be 1, and a dup2 of a
// descriptor onto itself keeps close-on-exec on C libraries older than
// POSIX 2008 TC2, leaving the child with no standard output.
int lift(int fd) {
  if (fd > 2) {
    set_cloexec(fd);
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  close(fd);
  if (moved == -1) fail(err, "cannot create a pipe");
  return moved;
}

// Large output costs page faults above all: one per 4 KiB, where a huge
// page takes 2 MiB at a time. Asked for once the output has passed its
// first 2 MiB, for the rest of the room, so that ordinary output (a few
// hundred bytes) pays nothing for it. A hint: refused, it only costs
// speed.
constexpr std::size_t huge_page = std::size_t{2} << 20;

void advise_huge_pages(std::string& out) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t from = (begin + out.size() + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t to = (begin + out.capacity()) & ~(huge_page - 1);
  if (from < to) madvise(out.data() + (from - begin), to - from, MADV_HUGEPAGE);
#else
  (void)out;
#endif
}

// The room set aside in a capture's string before anything is read, so
// that the output lands once in its final place: no copy of what came so
// far at each step of growth. On Linux it is address space only: a page
// takes memory once output is written to it, and what was never written
// costs nothing while the string lives. Should the system refuse that
// much (an address-space limit), a quarter is tried, and so on down to
// 1 MiB; past the room, the string grows as strings do.
constexpr std::size_t capture_reservation = std::size_t{512} << 20;

void reserve_for_output(std::string& out) {
  for (std::size_t n = capture_reservation; n >= (std::size_t{1} << 20); n /= 4) {
    try {
      out.reserve(n);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
}

// Reads fd to its end into out.
void drain(int fd, std::string& out) {
#ifdef F_SETPIPE_SZ
  // Linux: a 1 MiB pipe rather than 64 KiB lets the child write ahead
  // while we copy, with a sixteenth of the reads and wake-ups. If it is
  // refused, that only costs speed.
  fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
  reserve_for_output(out);
  bool advised = false;
  // Each read lands in one buffer that stays in the cache, so the pipe
  // is emptied quickly and the child goes on writing while we copy it
  // into its place. Reading straight into out would fault its pages in
  // inside each read, while the child waits.
  static char stage[1 << 20];  // one thread, one capture at a time
  for (;;) {
    const ssize_t n = read(fd, stage, sizeof stage);
    if (n > 0) {
      out.append(stage, static_cast<size_t>(n));
      if (!advised && out.size() >= huge_page) {
        advise_huge_pages(out);
        advised = true;
      }
    } else if (n == 0) {
      return;
    } else if (errno != EINTR) {
      fail(errno, "cannot read the output of " + std::string(shell));
    }
  }
}

}  // namespace

void run(const std::string& cmd) { wait_for(spawn(cmd, -1)); }

std::string capture(const std::string& cmd) {
  int ends[2];
  if (pipe(ends) != 0) fail(errno, "cannot create a pipe");
  int reader = -1;
  int writer = -1;
  try {
    reader = lift(ends[0]);
  } catch (...) {
    close(ends[1]);
    throw;
  }
  try {
    writer = lift(ends[1]);
  } catch (...) {
    close(reader);
    throw;
  }

  pid_t pid = -1;
  try {
    pid = spawn(cmd, writer);
  } catch (...) {
    close(reader);
    close(writer);
    throw;
  }
  // Our copy of the write end must go, or the read below never sees the
  // end of the output.
  close(writer);

  std::string out;
  try {
    drain(reader, out);
  } catch (...) {
    // Closing the pipe lets a child blocked on writing end; it is still
    // waited for, so none is left behind.
    close(reader);
    wait_for(pid);
    throw;
  }
  close(reader);
  const int status = wait_for(pid);
  if (status != 0) throw CommandFailed(cmd, status, std::move(out));
  return out;
}

void pause(int seconds) {
  // An absolute deadline on the monotonic clock: interruptions cannot
  // shorten the wait and a clock change cannot move it.
  timespec deadline{};
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
    fail(errno, "cannot read the clock");
  }
  deadline.tv_sec += seconds;
  for (;;) {
    const int err =
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    if (err == 0) return;
    if (err != EINTR) fail(err, "cannot sleep");
  }
}

void hold_interrupts() {
  if (holding) return;
  // Blocked, not caught: an interrupt stays pending, and nothing about
  // how the commands started meanwhile treat signals changes.
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : interrupts) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &unheld);
  holding = true;
}

void release_interrupts() {
  if (!holding) return;
  // Drop what came during the hold. Ignoring a pending signal discards
  // it; then its disposition is put back. Signals blocked before the
  // hold stay pending, as they would have.
  sigset_t pending;
  sigpending(&pending);
  for (const int sig : interrupts) {
    if (sigismember(&pending, sig) == 1 && sigismember(&unheld, sig) == 0) {
      struct sigaction ignore {};
      struct sigaction before {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(sig, &ignore, &before);
      sigaction(sig, &before, nullptr);
    }
  }
  sigprocmask(SIG_SETMASK, &unheld, nullptr);
  holding = false;
}

std::string explain(int /*status*/) { return {}; }

void write_error(std::string_view text) {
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
