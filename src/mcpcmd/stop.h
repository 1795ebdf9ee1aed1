// Requests to stop from outside: SIGTERM, SIGINT and SIGHUP on POSIX
// systems, the console's close and break events on Windows. Some clients
// stop the bridge that way without closing its input; the loop waits on
// Handle() beside its sockets, ends the host's session, then lets the
// request end the process as it would have.
#pragma once

#include <memory>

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

  struct Impl;

 private:
  explicit StopRequests(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvorn::mcpcmd
