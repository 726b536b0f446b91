// vnc-restart: makes sure the uvnc_service Windows service comes out
// freshly started. Takes no arguments and prints nothing of its own
// unless something fails.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/runner.hpp"
#include "restart.hpp"

namespace {

constexpr int query_failed = 1;
constexpr int cannot_run = 2;

void report(const std::string& text) {
  std::fputs(("vnc-restart: " + text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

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
    return query_failed;
  } catch (const std::exception& failure) {
    report(failure.what());
    return cannot_run;
  }
}
