// Requests to stop from outside: SIGTERM, SIGINT and SIGHUP on POSIX
// systems, the console's close and break events on Windows. Some clients
// stop the bridge that way without closing its input; the loop waits on
// Handle() beside its sockets, ends the host's session, then lets the
// request end the process as it would have. Reads and writes that may wait
// go through Read and WriteAll, which a request cuts short wherever it
// lands, so no wait outlives one.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "transport/net.h"

namespace kalvorn::mcpcmd {

class StopRequests {
 public:
  // None when they cannot be caught: the defaults stand then.
  static std::unique_ptr<StopRequests> Install();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Readable once a request came.
  transport::net::Socket Handle() const;
  bool Pending() const;
  // Ends the process as the request would have.
  [[noreturn]] void Obey();

  // One read(2): -1 with EINTR when a request came before it or comes
  // while it waits.
  std::ptrdiff_t Read(int fd, void* buf, size_t n) const;
  // What a write does once a request came: nothing more (the client's
  // lines), or what the descriptor takes without waiting (the log).
  enum class Late { Nothing, WithoutWaiting };
  // Writes all of s, as kalvorn::WriteAll does, until a request comes: false
  // with EINTR (in *err, when given) then, whatever part of s went out.
  bool WriteAll(int fd, std::string_view s, int* err, Late late) const;

  struct Impl;

 private:
  explicit StopRequests(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvorn::mcpcmd
