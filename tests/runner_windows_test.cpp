// What only Windows has: handle inheritance is all or nothing unless the
// runner names the handles a child may have.
#include <cstdint>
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

}  // namespace
