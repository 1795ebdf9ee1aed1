/*
 * Builds the runtime file's path from $HOME and opens the file only for its owner. The open comes
 * first and the checks then ask the descriptor, not the path, so what was checked is what Read
 * reads, even if the name is replaced meanwhile. On success the caller must close the descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/sys.h"
#include "runtime/runtime.h"

namespace kalvorn::runtime {

Result<std::string> filePath() {
  std::string home = GetenvOrEmpty("HOME");
  if (home.empty()) return Fail("$HOME is not defined");
  return cleanPath(home + "/.kalvorn/runtime.json");
}

namespace {

// POSIX fstat always reports an owner, so the "could not stat" refusal
// cannot arise here.
Result<void> checkOwnerAndMode(const std::string& path, const struct stat& st) {
  auto owner = static_cast<uint32_t>(st.st_uid);
  // The real user id, not the effective one.
  auto me = static_cast<uint32_t>(::getuid());
  if (owner != me) {
    return Fail("refusing to read runtime file: " + path + " is owned by uid " + std::to_string(owner) +
                ", expected " + std::to_string(me));
  }
  // Drops the file type bits, with which st_mode would never equal 0600.
  unsigned perm = st.st_mode & 0777;
  if (perm != 0600) {
    char oct[16];
    // Zero apart, since "0%o" would print it as "00"; 0644 prints as "0644".
    int n = perm == 0 ? snprintf(oct, sizeof oct, "0") : snprintf(oct, sizeof oct, "0%o", perm);
    return Fail("refusing to read runtime file: " + path + " has mode " + std::string(oct, static_cast<size_t>(n)) +
                ", expected 0600");
  }
  return {};
}

}  // namespace

Result<OpenFile> openRuntimeFile(const std::string& path) {
  int fd;
  do {
    // O_NOFOLLOW fails the open when the last element is a symbolic link; links in earlier
    // directories are still followed.
    fd = sys::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys("open", path, errno));
  // The argument is built before the body runs, so errno is read before close can change it.
  auto refuse = [&](Error e) {
    sys::close(fd);
    return Fail(std::move(e));
  };

  struct stat st;
  if (sys::fstat(fd, &st) != 0) return refuse(Error::Sys("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return refuse(Error("refusing to read runtime file: " + path + " is not a regular file"));
  if (auto ok = checkOwnerAndMode(path, st); !ok) return refuse(std::move(ok.error()));
  // Non-blocking was only for the open of a FIFO; reads should block.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return OpenFile{fd, static_cast<int64_t>(st.st_size)};
}

}  // namespace kalvorn::runtime
