// See runner_support.hpp.
#include "runner_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/system.hpp"

std::string capture_child(const std::string& args) {
  const std::string cmd = child(args);
  try {
    return vnc::capture(cmd);
  } catch (const vnc::CommandFailed& f) {
    // 9009 is cmd.exe's own "not recognized": the child never ran.
    if (f.status() != 9009 || std::getenv("WINEPREFIX") == nullptr || !std::filesystem::exists(VNC_CHILD)) throw;
    const std::string note = std::string("runner_test: ") +
                             testing::UnitTest::GetInstance()->current_test_info()->name() +
                             ": Wine's cmd.exe did not find a program that is there (9009 for '" + cmd + "')";
    std::printf("retry: %s; it runs once more\n", note.c_str());
    if (const char* log = std::getenv("VNC_RETRY_LOG")) {
      if (FILE* out = std::fopen(log, "a")) {
        std::fprintf(out, "%s\n", note.c_str());
        std::fclose(out);
      }
    }
    return vnc::capture(cmd);
  }
}
