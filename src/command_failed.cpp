// See command_failed.hpp.
#include "command_failed.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace vnc {
namespace {

// A negative status is a Windows code of 0x80000000 and above: an
// NTSTATUS such as 0xC0000005 (access violation) or 0xC000013A (Ctrl+C),
// which Windows tools show in hex. Everything else reads as the decimal
// error code it is.
std::string status_text(int status) {
  if (status >= 0) return std::to_string(status);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(status)));
  return hex;
}

}  // namespace

CommandFailed::CommandFailed(std::string cmd, int status, std::string output)
    : std::runtime_error("'" + cmd + "' ended with exit status " +
                         status_text(status)),
      cmd_(std::move(cmd)),
      status_(status),
      output_(std::move(output)) {}

}  // namespace vnc
