// The built vnc-restart end to end, with a stand-in sc first on PATH that
// records every call (time stamp and arguments) and answers with scripted
// output and exit statuses.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;  // NOLINT(readability-redundant-declaration)

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const char* const stub = R"sh(#!/bin/sh
here=${0%/*}
verb=$1
printf '%s %s\n' "$(date +%s.%N)" "$*" >> "$here/calls"
# The signals this command started with ignored (Linux), those it
# started with blocked, which only a /bin/sh that keeps its mask shows
# (dash clears it when it starts; bash does not), and its process group.
# Read by the shell itself, in one read of the one line of /proc/$$/stat:
# a reader it forked could catch bash forking it, with SIGINT, SIGTERM
# and SIGCHLD blocked for the moment; and /proc/$$/status, read line by
# line, is made anew at each line under bash, which seeks back after
# each, so a field before SigBlk that changed width in between (SigQ,
# the user's count of queued signals, going from 9 to 10) shifts every
# line after it, and SigBlk is missed.
if read -r stat < /proc/$$/stat; then
  # Past the name, which may hold blanks: field 3 (state) on. Then the
  # process group is field 5; pending, blocked, ignored are 31 to 33.
  set -- ${stat##*) }
  pgrp=$3
  shift 28
  printf '%s SigIgn: %016x\n' "$verb" "$3" >> "$here/signals"
  printf '%s SigBlk: %016x\n' "$verb" "$2" >> "$here/blocked"
  echo "$pgrp" >> "$here/pgrp"
fi
# Descriptors above 2 that this command was given (dash keeps its own
# at 10 and above).
fds=
for f in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$f ] && fds="$fds $f"; done
echo "$verb$fds" >> "$here/fds"
[ -f "$here/$verb.sleep" ] && sleep "$(cat "$here/$verb.sleep")"
case $verb in
  query) cat "$here/query.out" ;;
  *) echo "[$verb output]" ;;
esac
status=0
[ -f "$here/$verb.status" ] && read -r status < "$here/$verb.status"
exit "$status"
)sh";

struct Call {
  double time;
  std::string args;
};

// How vnc-restart is started: prelude runs in the shell that becomes
// vnc-restart, after its standard streams are set (so it may change
// them); wrap is a command that execs it (env with options, say).
struct Start {
  const char* prelude = "";
  const char* wrap = "";
};

// One run: what the stand-in sc answers, and what must happen. Rows are
// written with the named setters below.
struct Scenario {
  const char* name;
  std::string query_out{};
  int query_status = 0;
  int stop_status = 0;
  int start_status = 0;
  std::string args{};  // given to vnc-restart, which must ignore them
  std::vector<std::string> calls{};
  int exit_status = 0;
  // One that takes vnc-restart's standard error elsewhere leaves no
  // report to read.
  Start start{};

  Scenario query(std::string out, int status = 0) const {
    Scenario s = *this;
    s.query_out = std::move(out);
    s.query_status = status;
    return s;
  }
  Scenario stop_ends_with(int status) const {
    Scenario s = *this;
    s.stop_status = status;
    return s;
  }
  Scenario start_ends_with(int status) const {
    Scenario s = *this;
    s.start_status = status;
    return s;
  }
  Scenario arguments(std::string a) const {
    Scenario s = *this;
    s.args = std::move(a);
    return s;
  }
  Scenario issues(std::vector<std::string> c) const {
    Scenario s = *this;
    s.calls = std::move(c);
    return s;
  }
  Scenario ends_with(int status) const {
    Scenario s = *this;
    s.exit_status = status;
    return s;
  }
  Scenario started(Start how) const {
    Scenario s = *this;
    s.start = how;
    return s;
  }
};

Scenario scenario(const char* name) { return Scenario{name}; }

// Names, not bytes, in test listings.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }


const std::string running =
    "\r\nSERVICE_NAME: uvnc_service\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
    "        STATE              : 4  RUNNING\r\n";
const std::string stopped =
    "\r\nSERVICE_NAME: uvnc_service\r\n        STATE              : 1  STOPPED\r\n";

const std::string query = "query uvnc_service";
const std::string stop = "stop uvnc_service";
const std::string start = "start uvnc_service";
const std::vector<std::string> restart = {query, stop, start};
const std::vector<std::string> start_alone = {query, start};

const Scenario scenarios[] = {
    scenario("running_is_restarted").query(running).issues(restart),
    scenario("stopped_is_started").query(stopped).issues(start_alone),
    scenario("pending_is_started").query("STATE : 2  START_PENDING").issues(start_alone),
    scenario("lower_case_word_does_not_count").query("state : 4  running").issues(start_alone),
    // "Anywhere" includes the very first byte.
    scenario("word_at_the_very_start").query("RUNNING").issues(restart),
    scenario("empty_output_is_started").query("").issues(start_alone),
    scenario("failed_query_issues_nothing").query(running, 5).issues({query}).ends_with(5),
    scenario("failed_query_ends_with_its_status").query(stopped, 1).issues({query}).ends_with(1),
    scenario("invalid_byte_is_dropped").query("STATE : 4  RUNN\xFFING").issues(restart),
    scenario("valid_char_splits_word").query("STATE : 4  RUNN\xC3\xA9ING").issues(start_alone),
    scenario("failed_stop_still_starts").query(running).stop_ends_with(1).issues(restart),
    scenario("failed_start_after_stop").query(running).start_ends_with(2).issues(restart),
    scenario("failed_start_alone").query(stopped).start_ends_with(3).issues(start_alone),
    scenario("arguments_are_ignored").query(running).arguments(" stop other_service --help").issues(restart),
    // Standard error a pipe whose reader has gone (a log reader that
    // died): the report cannot be written, and the status still says why.
    scenario("report_into_a_pipe_nobody_reads")
        .query(running, 5)
        .issues({query})
        .ends_with(5)
        .started({"mkfifo p && exec 4<>p 2>p 4<&-;"}),
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::vector<Call> read_calls(const fs::path& dir) {
  std::vector<Call> calls;
  std::istringstream log(slurp(dir / "calls"));
  for (Call c; log >> c.time && std::getline(log >> std::ws, c.args);) {
    calls.push_back(c);
  }
  return calls;
}

std::vector<std::string> args_of(const std::vector<Call>& calls) {
  std::vector<std::string> args;
  args.reserve(calls.size());
  for (const Call& c : calls) args.push_back(c.args);
  return args;
}

// Whether a process of the group is still running, zombies aside: the
// orphans among them are reaped by whoever adopted them, in their own time.
bool running_in(pid_t group) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::istringstream stat(slurp(entry.path() / "stat"));
    std::string fields;
    if (!std::getline(stat, fields)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks.
    std::istringstream rest(fields.substr(fields.rfind(')') + 1));
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z') return true;
  }
  return false;
}

// A directory with the stand-in sc, and vnc-restart started in it.
class Stage : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vnc-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    put(dir / "sc", stub);
    fs::permissions(dir / "sc", fs::perms::owner_all);
  }
  void TearDown() override {
    // Whatever is left in vnc-restart's group: a command that outlived it
    // (the hung query's sleeping sc), or all of a failed test's.
    if (group > 0 && kill(-group, SIGKILL) == 0) {
      // Gone, not only signalled: one still dying could yet write here.
      for (int i = 0; i < 500 && running_in(group); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
  }

  // Starts vnc-restart with the stand-in first on PATH, in a process group
  // of its own, as how says.
  void launch(const std::string& args = "", const Start& how = {}) {
    const std::string line = "cd " + quoted(dir) + " && exec >stdout 2>stderr </dev/null && " +
                             how.prelude + " PATH=" + quoted(dir) + ":\"$PATH\" exec " + how.wrap +
                             " '" + VNC_RESTART + "'" + args;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char arg0[] = "sh";
    char arg1[] = "-c";
    char* argv[] = {arg0, arg1, const_cast<char*>(line.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
    group = pid;
  }

  // How vnc-restart ended, as waitpid reports it.
  int finish() {
    int raw = 0;
    waitpid(pid, &raw, 0);
    pid = -1;
    return raw;
  }

  // Waits until the stand-in has been called with verb.
  void await(const std::string& verb) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      for (const std::string& a : args_of(read_calls(dir))) {
        if (a.rfind(verb + " ", 0) == 0) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << verb;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  fs::path dir;
  pid_t pid = -1;
  pid_t group = -1;
};

class Restart : public Stage, public testing::WithParamInterface<Scenario> {};

TEST_P(Restart, IssuesTheRightCommands) {
  const Scenario& s = GetParam();
  put(dir / "query.out", s.query_out);
  put(dir / "query.status", std::to_string(s.query_status));
  put(dir / "stop.status", std::to_string(s.stop_status));
  put(dir / "start.status", std::to_string(s.start_status));

  launch(s.args, s.start);
  const int raw = finish();
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), s.exit_status);

  const std::vector<Call> calls = read_calls(dir);
  const std::vector<std::string> issued = args_of(calls);
  EXPECT_EQ(issued, s.calls);

  if (issued.size() == 3) {
    EXPECT_GE(calls[2].time - calls[1].time, 2.0) << "stop and start too close";
  }

  // The query's output is never shown; stop's and start's go to ours.
  std::string shown;
  for (std::size_t i = 1; i < issued.size(); ++i) {
    shown += "[" + issued[i].substr(0, issued[i].find(' ')) + " output]\n";
  }
  EXPECT_EQ(slurp(dir / "stdout"), shown);

  const std::string err = slurp(dir / "stderr");
  if (s.exit_status == 0) {
    EXPECT_EQ(err, "");
  } else if (*s.start.prelude == '\0') {
    EXPECT_NE(err.find("sc query uvnc_service"), std::string::npos) << err;
    EXPECT_NE(err.find(std::to_string(s.query_status)), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Restart, testing::ValuesIn(scenarios),
                         [](const auto& param) { return param.param.name; });

// Interrupts sent to vnc-restart (and only to it, as kill or a service
// manager would) once the restart has begun.
struct Interruption {
  const char* name;
  std::vector<int> signals{};
  const char* after = "stop";  // the call that starts the clock
  double delay = 0.0;          // seconds from then to the signals
  Start start{};

  Interruption sends(std::vector<int> s) const {
    Interruption i = *this;
    i.signals = std::move(s);
    return i;
  }
  Interruption seconds_after(double d, const char* call) const {
    Interruption i = *this;
    i.delay = d;
    i.after = call;
    return i;
  }
  Interruption started(Start how) const {
    Interruption i = *this;
    i.start = how;
    return i;
  }
};

Interruption interruption(const char* name) { return Interruption{name}; }

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

const Interruption interruptions[] = {
    interruption("sigint_right_after_the_stop").sends({SIGINT}).seconds_after(0.0, "stop"),
    interruption("sigterm_in_the_pause").sends({SIGTERM}).seconds_after(1.0, "stop"),
    interruption("sighup_late_in_the_pause").sends({SIGHUP}).seconds_after(1.8, "stop"),
    interruption("sigint_while_the_start_runs").sends({SIGINT}).seconds_after(0.3, "start"),
    // Started as nohup starts a program: the commands must still find
    // SIGHUP ignored.
    interruption("all_three_with_sighup_ignored")
        .sends({SIGINT, SIGTERM, SIGHUP})
        .seconds_after(0.5, "stop")
        .started({"trap '' HUP;"}),
    // A signal its parent had blocked stays blocked through the hold: the
    // hold adds to the mask it was given, and does not replace it.
    interruption("sigusr1_blocked_by_the_parent_in_the_pause")
        .sends({SIGUSR1})
        .seconds_after(1.0, "stop")
        .started({"", "env --block-signal=USR1"}),
};

class Interrupted : public Stage, public testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, RestartIsFinishedAndCommandsSeeNoHold) {
  const Interruption& c = GetParam();
  put(dir / "query.out", running);
  put(dir / "start.sleep", "1");
  launch("", c.start);
  await(c.after);
  std::this_thread::sleep_for(std::chrono::duration<double>(c.delay));
  for (const int sig : c.signals) kill(pid, sig);

  const int raw = finish();
  ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  const std::vector<Call> calls = read_calls(dir);
  ASSERT_EQ(args_of(calls), (std::vector<std::string>{query, stop, start}));
  EXPECT_GE(calls[2].time - calls[1].time, 2.0);

  // Every command runs in vnc-restart's own process group (it leads one of
  // its own here), hold or not: in
  // a group of their own they would be in the background of a terminal,
  // stopped as soon as they write to it.
  const std::string own = std::to_string(group) + "\n";
  EXPECT_EQ(slurp(dir / "pgrp"), own + own + own);

  // Stop and start, inside the hold, begin with the signals ignored that
  // the query had ignored outside it, and no others.
  if (fs::exists(dir / "signals")) {
    std::istringstream lines(slurp(dir / "signals"));
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.push_back(line.substr(line.find(' ')));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Interrupted, testing::ValuesIn(interruptions),
                         [](const auto& param) { return param.param.name; });

// Whatever vnc-restart inherits from whoever starts it, the restart works
// and no command is given a descriptor above 2.
struct Inheritance {
  const char* name;
  Start start;
  bool sanitizers_can_run = true;
};

void PrintTo(const Inheritance& c, std::ostream* os) { *os << c.name; }

Inheritance in_shell(const char* name, const char* prelude) { return {name, {prelude, ""}}; }
Inheritance wrapped(const char* name, const char* wrap, bool sanitizers_can_run = true) {
  return {name, {"", wrap}, sanitizers_can_run};
}

const Inheritance inheritances[] = {
    // 3 is the first a parent leaks; 9 one far from it.
    in_shell("descriptors_3_and_9_left_open", "exec 3</dev/null 9>/dev/null;"),
    // Children are then reaped by the kernel and cannot be waited for.
    wrapped("sigchld_ignored", "env --ignore-signal=CHLD"),
    wrapped("interrupts_and_sigchld_blocked", "env --block-signal=INT,TERM,HUP,CHLD"),
    // Little address space: capture must ask for no more than the output
    // needs. AddressSanitizer cannot start under such a limit.
    wrapped("address_space_limited", "prlimit --as=300000000", false),
    // Commands then get the default: one writing into a closed pipe ends,
    // as it expects, instead of going on with EPIPE it never checks.
    wrapped("sigpipe_ignored", "env --ignore-signal=PIPE"),
    // The interpreter is /bin/sh itself, never an sh found through PATH.
    in_shell("sh_planted_first_on_path", "printf '#!/bin/sh\\nexit 97\\n' > sh && chmod +x sh;"),
};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

class Inherited : public Stage, public testing::WithParamInterface<Inheritance> {};

TEST_P(Inherited, RestartWorksAndCommandsGetOnlyStandardDescriptors) {
  const Inheritance& c = GetParam();
  if (sanitized && !c.sanitizers_can_run) GTEST_SKIP() << "not under AddressSanitizer";
  put(dir / "query.out", running);
  launch("", c.start);
  const int raw = finish();
  ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << WTERMSIG(raw);
  EXPECT_EQ(WEXITSTATUS(raw), 0) << slurp(dir / "stderr");
  const std::vector<Call> calls = read_calls(dir);
  ASSERT_EQ(args_of(calls), (std::vector<std::string>{query, stop, start}));
  EXPECT_GE(calls[2].time - calls[1].time, 2.0);
  EXPECT_EQ(slurp(dir / "fds"), "query\nstop\nstart\n");
  // A command never starts with SIGCHLD ignored (a shell or tool that
  // waits for its own children would then fail as vnc-restart did), nor
  // with SIGPIPE ignored.
  std::istringstream lines(slurp(dir / "signals"));
  for (std::string verb, field, mask; lines >> verb >> field >> mask;) {
    const unsigned long long ignored = std::stoull(mask, nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGCHLD - 1)), 0u) << verb << ": SIGCHLD";
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << verb << ": SIGPIPE";
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Inherited, testing::ValuesIn(inheritances),
                         [](const auto& param) { return param.param.name; });

// Every command begins with the signal mask vnc-restart was started
// with: the query, outside the hold, inherits it as it is; stop and
// start, inside it, get it back instead of the hold's. Started with
// SIGUSR1 blocked, so that an emptied mask differs from the one given.
// Debian's /bin/sh (dash) clears its mask, which hides all this; bash,
// the /bin/sh of other systems, keeps it. So bash is bound over /bin/sh
// in a mount namespace of this test's own.
TEST_F(Stage, CommandsStartWithTheMaskTheProgramWasStartedWith) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0 || access("/bin/bash", X_OK) != 0) {
    GTEST_SKIP() << "unshare -m refused (not root?) or no bash: cannot show the commands' "
                    "signal mask here, since /bin/sh (dash) clears it";
  }
  put(dir / "query.out", running);
  launch("", {"", "unshare -m sh -c 'mount --bind /bin/bash /bin/sh && exec \"$@\"' sh env --block-signal=USR1"});
  const int raw = finish();
  // Everything the run left, for a failure to be read from the log alone.
  const std::string left = "vnc-restart's stderr: '" + slurp(dir / "stderr") + "'\ncalls:\n" +
                           slurp(dir / "calls") + "blocked:\n" + slurp(dir / "blocked");
  ASSERT_TRUE(WIFEXITED(raw)) << raw << "\n" << left;
  EXPECT_EQ(WEXITSTATUS(raw), 0) << left;
  std::istringstream lines(slurp(dir / "blocked"));
  std::vector<std::string> verbs;
  std::vector<std::string> masks;
  for (std::string verb, field, mask; lines >> verb >> field >> mask;) {
    verbs.push_back(verb);
    masks.push_back(mask);
  }
  ASSERT_EQ(verbs, (std::vector<std::string>{"query", "stop", "start"})) << left;
  char given[17];
  std::snprintf(given, sizeof given, "%016llx", 1ULL << (SIGUSR1 - 1));
  EXPECT_EQ(masks[0], given) << "query";
  EXPECT_EQ(masks[1], given) << "stop";
  EXPECT_EQ(masks[2], given) << "start";
}

TEST_F(Stage, HungQueryCanStillBeInterrupted) {
  put(dir / "query.out", running);
  put(dir / "query.sleep", "30");
  launch();
  await("query");
  kill(pid, SIGINT);
  const int raw = finish();
  ASSERT_TRUE(WIFSIGNALED(raw));
  EXPECT_EQ(WTERMSIG(raw), SIGINT);
  EXPECT_EQ(args_of(read_calls(dir)), std::vector<std::string>{query});
}

}  // namespace
