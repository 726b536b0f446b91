// The runner against real child processes, through the platform's own
// command interpreter. The child is tests/child.cpp, so every command
// line here means the same to /bin/sh and to cmd.exe.
#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "pattern.hpp"
#include "platform/runner.hpp"

namespace {

std::string child(const std::string& args) {
  return std::string("\"") + VNC_CHILD + "\" " + args;
}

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
};

class Capture : public testing::TestWithParam<CaptureCase> {};

TEST_P(Capture, ReturnsStdoutOrFailsWithIt) {
  const CaptureCase& c = GetParam();
  const std::string cmd = child(c.args);
  if (c.status == 0) {
    const std::string out = vnc::capture(cmd);
    // Compare sizes first: a mismatch in megabytes of output is
    // unreadable.
    ASSERT_EQ(out.size(), c.out.size());
    EXPECT_TRUE(out == c.out);
    return;
  }
  try {
    vnc::capture(cmd);
    FAIL() << "no CommandFailed";
  } catch (const vnc::CommandFailed& f) {
    EXPECT_EQ(f.cmd(), cmd);
    EXPECT_EQ(f.status(), c.status);
    ASSERT_EQ(f.output().size(), c.out.size());
    EXPECT_TRUE(f.output() == c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Runner, Capture, testing::ValuesIn(capture_cases),
                         [](const auto& param) { return param.param.name; });

TEST(Runner, CapturedCommandsStandardErrorIsOurs) {
  testing::internal::CaptureStderr();
  const std::string out = vnc::capture(child("err to-stderr text to-stdout"));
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

TEST(Runner, PauseDoesNotReturnEarly) {
  const auto start = std::chrono::steady_clock::now();
  vnc::pause(2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
