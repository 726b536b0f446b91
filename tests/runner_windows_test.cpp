// What only Windows has: handle inheritance is all or nothing unless the
// runner names the handles a child may have.
#include <cstdint>
#include <exception>
#include <string>

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/runner.hpp"

namespace {

std::string child(const std::string& args) {
  return std::string("\"") + VNC_CHILD + "\" " + args;
}

TEST(WindowsRunner, OnlyStandardHandlesReachTheChild) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE inheritable = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(inheritable, nullptr);
  const std::string value =
      std::to_string(reinterpret_cast<std::uintptr_t>(inheritable));
  const std::string out = vnc::capture(child("handle " + value));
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
    out = vnc::capture(child("err lost text kept"));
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

TEST(WindowsRunner, FailureStatusNeverReadsAsStillRunning) {
  // Under Wine a child cannot even exit with 259, so this is checked here
  // rather than end to end.
  EXPECT_EQ(vnc::exit_status(vnc::CommandFailed("sc query x", 1060, "")), 1060);
  EXPECT_NE(vnc::exit_status(vnc::CommandFailed("sc query x", STILL_ACTIVE, "")), STILL_ACTIVE);
  EXPECT_NE(vnc::exit_status(vnc::CommandFailed("sc query x", STILL_ACTIVE, "")), 0);
}

}  // namespace
