// What only POSIX has: signals, and descriptors that leak through exec.
#include <cstddef>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pattern.hpp"
#include "platform/runner.hpp"

namespace {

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

TEST(PosixRunner, OutputBeyondTheReservationIsWhole) {
  // Past the room set aside up front, capture falls back to growing the
  // string; all of the output still comes back, in order. (POSIX only:
  // half a gigabyte through Wine's pipes would take minutes.)
  // The POSIX runner sets aside 512 MiB.
  const std::size_t n = (std::size_t{512} << 20) + (3u << 20) + 17;
  const std::string out = vnc::capture(std::string("\"") + VNC_CHILD + "\" out " + std::to_string(n));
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

}  // namespace
