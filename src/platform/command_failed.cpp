#include "platform/runner.hpp"

#include <utility>

namespace vnc {

CommandFailed::CommandFailed(std::string cmd, int status, std::string output)
    : std::runtime_error("'" + cmd + "' ended with exit status " +
                         std::to_string(status)),
      cmd_(std::move(cmd)),
      status_(status),
      output_(std::move(output)) {}

}  // namespace vnc
