// Stands in for any command-line tool (schtasks, icacls, msiexec, sc,
// timeout) in a throwaway Wine prefix, copied over system32\<tool>.exe
// and chosen with WINEDLLOVERRIDES=<tool>.exe=n, so that a test can see
// exactly what a pasted command line handed to it.
//
// Each call appends one JSON line to the file named by VNC_RECORD:
//   {"tool": "schtasks", "argv": ["/Create", ...], "line": "<raw>"}
// argv is the command line as CommandLineToArgvW splits it, the way
// these tools' own C runtime reads it, one argument each: argument
// boundaries are what quoting faults break. Then it writes
// "<tool> <args> (stdout)" to standard output and "<tool> (stderr)" to
// standard error, so that a redirection can be seen to have caught both,
// and ends with status 0, or with the status VNC_RECORD_EXIT gives the
// tool ("msiexec=1603,powershell=1"), so that a script's handling of
// each can be seen.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string json(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

int main() {
  const wchar_t* raw = GetCommandLineW();
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(raw, &argc);
  wchar_t module[MAX_PATH];
  const DWORD len = GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::string tool = utf8(std::wstring(module, len).c_str());
  tool = tool.substr(tool.find_last_of("\\/") + 1);
  if (tool.size() > 4) tool.resize(tool.size() - 4);  // ".exe"
  for (char& c : tool) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  std::string args;
  std::string list;
  for (int i = 1; i < argc; ++i) {
    const std::string a = utf8(argv[i]);
    args += " " + a;
    list += (i > 1 ? ", " : "") + json(a);
  }
  char path[MAX_PATH];
  if (GetEnvironmentVariableA("VNC_RECORD", path, sizeof path) > 0) {
    if (FILE* f = std::fopen(path, "ab")) {
      std::fprintf(f, "{\"tool\": %s, \"argv\": [%s], \"line\": %s}\n", json(tool).c_str(),
                   list.c_str(), json(utf8(raw)).c_str());
      std::fclose(f);
    }
  }
  std::printf("%s%s (stdout)\n", tool.c_str(), args.c_str());
  std::fprintf(stderr, "%s (stderr)\n", tool.c_str());
  LocalFree(argv);
  char exits[1024];
  const DWORD n = GetEnvironmentVariableA("VNC_RECORD_EXIT", exits, sizeof exits);
  if (n > 0 && n < sizeof exits) {
    const std::string all(exits, n);
    const std::string key = tool + "=";
    for (size_t at = 0; at < all.size();) {
      const size_t end = std::min(all.find(',', at), all.size());
      if (all.compare(at, key.size(), key) == 0) {
        return std::atoi(all.substr(at + key.size(), end - at - key.size()).c_str());
      }
      at = end + 1;
    }
  }
  return 0;
}
