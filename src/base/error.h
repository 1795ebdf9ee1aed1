// Errors are values: a message, an optional wrapped cause and an optional
// system error number, so callers can classify a failure by walking the chain.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kalvorn {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sysErrno = 0)
      : message_(std::move(message)), errno_(sysErrno) {}

  // "<prefix><inner message>", keeping inner reachable as the cause.
  static Error Wrap(std::string_view prefix, Error inner);
  // A system call failure: "<op> <subject>: <reason>", errno kept.
  static Error Sys(std::string_view op, std::string_view subject, int sysErrno);

  const std::string& Message() const { return message_; }
  int Errno() const { return errno_; }
  const Error* Cause() const { return cause_.get(); }

  // True when any error in the chain carries this system error number.
  bool HasErrno(int e) const;
  // The first non-zero system error number in the chain, or 0.
  int FirstErrno() const;

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, int sysErrno = 0) {
  return std::unexpected<Error>(Error(std::move(message), sysErrno));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Lower-cased strerror text, so system reasons read like our own messages.
std::string SysReason(int sysErrno);

// The message with its first letter in lower case, unless it starts an
// acronym ("EOF" stays).
std::string LowerFirst(std::string m);

}  // namespace kalvorn
