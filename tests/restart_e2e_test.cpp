// The built vnc-restart end to end, with a stand-in sc first on PATH that
// records every call (time stamp and arguments) and answers with scripted
// output and exit statuses.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

const char* const stub = R"sh(#!/bin/sh
here=${0%/*}
printf '%s %s\n' "$(date +%s.%N)" "$*" >> "$here/calls"
case $1 in
  query) cat "$here/query.out" ;;
  *) echo "[$1 output]" ;;
esac
status=0
[ -f "$here/$1.status" ] && read -r status < "$here/$1.status"
exit "$status"
)sh";

struct Call {
  double time;
  std::string args;
};

struct Scenario {
  const char* name;
  std::string query_out;
  int query_status;
  int stop_status;
  int start_status;
  std::string args;  // given to vnc-restart, which must ignore them
  std::vector<std::string> calls;
  int exit_status;
};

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

const Scenario scenarios[] = {
    {"running_is_restarted", running, 0, 0, 0, "", {query, stop, start}, 0},
    {"stopped_is_started", stopped, 0, 0, 0, "", {query, start}, 0},
    {"pending_is_started", "STATE : 2  START_PENDING", 0, 0, 0, "", {query, start}, 0},
    {"lower_case_word_does_not_count", "state : 4  running", 0, 0, 0, "", {query, start}, 0},
    {"empty_output_is_started", "", 0, 0, 0, "", {query, start}, 0},
    {"failed_query_issues_nothing", running, 5, 0, 0, "", {query}, 1},
    {"invalid_byte_is_dropped", "STATE : 4  RUNN\xFFING", 0, 0, 0, "", {query, stop, start}, 0},
    {"valid_char_splits_word", "STATE : 4  RUNN\xC3\xA9ING", 0, 0, 0, "", {query, start}, 0},
    {"failed_stop_still_starts", running, 0, 1, 0, "", {query, stop, start}, 0},
    {"failed_start_after_stop", running, 0, 0, 2, "", {query, stop, start}, 0},
    {"failed_start_alone", stopped, 0, 0, 3, "", {query, start}, 0},
    {"arguments_are_ignored", running, 0, 0, 0, " stop other_service --help", {query, stop, start}, 0},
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

class Restart : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vnc-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

TEST_P(Restart, IssuesTheRightCommands) {
  const Scenario& s = GetParam();
  put(dir / "sc", stub);
  fs::permissions(dir / "sc", fs::perms::owner_all);
  put(dir / "query.out", s.query_out);
  put(dir / "query.status", std::to_string(s.query_status));
  put(dir / "stop.status", std::to_string(s.stop_status));
  put(dir / "start.status", std::to_string(s.start_status));

  const std::string line = "cd " + quoted(dir) + " && PATH=" + quoted(dir) +
                           ":\"$PATH\" '" + VNC_RESTART + "'" + s.args +
                           " >stdout 2>stderr </dev/null";
  const int raw = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(raw)) << line;
  EXPECT_EQ(WEXITSTATUS(raw), s.exit_status);

  std::vector<Call> calls;
  std::istringstream log(slurp(dir / "calls"));
  for (Call c; log >> c.time && std::getline(log >> std::ws, c.args);) {
    calls.push_back(c);
  }
  std::vector<std::string> issued;
  issued.reserve(calls.size());
  for (const Call& c : calls) issued.push_back(c.args);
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
  } else {
    EXPECT_NE(err.find("sc query uvnc_service"), std::string::npos) << err;
    EXPECT_NE(err.find(std::to_string(s.query_status)), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Restart, testing::ValuesIn(scenarios),
                         [](const auto& param) { return param.param.name; });

}  // namespace
