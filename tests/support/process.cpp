#include "support/process.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace kalvorn::test {

namespace {

void appendWords(std::vector<std::string>& words, const char* text) {
  if (!text) return;
  std::string cur;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
}

}  // namespace

std::vector<std::string> wrapperWords(const std::string& program) {
  std::vector<std::string> words;
  std::string base = program.substr(program.find_last_of('/') + 1);
  // An emulator runs every program of ours (qemu-user without binfmt);
  // a checking wrapper such as valgrind only the kalvorn binary and its
  // test build.
  if (base.rfind("kalvorn", 0) == 0) appendWords(words, std::getenv("KALVORN_TEST_EMULATOR"));
  if (base == "kalvorn" || base == "kalvorn_torture") appendWords(words, std::getenv("KALVORN_TEST_WRAPPER"));
  return words;
}

std::string shellCommand(const std::string& program) {
  std::string cmd;
  for (const auto& w : wrapperWords(program)) cmd += "'" + w + "' ";
  return cmd + "'" + program + "'";
}

Command WithAddressSpaceLimit(const std::string& program, std::vector<std::string> args, long kib) {
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
  if (wrapperWords(program).empty()) {
    std::vector<std::string> words = {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"", program};
    words.insert(words.end(), args.begin(), args.end());
    return {"/bin/sh", std::move(words)};
  }
#else
  (void)kib;
#endif
  return {program, std::move(args)};
}

#if !defined(_WIN32)
RunResult Run(const std::string& program, const RunOptions& opt) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!opt.stdinPath.empty()) {
    posix_spawn_file_actions_addopen(&fa, 0, opt.stdinPath.c_str(), O_RDONLY, 0);
  } else if (opt.stdinData) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  std::vector<std::string> argvS = wrapperWords(program);
  argvS.push_back(program);
  argvS.insert(argvS.end(), opt.args.begin(), opt.args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  for (auto& [k, v] : opt.env) envS.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argvS[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("spawn " + program);

  RunResult r;
  std::string input = opt.stdinData.value_or("");
  size_t written = 0;
  int inFd = inPipe[1];
  auto holdUntil = start + opt.holdStdinOpen;
  bool holding = false;
  if (!opt.stdinData || !opt.stdinPath.empty() || input.empty()) {
    if (opt.stdinData && opt.stdinPath.empty() && opt.holdStdinOpen.count() > 0) {
      holding = true;
    } else {
      close(inFd);
    }
    if (!holding) inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  signal(SIGPIPE, SIG_IGN);
  auto deadline = start + opt.timeout;
  int outFd = outPipe[0], errFd = errPipe[0];
  while (outFd >= 0 || errFd >= 0) {
    if (holding && std::chrono::steady_clock::now() >= holdUntil) {
      close(inFd);
      inFd = -1;
      holding = false;
    }
    auto until = holding ? std::min(deadline, holdUntil) : deadline;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0 && !holding) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::max<long>(left.count(), 1))) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          if (opt.holdStdinOpen.count() > 0) {
            holding = true;
          } else {
            close(inFd);
            inFd = -1;
          }
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (fds[i].fd == outFd ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  int ws = 0;
  rusage ru{};
  wait4(pid, &ws, 0, &ru);
#if defined(__linux__)
  r.peakKiB = ru.ru_maxrss;
#endif
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  return r;
}

#endif

std::string JsonEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

#if !defined(_WIN32)
std::string RuntimeFilePath(const std::string& home) { return home + "/.kalvorn/runtime.json"; }

void WriteRuntimeFile(const std::string& home, const std::string& content, unsigned mode) {
  std::filesystem::create_directories(home + "/.kalvorn");
  std::string tmp = home + "/.kalvorn/.runtime.json.tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
  chmod(tmp.c_str(), static_cast<mode_t>(mode));
  std::filesystem::rename(tmp, RuntimeFilePath(home));
}

void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
void UnsetEnv(const char* name) { unsetenv(name); }
std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
#endif

long ProcStatusKiB(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    snprintf(name, sizeof name, "kalvorn-test-%08x", static_cast<unsigned>(rd()));
    auto p = std::filesystem::temp_directory_path() / name;
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
  throw std::runtime_error("no temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kalvorn::test
