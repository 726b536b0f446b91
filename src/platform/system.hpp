// Everything in vnc-restart that touches the operating system: the
// command runner, the only code that starts other programs or waits on
// the clock; holding off interruption while a restart is under way; the
// failure report's output; and the exit status that names a failure.
//
// Each command line goes whole to the system's command interpreter
// (/bin/sh on POSIX, cmd.exe on Windows), which splits it and finds the
// program: a line runs as an administrator would type it at a prompt,
// so what the program issues is what the docs show, and what is found
// is what an administrator's own prompt would find. Every operation
// returns only after its child has ended, so at most one child exists
// at a time and none outlives the call that started it.
//
// A command interpreter that cannot be started, and any other failure
// of the system's, is reported by throwing std::system_error, whose
// what() names what was being done and gives the system's reason.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "command_failed.hpp"

namespace vnc {

// Runs cmd with the program's own standard input, output and error, and
// waits for it to end. Its exit status is deliberately not examined.
void run(const std::string& cmd);

// Runs cmd with its standard output connected to a pipe, reads that to
// its end, then waits. Standard input and error stay shared. Returns the
// bytes exactly as written; throws CommandFailed on a non-zero status.
// The output is held once, in the returned string, which grows as the
// output arrives. The child is waited for however capture is left, a
// throw included.
std::string capture(const std::string& cmd);

// Blocks for at least the given number of whole seconds.
void pause(int seconds);

// From here until release_interrupts(), an interrupt does not end the
// program: Ctrl+C and Ctrl+Break on Windows; SIGINT, SIGTERM and SIGHUP
// on POSIX. On POSIX, commands started meanwhile start with the signal
// state they would have had without the hold, in the program's own
// process group. On Windows they start in a process group of their own,
// so that Ctrl+C typed at the console does not end them either; Ctrl+Break
// still reaches them.
//
// A hold that cannot be set up (sigprocmask, SetConsoleCtrlHandler
// refused) is no failure: the restart goes ahead without it, and the
// commands start as they would outside a hold. The hold guards a
// two-second window against an interrupt that seldom comes (a scheduled
// run has no console to type at); refusing the restart for want of it
// would leave undone, every time, the restart it protects. The program
// fails only where its commands could not run: a failed query, an
// interpreter that could not start.
void hold_interrupts();

// Ends the hold. An interrupt that came during it is dropped: the work
// it would have cut short is done, and the program ends as it would
// have. On Windows, Ctrl+C and Ctrl+Break stay swallowed until the
// program exits, which is all that is left to do.
void release_interrupts();

// The system's own words for a failed command's exit status, where the
// platform has any (Windows commands such as sc exit with Win32 error
// codes); otherwise empty.
std::string explain(int status);

// Writes text and a line end to standard error: on a Windows console as
// UTF-16, so that the console shows it whatever its code page;
// redirected on Windows, in the console's output code page (the OEM code
// page without a console); on POSIX as the UTF-8 it is.
void write_error(std::string_view text);

// The status the program ends with after failure, one an administrator's
// tools can name. A failed query ends with the query's own status. A
// command that could not be started ends with the system's error code
// for it on Windows, and with 127, as the shell reports a command it
// cannot run, on POSIX. Never 0, nor on Windows 259 (STILL_ACTIVE).
int exit_status(const std::exception& failure);

}  // namespace vnc
