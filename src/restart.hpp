#pragma once

#include <string_view>

namespace vnc {

// The Windows service that the VNC remote-desktop server registers.
// Every command line takes the name from here.
inline constexpr std::string_view svc = "uvnc_service";

// Queries svc through sc and restarts it (stop, 2 s, start) when the
// query says RUNNING, or just starts it otherwise. The stop and start
// results are not judged, and from the stop until the start has
// returned, interrupts are held off. A failed query throws
// CommandFailed; a command interpreter that cannot be started throws
// std::system_error.
void restart();

}  // namespace vnc
