// Client for the host application's loopback API. Beast stays inside
// transport.cpp; this header is cheap to include.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/runtime.h"

namespace kalvorn::transport {

inline constexpr int64_t kDefaultMaxResponseBody = int64_t{100} * 1024 * 1024;

using Headers = std::map<std::string, std::string>;

// Cancellation scope handed down by callers. Ours never cancel on their own;
// a deadline, when set, bounds every call made under it.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  static Context Background() { return {}; }
};

// One keep-alive HTTP/1.1 connection. The process-wide default is used when a
// Client names none; tests make their own to stay isolated.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  static std::shared_ptr<HttpClient> Default();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Response {
  int StatusCode = 0;
  std::string Body;
  std::string ContentType;
};

struct Client {
  std::string BaseURL;
  std::string Token;
  std::shared_ptr<HttpClient> HTTP;  // none: the shared default
  int64_t MaxResponseBody = 0;       // zero or less: 100 MiB

  // Posts `body` as JSON to BaseURL + path. A Response comes back for every
  // status; an error means no usable answer. `limit` bounds connect, write
  // and the whole read. A refused connection keeps ECONNREFUSED in the chain.
  Result<Response> Post(const Context& ctx, std::string_view path, std::string_view body, const Headers* headers,
                        std::chrono::nanoseconds limit) const;
};

Client FromFile(const runtime::File& f);
Result<Client> New();

// Header name in canonical form; names with characters outside the token set
// are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kalvorn::transport
