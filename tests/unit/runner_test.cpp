// The runner against real child processes, through the platform's own
// command interpreter. The child is tests/child.cpp, so every command
// line here means the same to /bin/sh and to cmd.exe.
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <future>
#include <limits>
#include <new>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "pattern.hpp"
#include "platform/system.hpp"
#include "runner_support.hpp"

namespace {

struct CaptureCase {
  const char* name;
  std::string args;
  std::string out;  // what capture must hand back, or keep in the failure
  int status;
};

// Names, not bytes, in test listings.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }


// Far more than a pipe holds (64 KiB on Linux, 4 KiB+ on Windows), and
// not a multiple of any buffer size.
constexpr std::size_t big = 3 * 1024 * 1024 + 17;

const CaptureCase capture_cases[] = {
    {"nothing", "exit 0", "", 0},
    {"text", "text hello", "hello", 0},
    {"quotes_survive", R"(text "a  b" text "|&<>")", "a  b|&<>", 0},
    {"stderr_not_captured", "err ignored text kept", "kept", 0},
    {"more_than_a_pipe_holds", "out " + std::to_string(big), pattern(big), 0},
    {"failure_keeps_output", "text partial exit 3", "partial", 3},
    {"failure_without_output", "exit 1", "", 1},
    {"failure_keeps_large_output", "out " + std::to_string(big) + " exit 2",
     pattern(big), 2},
    // The last byte comes in a read of its own, as a query's closing line
    // end may: a one-byte read is output like any other.
    {"last_byte_in_a_read_of_its_own", "text RUNNIN sleep 500 text G", "RUNNING", 0},
};

class Capture : public testing::TestWithParam<CaptureCase> {};

// What a capture gave, for a failure message: its size and, for a short
// one, the bytes themselves.
std::string shown(const std::string& out) {
  return std::to_string(out.size()) + " bytes" + (out.size() <= 200 ? ": '" + out + "'" : "");
}

TEST_P(Capture, ReturnsStdoutOrFailsWithIt) {
  const CaptureCase& c = GetParam();
  const std::string cmd = child(c.args);
  std::string out;
  int status = 0;
  try {
    out = capture_child(c.args);
  } catch (const vnc::CommandFailed& f) {
    EXPECT_EQ(f.cmd(), cmd);
    status = f.status();
    out = f.output();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  // A mismatch in megabytes of output is unreadable: sizes and short
  // outputs only.
  EXPECT_EQ(status, c.status) << "'" << cmd << "', output " << shown(out);
  ASSERT_EQ(out.size(), c.out.size()) << "'" << cmd << "' (status " << status << "): " << shown(out);
  EXPECT_TRUE(out == c.out) << "'" << cmd << "' (status " << status << "): " << shown(out);
}

INSTANTIATE_TEST_SUITE_P(Runner, Capture, testing::ValuesIn(capture_cases),
                         [](const auto& param) { return param.param.name; });

TEST(Runner, CapturedCommandsStandardErrorIsOurs) {
  testing::internal::CaptureStderr();
  const std::string out = capture_child("err to-stderr text to-stdout");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "to-stdout");
  EXPECT_NE(err.find("to-stderr"), std::string::npos) << err;
}

TEST(Runner, RunSharesStandardOutputAndIgnoresStatus) {
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(vnc::run(child("text shown exit 7")));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "shown");
}

// How a failed query's status reads in the report: Win32 and shell codes
// in decimal; from 0x80000000 up (negative as an int) an NTSTATUS, in hex,
// as Windows tools show one.
struct StatusText {
  int status;
  const char* text;
};

const StatusText status_texts[] = {
    {1, "1"},
    {1060, "1060"},
    {0x7FFFFFFF, "2147483647"},
    {static_cast<int>(0x80000000u), "0x80000000"},
    {static_cast<int>(0xC0000005u), "0xC0000005"},
    {-1, "0xFFFFFFFF"},
};

TEST(Runner, FailedStatusReadsAsWindowsToolsShowIt) {
  for (const StatusText& t : status_texts) {
    EXPECT_EQ(std::string(vnc::CommandFailed("sc query x", t.status, "").what()),
              std::string("'sc query x' ended with exit status ") + t.text);
  }
}

// A throw once the child has started (here the output outgrowing the
// memory left) ends capture at once, and the child with it: the pipe is
// closed before the child is waited for, so a child blocked on writing
// ends, and it is waited for, so none is left behind. The child sleeps
// after its write fails, where nothing ends it, so that one not waited
// for is still there to be seen.
TEST(Runner, ThrowAfterTheChildStartedLeavesNoChild) {
  const std::string pid_file = testing::TempDir() + "vnc-runner-child-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string args = "pid \"" + pid_file + "\" out 8388608 sleep 2000";
  const std::string cmd = child(args);
  largest_allocation = std::size_t{1} << 20;
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    try {
      capture_child(args);
      return "no failure";
    } catch (const std::bad_alloc&) {
      return "out of memory";
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  const bool ended = outcome.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  long pid = 0;
  std::ifstream(pid_file) >> pid;
  if (!ended && pid > 0) end_process(pid);  // so that the capture can return
  const std::string what = outcome.get();
  largest_allocation = std::numeric_limits<std::size_t>::max();
  std::remove(pid_file.c_str());
  ASSERT_TRUE(ended) << "capture hung: its child (" << pid << ") was waited for with the pipe still open";
  EXPECT_EQ(what, "out of memory") << cmd;
  ASSERT_GT(pid, 0) << "the child wrote no process id: " << cmd;
  EXPECT_TRUE(process_gone(pid)) << "the child " << pid << " outlived the capture that started it";
}

// A hold the system refuses is no failure (platform/system.hpp): the
// restart goes ahead, and its commands run as they would outside a hold.
TEST(Runner, AHoldTheSystemRefusesIsNoFailure) {
  ASSERT_TRUE(refuse_hold(true)) << "cannot make the hold's call fail here";
  std::string out;
  std::string error;
  try {
    vnc::hold_interrupts();
    out = capture_child("text x");
    vnc::release_interrupts();
  } catch (const std::exception& e) {
    error = e.what();
  }
  refuse_hold(false);
  EXPECT_EQ(error, "");
  EXPECT_EQ(out, "x");
}

TEST(Runner, PauseDoesNotReturnEarly) {
  const auto start = std::chrono::steady_clock::now();
  vnc::pause(2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
