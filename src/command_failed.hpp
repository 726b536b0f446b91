// The failure of a captured command: the one failure record, free of any
// platform. The runner throws it (platform/system.hpp); the entry point
// reports it.
#pragma once

#include <stdexcept>
#include <string>

namespace vnc {

// A captured command that ended with a non-zero exit status.
class CommandFailed : public std::runtime_error {
 public:
  CommandFailed(std::string cmd, int status, std::string output);

  const std::string& cmd() const noexcept { return cmd_; }
  // Never zero. On POSIX a child ended by signal N reports 128 + N, as
  // the shell does.
  int status() const noexcept { return status_; }
  // Everything the command wrote to its standard output; may be empty.
  const std::string& output() const noexcept { return output_; }

 private:
  std::string cmd_;
  int status_;
  std::string output_;
};

}  // namespace vnc
