// The command runner: the only code in vnc-restart that starts other
// programs or waits on the clock. Each command line goes whole to the
// system's command interpreter (/bin/sh on POSIX, cmd.exe on Windows),
// which splits it and finds the program.
//
// Every operation returns only after its child has ended, so at most one
// child exists at a time and none outlives the call that started it.
//
// A command interpreter that cannot be started is reported by throwing
// a std::runtime_error (other than CommandFailed) whose what() names the
// interpreter and the command line and gives the system's reason.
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

// Runs cmd with the program's own standard input, output and error, and
// waits for it to end. Its exit status is deliberately not examined.
void run(const std::string& cmd);

// Runs cmd with its standard output connected to a pipe, reads that to
// its end, then waits. Standard input and error stay shared. Returns the
// bytes exactly as written; throws CommandFailed on a non-zero status.
std::string capture(const std::string& cmd);

// Blocks for at least the given number of whole seconds.
void pause(int seconds);

// The system's own words for an exit status, where the platform has any
// (Windows commands such as sc exit with Win32 error codes); otherwise
// empty.
std::string explain(int status);

}  // namespace vnc
