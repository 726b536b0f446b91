#include "restart.hpp"

#include <string>
#include <string_view>

#include "platform/system.hpp"
#include "utf8.hpp"

namespace vnc {

namespace {

// The name goes into each command line as it is, unquoted, and cmd.exe
// reads & | < > ^ " % and blanks as its own syntax: only letters, digits
// and '_' may be in it.
constexpr bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_') return false;
  }
  return true;
}

static_assert(plain_name(svc), "svc must hold only letters, digits and '_'");

// Only the query is judged: if it fails, nothing else is issued. Its
// output is ours, so it is decoded where it lies, not copied, and it is
// freed here, before the stop, the pause and the start. Dropping a
// malformed byte joins its neighbours, so "RUNN\x80ING" reads as
// "RUNNING": that is the intended reading, the one any decoder that
// drops malformed bytes gives.
bool says_running(const std::string& name) {
  std::string check = capture("sc query " + name);
  decode_utf8_in_place(check);
  return check.find("RUNNING") != std::string::npos;
}

}  // namespace

void restart() {
  const std::string name(svc);
  const bool running = says_running(name);
  if (running) {
    // A restart, once begun, is finished: an interrupt between the stop
    // and the start would leave the service stopped.
    hold_interrupts();
    run("sc stop " + name);
    // A fixed settle time, not a poll: sc stop returns once the stop has
    // been asked for, which may be before the service has stopped.
    pause(2);
  }
  run("sc start " + name);
  if (running) release_interrupts();
}

}  // namespace vnc
