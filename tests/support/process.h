// Runs a child process with chosen arguments, environment and stdin, and
// collects its output, with a hard time limit so no test can hang.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kalvorn::test {

struct RunOptions {
  std::vector<std::string> args;              // without argv[0]
  std::map<std::string, std::string> env;     // the whole environment
  std::optional<std::string> stdinData;       // none: /dev/null
  std::string stdinPath;                      // used when set, instead of stdinData
  std::chrono::milliseconds holdStdinOpen{0};  // keep the pipe open this long after start
  std::chrono::milliseconds timeout{10000};
};

struct RunResult {
  int status = -1;       // exit status, or -1 when killed by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  long peakKiB = -1;  // its peak resident memory on Linux, else -1
};

RunResult Run(const std::string& program, const RunOptions& opt);

// Words put in front of a program by Run and Child: $KALVORN_TEST_EMULATOR
// (qemu, for a cross build) before any program of ours, then
// $KALVORN_TEST_WRAPPER (a valgrind command line) before the kalvorn binary.
std::vector<std::string> wrapperWords(const std::string& program);
// The program with those words in front, quoted for /bin/sh.
std::string shellCommand(const std::string& program);

// A program and its arguments, as Run and Child take them.
struct Command {
  std::string program;
  std::vector<std::string> args;
};
// `program args` with its address space capped at `kib` KiB (through
// /bin/sh's ulimit), so that memory it cannot hold fails it there; as it is
// where the cap would not mean that: off Linux, under a wrapper or an
// emulator, in an ASan build.
Command WithAddressSpaceLimit(const std::string& program, std::vector<std::string> args, long kib);

// This process's environment, as the program under test reads it.
void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);
std::optional<std::string> GetEnv(const char* name);

// <home>/.kalvorn/runtime.json as the program spells it on this system.
std::string RuntimeFilePath(const std::string& home);
// Writes the runtime file whole (write, then rename). `mode` is its POSIX
// mode; on Windows, any group or other bit becomes read access for Everyone
// and otherwise only the user may open it.
void WriteRuntimeFile(const std::string& home, const std::string& content, unsigned mode = 0600);
#if defined(_WIN32)
// The SID of the user this process runs as, in its S-1-... form.
std::string CurrentUserSid();
#endif
// A text as it stands inside a JSON string (quotes and backslashes escaped).
std::string JsonEscaped(const std::string& s);
// The lines of a text, without their line feeds; a last line without one
// counts too.
std::vector<std::string> Lines(const std::string& text);

// A "VmRSS"/"VmHWM"-style field of /proc/PID/status in KiB, or -1.
long ProcStatusKiB(pid_t pid, std::string_view field);

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kalvorn::test
