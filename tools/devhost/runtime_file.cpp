/*
 * Publishes a small JSON record of port, token and process id, and later withdraws it. Publish
 * builds the text, writes it to a temporary file and renames that over the target, then keeps the
 * exact text in written_. Remove compares the file on disk with that copy before unlinking, so it
 * does nothing until a Publish has succeeded. RandomToken stands apart and shares only the error
 * formatting.
 */
#include "runtime_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace kalvorn::devhost {

namespace {

// Reads errno, so call it right after the failing call, before another call can overwrite it.
std::string sysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// write may accept only part of the data, so the loop resumes at off until everything is out.
bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// A failed open gives an empty string, and a read error gives whatever was read so far. O_NONBLOCK
// keeps the open from hanging if the path is a FIFO.
std::string readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

RuntimeFile::RuntimeFile(std::string home) : dir_(std::move(home) + "/.kalvorn"), path_(dir_ + "/runtime.json") {}

std::expected<void, std::string> RuntimeFile::Publish(int port, const std::string& token) {
  if (::mkdir(dir_.c_str(), 0700) == 0) {
    ::chmod(dir_.c_str(), 0700);  // the umask may have taken bits away
  } else if (errno != EEXIST) {
    return std::unexpected(sysError("mkdir", dir_));
  }
  // EEXIST also covers a plain file of that name, hence the directory check.
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return std::unexpected(sysError("stat", dir_));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir_ + " is not a directory");

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["port"] = port;
  j["token"] = token;
  j["pid"] = static_cast<int>(::getpid());
  std::string content = j.dump() + "\n";

  // Same directory as the target, so the rename is atomic.
  std::string tmp = dir_ + "/.runtime.json.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("create", tmp));
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
  // The message is built before close and unlink, which could change errno.
  std::string err = ok ? "" : sysError("write", tmp);
  // A close error counts only if nothing failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = sysError("close", tmp);
  }
  if (ok && ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ok = false;
    err = sysError("rename", path_);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // Make the rename itself durable.
  if (int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Set only after the rename, so a failed Publish leaves the earlier text for Remove to match.
  written_ = std::move(content);
  return {};
}

void RuntimeFile::Remove() {
  if (written_.empty()) return;
  if (readAll(path_) == written_) ::unlink(path_.c_str());
  written_.clear();
}

std::expected<std::string, std::string> RandomToken() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sysError("open", "/dev/urandom"));
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A partial token is refused rather than returned shorter.
  if (got < sizeof bytes) return std::unexpected(std::string("short read from /dev/urandom"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High nibble first: 0xa7 becomes "a7", and 32 bytes give 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace kalvorn::devhost
