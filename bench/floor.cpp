// The least program that starts the same processes as vnc-restart's
// not-running branch: /bin/sh -c for the query, its output read through
// a pipe, then /bin/sh -c for the start. No checks beyond what it needs
// to run; the yardstick for vnc-restart's own overhead.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

pid_t start(const char* line, posix_spawn_file_actions_t* actions) {
  char arg0[] = "sh";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(line), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, "/bin/sh", actions, nullptr, argv, environ);
  return pid;
}

}  // namespace

int main() {
  int ends[2];
  if (pipe(ends) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  const pid_t query = start("sc query uvnc_service", &actions);
  close(ends[1]);
  char buf[4096];
  while (read(ends[0], buf, sizeof buf) > 0) {
  }
  close(ends[0]);
  int status = 0;
  waitpid(query, &status, 0);
  waitpid(start("sc start uvnc_service", nullptr), &status, 0);
  return 0;
}
