#include "support/child.h"

#include "support/process.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kalvorn::test {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& stdoutPath, int flags) {
  int inP[2], outP[2], errP[2];
  if (pipe2(inP, O_CLOEXEC) || pipe2(outP, O_CLOEXEC) || pipe2(errP, O_CLOEXEC)) throw std::runtime_error("pipe");
  // Only the child's ends: the flag lives on the open file, which the child shares.
  if (flags & kNonBlockingStdin) fcntl(inP[0], F_SETFL, fcntl(inP[0], F_GETFL) | O_NONBLOCK);
  if (flags & kNonBlockingStdout) fcntl(outP[1], F_SETFL, fcntl(outP[1], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  if (stdoutPath.empty()) posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  else posix_spawn_file_actions_addopen(&fa, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  std::vector<std::string> argvS = wrapperWords(program);
  argvS.push_back(program);
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS;
  for (auto& [k, v] : env) envS.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child must see SIGPIPE at its default action whatever the test does,
  // and the stop signals too: a runner started in the background by a shell
  // passes SIGINT down ignored.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&def, sig);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(&pid_, argvS[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  close(inP[0]);
  close(outP[1]);
  close(errP[1]);
  if (rc != 0) throw std::runtime_error("spawn");
  in_ = inP[1];
  out_ = outP[0];
  err_ = errP[0];
  if (!stdoutPath.empty()) {
    close(out_);
    out_ = -1;
  }
  signal(SIGPIPE, SIG_IGN);
}

Child::~Child() {
  if (!exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_, stalled_})
    if (fd >= 0) close(fd);
}

bool Child::write(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void Child::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::closeStdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

void Child::stallStdout() {
  if (stalled_ < 0) std::swap(stalled_, out_);
}

size_t Child::unreadStdout() const {
  int n = 0;
  if (ioctl(stalled_ >= 0 ? stalled_ : out_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

std::optional<std::string> Child::readChunk(std::chrono::microseconds pause, std::chrono::milliseconds timeout) {
  pollfd p{out_, POLLIN, 0};
  if (out_ < 0 || poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::this_thread::sleep_for(pause);
  char buf[65536];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

void Child::drainStderr(int timeoutMs) {
  if (err_ < 0) return;
  pollfd p{err_, POLLIN, 0};
  while (poll(&p, 1, timeoutMs) > 0) {
    char buf[4096];
    ssize_t n = read(err_, buf, sizeof buf);
    if (n <= 0) {
      close(err_);
      err_ = -1;
      return;
    }
    errBuf_.append(buf, static_cast<size_t>(n));
    timeoutMs = 0;
  }
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, err_ >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) continue;
    if (fds[1].revents && err_ >= 0) drainStderr(0);
    if (fds[0].revents) {
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        closeStdout();
        continue;
      }
      outBuf_.append(buf, static_cast<size_t>(n));
    }
  }
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int ws = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &ws, 0);
      break;
    }
    drainStderr(10);
    if (out_ >= 0) {
      // Keep the pipe from filling while we wait.
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        char buf[65536];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) outBuf_.append(buf, static_cast<size_t>(n));
        else closeStdout();
      }
    }
    usleep(2000);
  }
  exited_ = true;
  drainStderr(100);
  status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return status_;
}

std::string Child::stderrText() {
  drainStderr(0);
  return errBuf_;
}

}  // namespace kalvorn::test
#endif
