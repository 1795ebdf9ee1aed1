// Standard input as something the bridge's loop can wait on beside its
// sockets. POSIX polls the descriptor itself; Windows, where a pipe cannot
// be polled, reads it on a thread that wakes the loop through a socket.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "base/error.h"
#include "mcpcmd/streams.h"
#include "transport/net.h"

namespace kalvorn::mcpcmd {

class StopRequests;

class Input {
 public:
  // With `stop`, a read that would wait ends when a stop request comes.
  static Result<std::unique_ptr<Input>> Open(int fd, const StopRequests* stop = nullptr);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // What to wait on for reading.
  transport::net::Socket Handle() const;
  // One read, for when Handle() is ready: the bytes read, 0 at the end, or
  // -1 with *err set (transport::net::kWouldBlock: nothing there yet).
  std::ptrdiff_t Read(char* buf, size_t n, int* err);

  struct Impl;

 private:
  explicit Input(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Standard output, as far as the system tells of its reader. What to wait
// on (transport::net::Wait::Gone) to learn that the reader went away: none
// where it cannot be waited on (Windows' pipes).
std::optional<transport::net::Socket> ReaderWatch(int fd);
// What the reader has not read yet of a pipe or a socket; none for anything
// else, and on Windows.
UnreadFn UnreadOf(int fd);

}  // namespace kalvorn::mcpcmd
