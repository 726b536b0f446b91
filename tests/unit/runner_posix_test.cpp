// What only POSIX has: signals, descriptors that leak through exec
// (with /proc to list them, and without), the limits that make the
// runner's own calls fail, and a sigprocmask that refuses the hold.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pattern.hpp"
#include "platform/system.hpp"
#include "runner_support.hpp"

// A zombie still answers kill(pid, 0); a process that has been waited
// for does not.
bool process_gone(long pid) { return kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH; }

void end_process(long pid) { kill(static_cast<pid_t>(pid), SIGKILL); }

namespace {
bool hold_refused = false;
}  // namespace

bool refuse_hold(bool refused) {
  hold_refused = refused;
  return true;
}

// The sigprocmask the runner calls: this one, which the program's own
// objects are linked to before the C library's. Refused, it fails as the
// system's does (EINVAL); otherwise it is pthread_sigmask, the same call
// for a process of one thread.
extern "C" int sigprocmask(int how, const sigset_t* set, sigset_t* old) noexcept {
  if (hold_refused) {
    errno = EINVAL;
    return -1;
  }
  if (const int err = pthread_sigmask(how, set, old)) {
    errno = err;
    return -1;
  }
  return 0;
}

namespace {

// The descriptors this process has open.
std::set<std::string> open_descriptors() {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

TEST(PosixRunner, ChildKilledBySignalIsAFailure) {
  try {
    vnc::capture("kill -KILL $$");
    FAIL() << "no CommandFailed";
  } catch (const vnc::CommandFailed& f) {
    EXPECT_EQ(f.status(), 128 + 9);
  }
}

TEST(PosixRunner, OnlyStandardDescriptorsReachTheChild) {
  // Opened without O_CLOEXEC, as an inherited descriptor would be.
  const int fd = open("/dev/null", O_RDONLY);  // NOLINT(android-cloexec-open)
  ASSERT_GT(fd, 2);
  const std::string out = vnc::capture("for f in 0 1 2 " + std::to_string(fd) +
                                       "; do [ -e /proc/self/fd/$f ] && printf "
                                       "'%s ' $f; done; true");
  close(fd);
  EXPECT_EQ(out, "0 1 2 ");
}

// Where /proc cannot be listed (a chroot, a container without it), the
// runner cannot ask which descriptors are open and tries each one up to
// the limit: one that is not open is nothing to keep from the commands,
// not a failure. In a child of this test's own, in a mount namespace of
// its own with /proc covered by an empty tmpfs (/dev/fd is a link into
// /proc); a descriptor left open without close-on-exec must not reach
// the command, which tells without /proc by duplicating it.
TEST(PosixRunner, CommandsRunWhereProcCannotBeListed) {
  int said[2];
  ASSERT_EQ(pipe(said), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(said[0]);
    // The child ends with _exit (no test teardown, no leak check of its
    // own), and says what it saw into the pipe.
    const auto end = [&](const std::string& text, int code) {
      if (write(said[1], text.data(), text.size()) < 0) code = 3;
      _exit(code);
    };
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      end(std::string("no mount namespace of its own: ") + std::strerror(errno), 77);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      end(std::string("cannot cover /proc: ") + std::strerror(errno), 77);
    }
    for (const char* listing : {"/proc/self/fd", "/dev/fd"}) {
      if (DIR* dir = opendir(listing)) {
        closedir(dir);
        end(std::string(listing) + " can still be listed", 1);
      }
    }
    const int fd = open("/dev/null", O_RDONLY);  // NOLINT(android-cloexec-open): as an inherited one
    try {
      end(vnc::capture("( : <&" + std::to_string(fd) + " ) 2>/dev/null && echo open || echo closed"), 0);
    } catch (const std::exception& e) {
      end(std::string("threw: ") + e.what(), 2);
    }
  }
  close(said[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = read(said[0], chunk, sizeof chunk)) != 0;) {
    if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(said[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status) << ": " << text;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << text << " (needs root, or user namespaces)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_EQ(text, "closed\n");
}

TEST(PosixRunner, CapturesWhenStandardDescriptorsAreClosed) {
  // Started with 0 and 1 closed, pipe() would hand out exactly those
  // numbers.
  const int in = dup(0);
  const int out = dup(1);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  close(0);
  close(1);
  std::string got;
  std::string error;
  try {
    got = vnc::capture("echo ok");
  } catch (const std::exception& e) {
    error = e.what();
  }
  dup2(in, 0);
  dup2(out, 1);
  close(in);
  close(out);
  EXPECT_EQ(error, "");
  EXPECT_EQ(got, "ok\n");
}

// Each capture gives back both ends of its pipe: the program captures
// once, but the runner promises it of every call.
TEST(PosixRunner, CaptureLeavesNoDescriptorOpen) {
  const std::set<std::string> before = open_descriptors();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(capture_child("text x"), "x");
    EXPECT_THROW(capture_child("exit 1"), vnc::CommandFailed);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(PosixRunner, HalfAGigabyteComesBackWhole) {
  // The string grows through many reallocations, and all of the output
  // still comes back, in order. (POSIX only: half a gigabyte through
  // Wine's pipes would take minutes.)
  const std::size_t n = (std::size_t{512} << 20) + (3u << 20) + 17;
  const std::string out = capture_child("out " + std::to_string(n));
  ASSERT_EQ(out.size(), n);
  EXPECT_TRUE(out == pattern(n));
}

TEST(PosixRunner, InterpreterThatCannotStartIsALaunchFailure) {
  // Longer than Linux hands to a new program in one argument (128 KiB),
  // so posix_spawn fails with E2BIG.
  const std::string huge(300000, 'x');
  const auto expect_launch_failure = [](const auto& operation) {
    try {
      operation();
      ADD_FAILURE() << "started";
    } catch (const vnc::CommandFailed& f) {
      ADD_FAILURE() << "reported as a failed command: " << f.status();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("cannot start ", 0), 0u)
          << std::string(e.what()).substr(0, 200);
      // What the program then ends with: the shell's "cannot run it".
      EXPECT_EQ(vnc::exit_status(e), 127);
    }
  };
  expect_launch_failure([&] { vnc::run(huge); });
  expect_launch_failure([&] { vnc::capture(huge); });
}

// The report names the system's reason for the call that failed, not
// whatever building the report left in errno.
TEST(PosixRunner, FailureNamesTheReasonOfTheCallThatFailed) {
  // No descriptor left below the limit, so the pipe cannot be made.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  int code = 0;
  std::string what;
  allocations_change_errno = true;
  try {
    vnc::capture("true");
  } catch (const std::system_error& e) {
    // The limit first: the sanitizers need a descriptor or two to look
    // at the exception object.
    allocations_change_errno = false;
    setrlimit(RLIMIT_NOFILE, &before);
    code = e.code().value();
    what = e.what();
  }
  allocations_change_errno = false;
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(code, EMFILE) << what;
  EXPECT_EQ(what.rfind("cannot create a pipe", 0), 0u) << what;
}

// What the program ends with for each kind of failure: a failed query's
// own status, and for the program's own failures statuses that no query
// ends with (the shell's 127 for a command it cannot run, 125 for the
// rest), so that the two are never mistaken for each other.
const FailureStatus failure_statuses[] = {
    {"query_status_1", [] { return vnc::exit_status(vnc::CommandFailed("sc query x", 1, "")); }, 1},
    {"query_killed", [] { return vnc::exit_status(vnc::CommandFailed("sc query x", 128 + 9, "")); }, 137},
    {"launch_failure", [] { return vnc::exit_status(std::system_error(E2BIG, std::generic_category(), "x")); }, 127},
    {"out_of_memory", [] { return vnc::exit_status(std::bad_alloc()); }, 125},
    {"anything_else", [] { return vnc::exit_status(std::runtime_error("x")); }, 125},
};

TEST(PosixRunner, EachFailureEndsWithAStatusThatNamesIt) {
  for (const FailureStatus& f : failure_statuses) EXPECT_EQ(f.status(), f.want) << f.name;
}

}  // namespace
