// An interactive child process: write to its stdin line by line and read its
// stdout lines as they come, each read bounded by a timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kalvorn::test {

class Child {
 public:
  // Hand the child non-blocking pipes, as some parents do.
  static constexpr int kNonBlockingStdin = 1, kNonBlockingStdout = 2;
  // stdoutPath: when set, stdout goes to this file instead of a pipe.
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::string& stdoutPath = "", int flags = 0);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool write(const std::string& bytes);
  void closeStdin();
  void closeStdout();
#if !defined(_WIN32)
  // From now on stdout is held open and never read, as by a client that
  // stopped reading; wait() no longer drains it.
  void stallStdout();
  // Bytes the child wrote on stdout that are still in the pipe.
  size_t unreadStdout() const;
  // One read(2) of stdout, `pause` after it became readable: what a client
  // that reads a chunk at a time gets. None on timeout or at the end.
  std::optional<std::string> readChunk(std::chrono::microseconds pause,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
#endif
  // The next stdout line without its line feed; none on timeout or EOF.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Waits for the exit (kills after the timeout); returns the exit status, or
  // 128 + signal number.
  int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // Everything the child wrote on stderr so far (after wait: all of it).
  std::string stderrText();
  pid_t pid() const { return pid_; }

 private:
  void drainStderr(int timeoutMs);
  pid_t pid_ = -1;
#if defined(_WIN32)
  bool readSome(void* pipe, std::string& into);  // false at the end of the pipe
  void* process_ = nullptr;
  void *in_ = nullptr, *out_ = nullptr, *err_ = nullptr;
#else
  int in_ = -1, out_ = -1, err_ = -1;
  int stalled_ = -1;  // stdout, held unread
#endif
  std::string outBuf_, errBuf_;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace kalvorn::test
