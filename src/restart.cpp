#include "restart.hpp"

#include <string>

#include "platform/runner.hpp"
#include "utf8.hpp"

namespace vnc {

void restart() {
  const std::string name(svc);

  // Only the query is judged: if it fails, nothing else is issued.
  const std::string check = decode_utf8(capture("sc query " + name));

  if (check.find("RUNNING") != std::string::npos) {
    run("sc stop " + name);
    // A fixed settle time, not a poll: sc stop returns once the stop has
    // been asked for, which may be before the service has stopped.
    pause(2);
  }
  run("sc start " + name);
}

}  // namespace vnc
