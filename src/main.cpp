// vnc-restart: makes sure the uvnc_service Windows service comes out
// freshly started. Takes no arguments and prints nothing of its own
// unless something fails.
#include <exception>
#include <string>

#include "platform/system.hpp"
#include "restart.hpp"

namespace {

void report(const std::string& text) { vnc::write_error("vnc-restart: " + text); }

}  // namespace

int main() {
  try {
    vnc::restart();
    return 0;
  } catch (const vnc::CommandFailed& failure) {
    std::string text = failure.what();
    const std::string why = vnc::explain(failure.status());
    if (!why.empty()) text += " (" + why + ")";
    report(text);
    return vnc::exit_status(failure);
  } catch (const std::exception& failure) {
    report(failure.what());
    return vnc::exit_status(failure);
  }
}
