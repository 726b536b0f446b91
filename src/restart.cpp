#include "restart.hpp"

#include <string>

#include "platform/runner.hpp"
#include "utf8.hpp"

namespace vnc {

void restart() {
  const std::string name(svc);

  // Only the query is judged: if it fails, nothing else is issued. Its
  // output is ours, so it is decoded where it lies, not copied.
  std::string check = capture("sc query " + name);
  decode_utf8_in_place(check);

  if (check.find("RUNNING") != std::string::npos) {
    run("sc stop " + name);
    // A fixed settle time, not a poll: sc stop returns once the stop has
    // been asked for, which may be before the service has stopped.
    pause(2);
  }
  run("sc start " + name);
}

}  // namespace vnc
